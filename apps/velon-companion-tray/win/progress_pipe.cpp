#include "win/progress_pipe.h"

#include <sddl.h>

#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "state/access_windows.h"

namespace velon::tray {

namespace {

constexpr DWORD kInBuffer = 4096;
// What one call takes at most: a writer that never stops does not keep the caller here.
constexpr std::size_t kMaxPerRead = 16384;

// Reads from a pipe opened for overlapped use, waiting only for data known to be there.
bool readSome(HANDLE pipe, char* buffer, DWORD size, DWORD& got) {
  OVERLAPPED overlapped{};
  UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return false;
  overlapped.hEvent = done.get();
  if (ReadFile(pipe, buffer, size, &got, &overlapped)) return true;
  if (GetLastError() != ERROR_IO_PENDING) return false;
  return GetOverlappedResult(pipe, &overlapped, &got, TRUE) != 0;
}

}  // namespace

Result<std::shared_ptr<ProgressPipe>> ProgressPipe::create() {
  state::OwnedDescriptor descriptor = VELON_TRY_WRAP(state::descriptorFromSddl(kProgressPipeSddl), "build progress pipe permissions");
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.memory.get(), FALSE};
  std::shared_ptr<ProgressPipe> pipe(new ProgressPipe());
  pipe->connectEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!pipe->connectEvent_) return fail(Error::lastSystemError("create progress pipe"));
  auto bytes = VELON_TRY_WRAP(randomBytes(8), "create progress pipe");
  pipe->name_ = "velon-progress-" + toHex(bytes);
  std::wstring path = L"\\\\.\\pipe\\" + widen(pipe->name_);
  // FIRST_PIPE_INSTANCE and one instance: a pipe of that name that another program made fails
  // here, and no other program can add an instance to ours.
  pipe->pipe_.reset(CreateNamedPipeW(path.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                     kInBuffer, 0, &attributes));
  if (!pipe->pipe_) return fail(Error::lastSystemError("create progress pipe"));
  pipe->connect_.hEvent = pipe->connectEvent_.get();
  if (ConnectNamedPipe(pipe->pipe_.get(), &pipe->connect_)) {
    pipe->connected_ = true;
  } else if (DWORD err = GetLastError(); err == ERROR_PIPE_CONNECTED) {
    pipe->connected_ = true;
  } else if (err == ERROR_IO_PENDING) {
    pipe->connecting_ = true;
  } else {
    return fail(Error::fromWin32(err, "wait on progress pipe"));
  }
  return pipe;
}

ProgressPipe::~ProgressPipe() {
  if (connecting_) {
    // The system writes into connect_ until the cancelled connect has ended.
    CancelIoEx(pipe_.get(), &connect_);
    DWORD ignored = 0;
    GetOverlappedResult(pipe_.get(), &connect_, &ignored, TRUE);
  }
}

std::string ProgressPipe::readAvailable() {
  std::string out;
  if (ended_) return out;
  if (connecting_) {
    DWORD ignored = 0;
    if (!GetOverlappedResult(pipe_.get(), &connect_, &ignored, FALSE)) {
      if (GetLastError() == ERROR_IO_INCOMPLETE) return out;
      // A writer that came and went before the connect was seen still counts as connected.
    }
    connecting_ = false;
    connected_ = true;
  }
  if (!connected_) return out;
  char buffer[kInBuffer];
  while (out.size() < kMaxPerRead) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr)) {
      ended_ = true;  // the writer closed its end (broken pipe), or the pipe failed: nothing more comes
      return out;
    }
    if (available == 0) return out;
    DWORD got = 0;
    if (!readSome(pipe_.get(), buffer, std::min<DWORD>(available, sizeof buffer), got) || got == 0) {
      ended_ = true;
      return out;
    }
    out.append(buffer, got);
  }
  return out;
}

}  // namespace velon::tray
