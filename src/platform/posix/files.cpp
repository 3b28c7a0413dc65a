#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/posix/private_temp.h"
#include "platform/posix/unique_fd.h"

namespace taruss {

namespace {

std::unexpected<std::string> os_failure(int err = errno) { return std::unexpected(os_error_text(err)); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool file_exists(const std::filesystem::path& path) {
  struct stat st{};
  // stat follows links, so a dangling link counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_failure();
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure();
    if (n == 0) return text;
    // Checked before appending, so with a max_size of 10 a file of 10 bytes passes and one of 11
    // gives EFBIG.
    if (text.size() + static_cast<std::size_t>(n) > max_size) return os_failure(EFBIG);
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text) {
  // A read-only file stays protected from our writes, as with a write in place.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) return os_failure();
  const auto dir = path.parent_path();
  auto temp = create_private_temp(dir, path.filename().string());  // mode 0600: the file may hold a token
  if (!temp) return std::unexpected(temp.error());
  auto fail = [&]() {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(temp->path.c_str());
    return os_failure(err);
  };
  if (!write_all(temp->fd.get(), text) || ::fsync(temp->fd.get()) != 0) return fail();
  if (::rename(temp->path.c_str(), path.c_str()) != 0) return fail();
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new text is already in place here; an error means the rename may not survive a power loss.
  if (!folder || ::fsync(folder.get()) != 0) return os_failure();
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& path) {
  // Folder and name must match what replace_file gives create_private_temp, or leftovers would not
  // be found.
  remove_stale_temps(path.parent_path(), path.filename().string());
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return os_failure();
  return {};
}

}  // namespace taruss
