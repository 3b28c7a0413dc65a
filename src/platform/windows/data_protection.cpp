// The token is protected with the per-user data-protection service (DPAPI):
// only this user, on this machine, can open it again.
#include "platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>

#include <vector>

#include "manifest/manifest.h"
#include "platform/windows/handle.h"

namespace taruss {

namespace {

constexpr std::string_view marker = "taruss-dpapi:v1:";

// Binds the blob to this program as well, so that another program of the
// same user does not open it by accident.
DATA_BLOB entropy() {
  return DATA_BLOB{static_cast<DWORD>(manifest::app_id.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(manifest::app_id.data()))};
}

struct LocalBlob {
  DATA_BLOB blob{};
  ~LocalBlob() {
    if (blob.pbData) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
};

}  // namespace

bool is_protected(std::string_view stored) { return stored.starts_with(marker); }

std::expected<std::string, std::string> protect_token(std::string_view plain) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB extra = entropy();
  LocalBlob out;
  if (!CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    return std::unexpected(last_error_text());
  DWORD chars = 0;
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringA(out.blob.pbData, out.blob.cbData, flags, nullptr, &chars))
    return std::unexpected(last_error_text());
  std::string b64(chars, '\0');
  if (!CryptBinaryToStringA(out.blob.pbData, out.blob.cbData, flags, b64.data(), &chars))
    return std::unexpected(last_error_text());
  b64.resize(chars);
  return std::string(marker) + b64;
}

std::optional<std::string> unprotect_token(std::string_view stored) {
  if (!is_protected(stored)) return std::string(stored);
  std::string_view b64 = stored.substr(marker.size());
  DWORD size = 0;
  if (!CryptStringToBinaryA(b64.data(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                            nullptr))
    return std::nullopt;
  std::vector<BYTE> sealed(size);
  if (!CryptStringToBinaryA(b64.data(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64, sealed.data(), &size,
                            nullptr, nullptr))
    return std::nullopt;
  DATA_BLOB in{size, sealed.data()};
  DATA_BLOB extra = entropy();
  LocalBlob out;
  if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

// DPAPI keeps its keys itself: nothing of ours is left behind.
void remove_stale_protection_files() {}

}  // namespace taruss
