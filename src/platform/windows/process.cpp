#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/errors.h"
#include "platform/process_common.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace taruss {

namespace {

using namespace std::chrono_literals;

// A child that run_captured waits for, in a job object of its own: whatever
// it starts lands in the same job, so ending the job ends all of them.
struct RunningChild {
  UniqueHandle job;
  UniqueHandle process;
};

std::mutex running_mutex;
std::condition_variable running_changed;
std::list<RunningChild*> running;  // guarded by running_mutex
bool ending = false;               // guarded by running_mutex: the program is ending

// One argument as CommandLineToArgvW and the C runtime read it back: quoted
// when it is empty or holds white space or quotes, backslashes doubled only
// where a quote follows them.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// The Unicode environment block: entries sorted by name without regard to
// case, as Windows keeps them, each NUL-terminated, then one more NUL.
std::wstring environment_block(const ProcessCommand& command) {
  std::vector<std::wstring> entries;
  for (const auto& e : child_environment(command, true)) entries.push_back(widen(e));
  auto name = [](const std::wstring& e) { return e.substr(0, e.find(L'=', 1)); };
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(name(a).c_str(), -1, name(b).c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

std::unexpected<std::string> failure() { return std::unexpected(last_error_text()); }

// Inheritable handles for the child's three standard streams.
struct ChildStreams {
  UniqueHandle input, output, error;
};

std::expected<ChildStreams, std::string> open_streams(const std::filesystem::path& capture) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ChildStreams s;
  s.output = UniqueHandle(CreateFileW(capture.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!s.output) return failure();
  // The duplicate shares the file object, so both streams share one position
  // and interleave in the order written.
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), s.output.get(), GetCurrentProcess(), &dup, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return failure();
  s.error = UniqueHandle(dup);
  s.input = UniqueHandle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!s.input) return failure();
  return s;
}

class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list_, count, 0, &size)) list_ = nullptr;
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that ends everything in it when its last handle closes, so that even
// a host that dies takes the assistant and what it started along.
std::expected<UniqueHandle, std::string> make_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return failure();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return failure();
  return job;
}

// Starts the child suspended, puts it in its job, then lets it run, so that
// nothing it starts can escape the job. Only the three stream handles are
// inherited, and only by this child.
std::expected<RunningChild, std::string> start_hidden(const ProcessCommand& command,
                                                      const std::filesystem::path& work_dir,
                                                      const ChildStreams& streams) {
  auto job = make_job();
  if (!job) return std::unexpected(job.error());

  HANDLE inherited[] = {streams.input.get(), streams.output.get(), streams.error.get()};
  AttributeList attributes(1);
  if (!attributes.get() ||
      !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                 nullptr, nullptr))
    return failure();

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = streams.input.get();
  info.StartupInfo.hStdOutput = streams.output.get();
  info.StartupInfo.hStdError = streams.error.get();
  info.lpAttributeList = attributes.get();

  std::wstring program = widen(command.program);
  std::wstring line;
  append_quoted(line, program);
  for (const auto& a : command.args) append_quoted(line, widen(a));
  std::wstring env = environment_block(command);

  // A bare name ("powershell.exe") is found by the system's standard search.
  bool bare = program.find_first_of(L"\\/") == std::wstring::npos;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(bare ? nullptr : program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                      env.data(), work_dir.c_str(), &info.StartupInfo, &pi))
    return failure();
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (!AssignProcessToJobObject(job->get(), process.get())) {
    auto error = failure();
    TerminateProcess(process.get(), 1);
    return error;
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    auto error = failure();
    TerminateJobObject(job->get(), 1);
    return error;
  }
  return RunningChild{std::move(*job), std::move(process)};
}

// Ends everything in the job and waits a moment for the child itself.
void end_job(RunningChild& child) {
  TerminateJobObject(child.job.get(), 1);
  WaitForSingleObject(child.process.get(), 5000);
}

// Waits for the child, polling every 200 ms; true when it exited by itself
// with code 0.
std::expected<bool, std::string> wait_with_limit(RunningChild& child, std::chrono::steady_clock::time_point start,
                                                 std::chrono::nanoseconds limit, const std::atomic<bool>& cancel) {
  for (;;) {
    DWORD r = WaitForSingleObject(child.process.get(), 0);
    if (r == WAIT_FAILED) {
      auto error = failure();
      end_job(child);
      return error;
    }
    if (r == WAIT_OBJECT_0) {
      // A child that ended by itself, with any exit code: what it started
      // on purpose (a browser for a sign-in, say) outlives it, as on Linux.
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION keep{};
      SetInformationJobObject(child.job.get(), JobObjectExtendedLimitInformation, &keep, sizeof keep);
      DWORD code = 1;
      if (!GetExitCodeProcess(child.process.get(), &code)) return failure();
      return code == 0;
    }
    if (std::chrono::steady_clock::now() - start > limit || cancel.load()) {
      end_job(child);
      return false;
    }
    std::this_thread::sleep_for(200ms);
  }
}

// Keeps the child on the list of running children while it is waited for.
class Listed {
 public:
  explicit Listed(RunningChild& c) : child_(c) { running.push_back(&child_); }  // running_mutex held
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;
  ~Listed() {
    {
      std::lock_guard lock(running_mutex);
      running.remove(&child_);
    }
    running_changed.notify_all();
  }

 private:
  RunningChild& child_;
};

}  // namespace

std::expected<CommandOutcome, std::string> run_captured(const ProcessCommand& command,
                                                        const std::filesystem::path& work_dir,
                                                        std::chrono::nanoseconds limit,
                                                        const std::atomic<bool>& cancel) {
  auto capture = capture_file_path(work_dir);
  std::expected<bool, std::string> finished = std::unexpected(std::string());
  std::optional<RunningChild> child;
  std::optional<Listed> listed;
  auto start = std::chrono::steady_clock::now();
  {
    // Started and listed in one step, so the exit clean-up never misses a
    // child. The inheritable stream handles exist only inside this step, so
    // no child that another run starts meanwhile can get hold of them.
    std::lock_guard lock(running_mutex);
    auto streams = open_streams(capture);
    std::expected<RunningChild, std::string> started = std::unexpected(os_error_text(ERROR_OPERATION_ABORTED));
    if (!streams) started = std::unexpected(streams.error());
    else if (!ending) started = start_hidden(command, work_dir, *streams);
    if (started) {
      child.emplace(std::move(*started));
      listed.emplace(*child);
    } else {
      finished = std::unexpected(started.error());
    }
  }
  if (child) {
    finished = wait_with_limit(*child, start, limit, cancel);
  }
  listed.reset();
  child.reset();

  std::string output = utf8_lossy(read_capture_tail(capture));
  DeleteFileW(capture.c_str());
  if (!finished) return std::unexpected(finished.error());
  return CommandOutcome{*finished, std::move(output)};
}

void end_running_children() {
  std::unique_lock lock(running_mutex);
  ending = true;
  for (RunningChild* c : running) TerminateJobObject(c->job.get(), 1);
  // Each run_captured removes its capture file and leaves the list.
  running_changed.wait_for(lock, 5s, [] { return running.empty(); });
}

}  // namespace taruss
