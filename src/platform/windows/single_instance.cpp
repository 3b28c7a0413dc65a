// One instance per user session: a named mutex tells whether one runs, a
// named pipe that only this user may open carries a later start's command
// line to it.
#include "platform/single_instance.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace taruss {

namespace {

// A hand-over message is a short JSON text; anything longer is not ours.
constexpr DWORD max_message = 64 * 1024;

struct Instance {
  UniqueHandle mutex;
  std::wstring pipe_name;
  SecondStartFn on_second_start;
  UniqueHandle stop;  // set by release_single_instance
  std::thread listener;
};
Instance instance;

std::unexpected<std::string> failure() { return std::unexpected(last_error_text()); }

// The SID of the process's user, as text.
std::expected<std::wstring, std::string> user_sid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return failure();
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return failure();
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return failure();
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// Only this user (and the system) may open the pipe; nobody else even connects.
struct PipeSecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  ~PipeSecurity() {
    if (descriptor) LocalFree(descriptor);
  }
};

std::expected<std::unique_ptr<PipeSecurity>, std::string> pipe_security(const std::wstring& sid) {
  auto s = std::make_unique<PipeSecurity>();
  std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")(A;;GA;;;SY)";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &s->descriptor, nullptr))
    return failure();
  s->attributes.lpSecurityDescriptor = s->descriptor;
  return s;
}

std::expected<UniqueHandle, std::string> new_pipe_instance(const std::wstring& name, PipeSecurity& security,
                                                           bool first) {
  DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  UniqueHandle pipe(CreateNamedPipeW(name.c_str(), mode,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     PIPE_UNLIMITED_INSTANCES, 4096, max_message, 0, &security.attributes));
  if (!pipe) return failure();
  return pipe;
}

// Overlapped I/O on the pipe, given up after `timeout_ms` or when `stop` is set.
bool wait_io(HANDLE pipe, OVERLAPPED& io, DWORD& transferred, DWORD timeout_ms, HANDLE stop) {
  HANDLE events[] = {io.hEvent, stop};
  DWORD r = WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, timeout_ms);
  if (r != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &io);
    GetOverlappedResult(pipe, &io, &transferred, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &io, &transferred, FALSE) != 0;
}

void serve_one(HANDLE pipe) {
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::string text;
  char buf[4096];
  for (;;) {
    OVERLAPPED io{};
    io.hEvent = event.get();
    ResetEvent(event.get());
    DWORD n = 0;
    BOOL ok = ReadFile(pipe, buf, sizeof buf, &n, &io);
    // A stalled peer must not hold the window up long.
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = wait_io(pipe, io, n, 2000, nullptr);
    else if (ok) ok = GetOverlappedResult(pipe, &io, &n, FALSE);
    if (!ok) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      return;
    }
    text.append(buf, n);
    if (text.size() > max_message) return;
    // The peer writes one message and waits for the answer.
    if (!text.empty() && text.back() == '\n') break;
  }
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message["argv"].is_array() || !message["cwd"].is_string()) return;
  std::vector<std::string> argv;
  for (const auto& a : message["argv"])
    if (a.is_string()) argv.push_back(a.get<std::string>());
  DWORD written = 0;
  OVERLAPPED io{};
  io.hEvent = event.get();
  ResetEvent(event.get());
  if (!WriteFile(pipe, "ok\n", 3, &written, &io) && GetLastError() == ERROR_IO_PENDING)
    wait_io(pipe, io, written, 2000, nullptr);
  FlushFileBuffers(pipe);
  if (instance.on_second_start) instance.on_second_start(std::move(argv), message["cwd"].get<std::string>());
}

void listen(UniqueHandle pipe) {
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (;;) {
    OVERLAPPED io{};
    io.hEvent = event.get();
    ResetEvent(event.get());
    BOOL connected = ConnectNamedPipe(pipe.get(), &io);
    DWORD err = connected ? ERROR_SUCCESS : GetLastError();
    if (err == ERROR_IO_PENDING) {
      DWORD unused = 0;
      connected = wait_io(pipe.get(), io, unused, INFINITE, instance.stop.get());
      if (!connected && WaitForSingleObject(instance.stop.get(), 0) == WAIT_OBJECT_0) return;
    } else {
      connected = connected || err == ERROR_PIPE_CONNECTED;
    }
    if (connected) serve_one(pipe.get());
    DisconnectNamedPipe(pipe.get());
    if (WaitForSingleObject(instance.stop.get(), 0) == WAIT_OBJECT_0) return;
  }
}

// The running instance's pipe is ours only if this user's process serves it.
bool server_is_us(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  auto theirs = user_sid(process.get());
  auto ours = user_sid(GetCurrentProcess());
  return theirs && ours && *theirs == *ours;
}

std::expected<InstanceRole, std::string> hand_over(const std::wstring& name, const std::vector<std::string>& argv) {
  // The first instance may be between its mutex and its pipe: wait for it a while.
  UniqueHandle pipe;
  for (int attempt = 0; attempt < 50 && !pipe; ++attempt) {
    pipe = UniqueHandle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    DWORD err = GetLastError();
    if (err == ERROR_PIPE_BUSY) WaitNamedPipeW(name.c_str(), 100);
    else if (err == ERROR_FILE_NOT_FOUND) Sleep(100);
    else return failure();
  }
  if (!pipe) return failure();
  if (!server_is_us(pipe.get())) return std::unexpected(os_error_text(ERROR_ACCESS_DENIED));
  // This process was started by the user and may take the foreground; it
  // lets the running instance take it instead, to bring its window forward.
  ULONG server = 0;
  if (GetNamedPipeServerProcessId(pipe.get(), &server)) AllowSetForegroundWindow(server);
  wchar_t cwd[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  nlohmann::json message = {{"argv", argv}, {"cwd", n > 0 && n < MAX_PATH * 4 ? narrow(cwd) : std::string()}};
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  DWORD written = 0;
  if (!WriteFile(pipe.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return failure();
  // Waits for the running instance's answer, so that its window is back
  // before this process ends; the answer's content does not matter.
  char answer[8];
  DWORD got = 0;
  ReadFile(pipe.get(), answer, sizeof answer, &got, nullptr);
  return InstanceRole::handed_over;
}

}  // namespace

std::expected<InstanceRole, std::string> claim_single_instance(const std::string& key,
                                                               const std::vector<std::string>& argv,
                                                               SecondStartFn on_second_start) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return failure();
  auto sid = user_sid(GetCurrentProcess());
  if (!sid) return std::unexpected(sid.error());
  std::wstring id = widen(key) + L"-" + std::to_wstring(session);
  std::wstring pipe_name = L"\\\\.\\pipe\\" + id + L"-" + *sid;

  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, (L"Local\\" + id).c_str()));
  if (!mutex) return failure();
  if (GetLastError() == ERROR_ALREADY_EXISTS) return hand_over(pipe_name, argv);

  auto security = pipe_security(*sid);
  if (!security) return std::unexpected(security.error());
  // The first instance of the pipe name: nobody else can have taken it first.
  auto pipe = new_pipe_instance(pipe_name, **security, true);
  if (!pipe) return std::unexpected(pipe.error());

  instance.stop = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!instance.stop) return failure();
  instance.mutex = std::move(mutex);
  instance.pipe_name = pipe_name;
  instance.on_second_start = std::move(on_second_start);
  instance.listener = std::thread(listen, std::move(*pipe));
  return InstanceRole::primary;
}

void release_single_instance() {
  if (!instance.listener.joinable()) return;
  SetEvent(instance.stop.get());
  instance.listener.join();
  instance.stop.reset();
  instance.mutex.reset();
}

}  // namespace taruss
