#pragma once
// The owner of a service manager handle (the manager itself or one service).

#include <windows.h>

#include "base/unique_resource.h"

namespace velon::platform {

struct ScHandleTraits {
  static SC_HANDLE invalid() { return nullptr; }
  static void close(SC_HANDLE h) { CloseServiceHandle(h); }
};
using UniqueScHandle = UniqueResource<SC_HANDLE, ScHandleTraits>;

}  // namespace velon::platform
