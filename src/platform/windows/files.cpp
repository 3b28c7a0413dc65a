#include "platform/files.h"

#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/errors.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace taruss {

namespace {

using namespace std::chrono_literals;

std::unexpected<std::string> failure() { return std::unexpected(last_error_text()); }

// ".settings.json." + something + ".tmp" beside the file.
std::wstring temporary_prefix(const std::filesystem::path& path) { return L"." + path.filename().wstring() + L"."; }

}  // namespace

// A temporary that a save is writing is open without delete sharing, so the
// deletion fails for it and succeeds only for those left behind.
void remove_stale_temporaries(const std::filesystem::path& path) {
  std::wstring pattern = (path.parent_path() / (temporary_prefix(path) + L"*.tmp")).wstring();
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      DeleteFileW((path.parent_path() / found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

namespace {

std::filesystem::path temporary_name(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  std::wstring unique = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(now.QuadPart) + L"-" +
                        std::to_wstring(counter++);
  return path.parent_path() / (temporary_prefix(path) + unique + L".tmp");
}

bool write_all(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

// A reader that opened the file without delete sharing (a virus scanner, an
// editor) blocks the replacement; such holds are short, so it is tried again
// for a moment before the system's refusal is returned.
bool move_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt == 9) return false;
    std::this_thread::sleep_for(50ms);
    SetLastError(err);
  }
}

}  // namespace

bool file_exists(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_size) {
  // Every sharing allowed: reading never stands in the way of a replacement.
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return failure();
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return failure();
  if (static_cast<unsigned long long>(size.QuadPart) > max_size)
    return std::unexpected(os_error_text(ERROR_FILE_TOO_LARGE));
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    DWORD n = 0;
    if (!ReadFile(file.get(), text.data() + got, static_cast<DWORD>(text.size() - got), &n, nullptr)) return failure();
    if (n == 0) break;
    got += n;
  }
  text.resize(got);
  return text;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    return std::unexpected(os_error_text(ERROR_ACCESS_DENIED));
  auto tmp = temporary_name(path);
  {
    // No sharing while it is written: nobody reads half of it, and the
    // stale clean-up of another save cannot delete it.
    UniqueHandle file(
        CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return failure();
    if (!write_all(file.get(), text) || !FlushFileBuffers(file.get())) {
      auto error = failure();
      file.reset();
      DeleteFileW(tmp.c_str());
      return error;
    }
  }
  if (!move_into_place(tmp, path)) {
    auto error = failure();
    DeleteFileW(tmp.c_str());
    return error;
  }
  return {};
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) return failure();
  return {};
}

}  // namespace taruss
