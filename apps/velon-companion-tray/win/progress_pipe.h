#pragma once
// The tray's end of the pipe through which the elevated configure script reports its progress.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/os_handles.h"

namespace velon::tray {

// The security descriptor of the pipe: only the local system and the administrators (so the
// elevated script, not the user's other programs) may open it, and the tray's account, its
// owner, may only read its permissions, not change them (S-1-3-4, the owner's own rights).
inline constexpr std::string_view kProgressPipeSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;RC;;;S-1-3-4)";

class ProgressPipe {
 public:
  // A new pipe with a random name, for one local writer; the name is never one that another
  // program made first.
  static Result<std::shared_ptr<ProgressPipe>> create();
  ~ProgressPipe();
  ProgressPipe(const ProgressPipe&) = delete;
  ProgressPipe& operator=(const ProgressPipe&) = delete;

  // The name the script opens, without the "\\.\pipe\" prefix.
  const std::string& name() const { return name_; }
  // What the writer wrote since the last call, without waiting. From one thread at a time.
  std::string readAvailable();
  // The writer came and has closed its end.
  bool ended() const { return ended_; }

 private:
  ProgressPipe() = default;

  std::string name_;
  UniqueFileHandle pipe_;
  UniqueHandle connectEvent_;
  OVERLAPPED connect_{};
  bool connecting_ = false;  // the overlapped connect is still under way
  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace velon::tray
