// Linux has no per-user protection service that every desktop offers, so the
// token is sealed with a random key kept in a file only this user can read,
// in a folder only this user can enter.
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/posix/private_temp.h"
#include "platform/posix/unique_fd.h"

namespace taruss {

namespace {

constexpr std::string_view marker = "taruss-protected:v1:";
constexpr const char* key_name = "token.key";
constexpr int b64_variant = sodium_base64_VARIANT_ORIGINAL;

// The key never outlives its use in memory.
struct Key {
  std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
  Key() = default;
  Key(const Key& other) : bytes(other.bytes) {}
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::unexpected<std::string> os_failure() { return std::unexpected(os_error_text(errno)); }

// The key's folder, created with its parents on first need and kept at 0700
// even when someone else (an older build, the assistant runner) made it first.
std::expected<std::filesystem::path, std::string> key_folder() {
  auto dir = local_data_dir();
  if (!dir) return dir;
  std::error_code ec;
  std::filesystem::create_directories(dir->parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec));
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) return os_failure();
  UniqueFd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_failure();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_failure();
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0700) != 0) return os_failure();
  return dir;
}

enum class KeyState { valid, absent, unusable };

// Reads the key file; a file of the wrong kind or size is unusable, not an error,
// so that a damaged key can be replaced instead of blocking every save.
std::expected<KeyState, std::string> read_key(const std::filesystem::path& file, Key& key) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return KeyState::absent;
    if (errno == ELOOP) return KeyState::unusable;
    return os_failure();
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(key.bytes.size())) return KeyState::unusable;
  std::size_t got = 0;
  while (got < key.bytes.size()) {
    ssize_t n = ::read(fd.get(), key.bytes.data() + got, key.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure();
    if (n == 0) return KeyState::unusable;
    got += static_cast<std::size_t>(n);
  }
  return KeyState::valid;
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return os_failure();
  return {};
}

// The existing key, or a new one. A new key is written whole to a private
// temporary file and then linked into place, so another process never sees a
// half-written key; if another process won the race its key is used instead.
std::expected<Key, std::string> load_or_create_key() {
  auto dir = key_folder();
  if (!dir) return std::unexpected(dir.error());
  const auto file = *dir / key_name;
  Key key;
  auto state = read_key(file, key);
  if (!state) return std::unexpected(state.error());
  if (*state == KeyState::valid) return key;

  randombytes_buf(key.bytes.data(), key.bytes.size());
  auto temp = create_private_temp(*dir, key_name);  // mode 0600
  if (!temp) return std::unexpected(temp.error());
  const std::string tmp = temp->path.string();
  UniqueFd& fd = temp->fd;
  auto fail = [&]() {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  };
  // 32 bytes to a fresh regular file: a short write means the disk is full.
  ssize_t n = ::write(fd.get(), key.bytes.data(), key.bytes.size());
  if (n >= 0 && n != static_cast<ssize_t>(key.bytes.size())) errno = ENOSPC;
  if (n != static_cast<ssize_t>(key.bytes.size()) || ::fsync(fd.get()) != 0) return fail();
  if (::link(tmp.c_str(), file.c_str()) != 0) {
    if (errno != EEXIST) return fail();
    Key theirs;
    auto again = read_key(file, theirs);
    if (!again) {
      ::unlink(tmp.c_str());
      return std::unexpected(again.error());
    }
    if (*again == KeyState::valid) {
      ::unlink(tmp.c_str());
      return theirs;
    }
    // Damaged key file: nothing sealed with it can be opened, so replace it.
    if (::rename(tmp.c_str(), file.c_str()) != 0) return fail();
  } else {
    ::unlink(tmp.c_str());
  }
  if (auto synced = sync_folder(*dir); !synced) return std::unexpected(synced.error());
  return key;
}

bool sodium_ready() { return sodium_init() >= 0; }

}  // namespace

void remove_stale_protection_files() {
  if (auto dir = local_data_dir()) remove_stale_temps(*dir, key_name);
}

bool is_protected(std::string_view stored) { return stored.starts_with(marker); }

std::expected<std::string, std::string> protect_token(std::string_view plain) {
  if (!sodium_ready()) return std::unexpected(os_error_text(ENOSYS));
  auto key = load_or_create_key();
  if (!key) return std::unexpected(key.error());

  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  unsigned char* nonce = sealed.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, key->bytes.data());

  std::string b64(sodium_base64_ENCODED_LEN(sealed.size(), b64_variant), '\0');
  sodium_bin2base64(b64.data(), b64.size(), sealed.data(), sealed.size(), b64_variant);
  b64.pop_back();  // the terminating NUL
  return std::string(marker) + b64;
}

std::optional<std::string> unprotect_token(std::string_view stored) {
  if (!is_protected(stored)) return std::string(stored);
  if (!sodium_ready()) return std::nullopt;
  std::string_view b64 = stored.substr(marker.size());

  std::vector<unsigned char> sealed(b64.size() / 4 * 3 + 3);
  std::size_t sealed_len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(sealed.data(), sealed.size(), b64.data(), b64.size(), nullptr, &sealed_len, &end,
                        b64_variant) != 0 ||
      end != b64.data() + b64.size() || sealed_len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::nullopt;

  // Reading never creates a key: without one there is nothing to open.
  auto dir = local_data_dir();
  if (!dir) return std::nullopt;
  Key key;
  auto state = read_key(*dir / key_name, key);
  if (!state || *state != KeyState::valid) return std::nullopt;

  const unsigned char* nonce = sealed.data();
  std::string plain(sealed_len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                 sealed_len - crypto_secretbox_NONCEBYTES, nonce, key.bytes.data()) != 0)
    return std::nullopt;
  return plain;
}

}  // namespace taruss
