/*
 * Runs a program to its end, or to a deadline, and collects its output. lookPath finds the
 * executable, then runProcess starts it suspended with its output on a pipe, puts it in a job and
 * lets it run. A reader thread drains the pipe while the calling thread waits for the process.
 * Ending the job comes before joining the reader, because the reader stops only when the last
 * write end of the pipe is closed.
 */
#include "platform/process.h"

#include <windows.h>

#include <string_view>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "platform/windows/command_line.h"
#include "base/os_handles.h"

namespace velon::platform {

namespace {

bool isFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring environmentValue(const wchar_t* name) {
  // With no buffer the call returns the length including the terminating null; the second call
  // returns it without, hence the resize. An unset variable gives an empty string.
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(size);
  return value;
}

std::vector<std::wstring> split(std::wstring_view text, wchar_t separator) {
  std::vector<std::wstring> parts;
  while (true) {
    std::size_t at = text.find(separator);
    std::wstring_view part = text.substr(0, at);
    // Empty parts are dropped, so "a;;b;" gives "a" and "b".
    if (!part.empty()) parts.emplace_back(part);
    if (at == std::wstring_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool hasExtension(std::wstring_view name) {
  std::size_t slash = name.find_last_of(L"\\/");
  std::size_t dot = name.rfind(L'.');
  // A dot in a directory name does not count: "C:\v1.2\tool" has no extension.
  return dot != std::wstring_view::npos && (slash == std::wstring_view::npos || dot > slash);
}

// "C:\dir" or "\\server\share\dir".
bool isAbsolute(std::wstring_view dir) {
  auto slash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (dir.size() >= 3 && dir[1] == L':' && slash(dir[2])) return true;
  return dir.size() >= 2 && slash(dir[0]) && slash(dir[1]);
}

// PATH directories only (never the current directory), trying the PATHEXT extensions.
Result<std::wstring> lookPath(const std::string& program) {
  std::wstring name = widen(program);
  std::vector<std::wstring> extensions = split(environmentValue(L"PATHEXT"), L';');
  if (extensions.empty()) extensions = {L".com", L".exe", L".bat", L".cmd"};
  auto tryCandidate = [&](const std::wstring& base) -> std::optional<std::wstring> {
    // A name with an extension is tried as it stands first, but the list still follows, so
    // "tool.v2" can find "tool.v2.exe". A file without an extension is not accepted by itself.
    if (hasExtension(base) && isFile(base)) return base;
    for (const std::wstring& ext : extensions) {
      if (isFile(base + ext)) return base + ext;
    }
    return std::nullopt;
  };
  // A name with a slash or colon is already a path, so PATH is not searched for it.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    if (auto found = tryCandidate(name)) return *found;
    return fail(Error::fromWin32(ERROR_FILE_NOT_FOUND, "executable file not found"));
  }
  for (const std::wstring& dir : split(environmentValue(L"PATH"), L';')) {
    if (!isAbsolute(dir)) continue;  // "." and other relative entries mean the current directory
    std::wstring base = dir;
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    if (auto found = tryCandidate(base + name)) return *found;
  }
  return fail(Error::fromWin32(ERROR_FILE_NOT_FOUND, "executable file not found in %PATH%"));
}

}  // namespace

Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> deadline, Collect collect) {
  std::wstring path = VELON_TRY(lookPath(program));
  std::vector<std::wstring> wideArgs;
  for (const std::string& a : args) wideArgs.push_back(widen(a));
  // The program sees its name as the caller gave it; the path that was found goes to
  // CreateProcessW separately.
  std::wstring commandLine = windowsCommandLine(widen(program), wideArgs);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE rawRead = nullptr, rawWrite = nullptr;
  if (!CreatePipe(&rawRead, &rawWrite, &inherit, 0)) {
    return fail(Error::lastSystemError("create output pipe"));
  }
  velon::UniqueHandle readEnd(rawRead), writeEnd(rawWrite);
  // The pipe was created with both ends inheritable, but the child is to get only the write end.
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  velon::UniqueFileHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inherit, OPEN_EXISTING, 0, nullptr));

  // A job holds the program and anything it starts, so that the deadline kills them all and
  // the output pipe closes.
  velon::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return fail(Error::lastSystemError("create job object"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the job handle ends its members too, so a return or exception further down leaves none
  // of them running.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // Only the three standard handles are passed on.
  HANDLE inherited[2] = {writeEnd.get(), nul.get()};
  SIZE_T attrSize = 0;
  // This call is expected to fail; it only stores the needed size in attrSize.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuffer(attrSize);
  auto* attrList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  if (!InitializeProcThreadAttributeList(attrList, 1, 0, &attrSize)) {
    return fail(Error::lastSystemError("prepare process attributes"));
  }
  // The list keeps a pointer to inherited, not a copy, so the array must live until the process is
  // created. If NUL could not be opened, only the pipe is listed.
  UpdateProcThreadAttribute(attrList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                            sizeof(HANDLE) * (nul.valid() ? 2 : 1), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.valid() ? nul.get() : nullptr;
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = collect == Collect::OutputAndError ? writeEnd.get() : (nul.valid() ? nul.get() : nullptr);
  si.lpAttributeList = attrList;

  PROCESS_INFORMATION pi{};
  // Started suspended, so that it joins the job before it can run any code or start children
  // outside it.
  BOOL started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                                    CREATE_UNICODE_ENVIRONMENT,
                                nullptr, nullptr, &si.StartupInfo, &pi);
  // Read at once, since the cleanup on the next line could change the last error.
  DWORD startError = GetLastError();
  DeleteProcThreadAttributeList(attrList);
  if (!started) return fail(Error::fromWin32(startError, "start " + program));
  velon::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  // Assignment fails when our own job forbids nesting; the process itself is then killed.
  bool inJob = AssignProcessToJobObject(job.get(), process.get()) != 0;
  auto kill = [&] {
    TerminateJobObject(job.get(), 1);
    if (!inJob) TerminateProcess(process.get(), 1);
  };
  ResumeThread(thread.get());
  // Our copy of the write end has to go, or the reader would never see the end of the pipe.
  writeEnd.reset();

  ProcessResult result;
  std::thread reader;
  try {
    // Reads while the program runs: a program that fills the pipe blocks until someone reads, and
    // waiting for its exit first would then never finish.
    reader = std::thread([&result, h = readEnd.get()] {
      char buffer[4096];
      DWORD got = 0;
      while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        result.output.append(buffer, got);
      }
    });
  } catch (const std::system_error& e) {
    kill();
    WaitForSingleObject(process.get(), INFINITE);
    return fail("start " + program + ": no thread to read its output: " + e.what());
  }
  // A negative deadline counts as 0, which ends the program at once unless it has already exited;
  // no deadline waits without limit.
  DWORD waitMs = deadline ? static_cast<DWORD>(std::max<long long>(0, deadline->count())) : INFINITE;
  DWORD waited = WaitForSingleObject(process.get(), waitMs);
  if (waited == WAIT_TIMEOUT) {
    result.timedOut = true;
    kill();
    WaitForSingleObject(process.get(), INFINITE);
  }
  // The job's remaining members hold the pipe open; end them so the reader sees the end.
  TerminateJobObject(job.get(), 1);
  // The reader appends to result.output without a lock, so result must not be returned before this
  // join.
  reader.join();
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  // After a timeout the code would be the 1 passed by kill, not the program's own, so it is not
  // reported.
  if (!result.timedOut) result.exitCode = static_cast<int>(code);
  return result;
}

}  // namespace velon::platform
