// The update facility's last step on Windows: the verified installer is
// written into a fresh folder of the user's own temporary folder and started
// through the shell's "open" verb. The installer cannot remove its own
// folder; the next start of the program removes what earlier updates left.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <random>

#include "platform/errors.h"
#include "shell/backend.h"
#include "shell/updater_steps.h"
#include "shell/webview2/updater_win32.h"
#include "shell/webview2/glue.h"

namespace taruss {

namespace {

std::unexpected<std::string> last_failure() { return std::unexpected(os_error_text(static_cast<int>(GetLastError()))); }

constexpr std::wstring_view folder_prefix = L"taruss-frissites-";

std::wstring joined_flags(const std::vector<std::string>& flags) {
  std::wstring out;
  for (const auto& flag : flags) out += (out.empty() ? L"" : L" ") + widen(flag);
  return out;
}

}  // namespace

// The NSIS installer's own flags: progress only, then wait for this
// program's single-instance mutex to go, replace it, start the new version.
std::vector<std::string> installer_update_flags() { return {"/passive", "/update"}; }

std::expected<StartedInstaller, std::string> start_installer(std::string_view package,
                                                             const std::vector<std::string>& flags) {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return last_failure();
  // The user's temporary folder is the user's own; a new folder in it that
  // did not exist before (CreateDirectoryW fails on an existing one) holds
  // nothing anyone else put there.
  std::random_device random;
  std::filesystem::path folder;
  for (int attempt = 0;; ++attempt) {
    folder = std::filesystem::path(temp) / (std::wstring(folder_prefix) + std::to_wstring(random()));
    if (CreateDirectoryW(folder.c_str(), nullptr)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt > 20) return last_failure();
  }
  InstallerFolderGuard guard{folder};
  StartedInstaller started;
  started.path = folder / L"taruss-idomero-frissites-setup.exe";
  {
    HANDLE file = CreateFileW(started.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_failure();
    bool ok = true;
    for (std::string_view rest = package; ok && !rest.empty();) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20));
      ok = WriteFile(file, rest.data(), chunk, &written, nullptr) && written > 0;
      rest.remove_prefix(written);
    }
    ok = ok && FlushFileBuffers(file);
    DWORD err = GetLastError();
    CloseHandle(file);
    if (!ok) return std::unexpected(os_error_text(static_cast<int>(err)));
  }

  std::wstring parameters = joined_flags(flags);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = started.path.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return last_failure();
  if (info.hProcess) {
    started.pid = static_cast<pid_t>(GetProcessId(info.hProcess));
    CloseHandle(info.hProcess);
  }
  guard.keep = true;
  return started;
}

void remove_earlier_installer_folders(const std::filesystem::path& temp) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(temp, ec)) {
    std::wstring name = entry.path().filename().wstring();
    std::wstring_view number = std::wstring_view(name).substr(std::min(name.size(), folder_prefix.size()));
    bool ours = name.starts_with(folder_prefix) && !number.empty() &&
                number.find_first_not_of(L"0123456789") == std::wstring_view::npos;
    // A folder whose installer still runs keeps its locked file until the next start.
    std::error_code ignored;
    if (ours && entry.is_directory(ignored)) std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace taruss
