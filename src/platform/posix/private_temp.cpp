#include "platform/posix/private_temp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/errors.h"

namespace taruss {

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` still names the file open as `fd`.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat open{}, named{};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(open, named);
}

bool temp_name_of(std::string_view file, std::string_view name) {
  // mkostemp's six characters after ".<name>."
  return file.size() == name.size() + 8 && file[0] == '.' && file.substr(1, name.size()) == name &&
         file[name.size() + 1] == '.';
}

}  // namespace

std::expected<PrivateTemp, std::string> create_private_temp(const std::filesystem::path& dir, std::string_view name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    PrivateTemp temp;
    std::string pattern = (dir / ("." + std::string(name) + ".XXXXXX")).string();
    temp.fd = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));  // mode 0600
    if (!temp.fd) return std::unexpected(os_error_text(errno));
    temp.path = pattern;
    int rc;
    while ((rc = ::flock(temp.fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      int err = errno;
      ::unlink(temp.path.c_str());
      return std::unexpected(os_error_text(err));
    }
    // A sweep that came between creation and lock took it for stale and
    // removed it; start again with a new one.
    if (still_named(temp.fd.get(), temp.path)) return temp;
  }
  return std::unexpected(os_error_text(EAGAIN));
}

void remove_stale_temps(const std::filesystem::path& dir, std::string_view name) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto path = it->path();
    if (!temp_name_of(path.filename().string(), name)) continue;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Held: a save is writing it now.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (still_named(fd.get(), path)) ::unlink(path.c_str());
  }
}

}  // namespace taruss
