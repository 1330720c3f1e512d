#pragma once
// RAII owners of the handle kinds this code base uses on each platform.

#include "base/unique_resource.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velon {

#ifdef _WIN32
struct Win32HandleTraits {
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { CloseHandle(h); }
};
// For handles whose "none" value is INVALID_HANDLE_VALUE (CreateFile, CreateNamedPipe ...).
using UniqueFileHandle = UniqueResource<HANDLE, Win32HandleTraits>;

struct Win32NullHandleTraits {
  static HANDLE invalid() { return nullptr; }
  static void close(HANDLE h) { CloseHandle(h); }
};
// For handles whose "none" value is NULL (processes, threads, tokens, events ...).
using UniqueHandle = UniqueResource<HANDLE, Win32NullHandleTraits>;

struct LocalFreeTraits {
  static HLOCAL invalid() { return nullptr; }
  static void close(HLOCAL p) { LocalFree(p); }
};
// For memory the system allocated with LocalAlloc (security descriptors, SID texts ...).
using UniqueLocal = UniqueResource<HLOCAL, LocalFreeTraits>;

struct RegKeyTraits {
  static HKEY invalid() { return nullptr; }
  static void close(HKEY key) { RegCloseKey(key); }
};
using UniqueRegKey = UniqueResource<HKEY, RegKeyTraits>;
#else
struct FdTraits {
  static int invalid() { return -1; }
  static void close(int fd) { ::close(fd); }
};
using UniqueFd = UniqueResource<int, FdTraits>;
#endif

}  // namespace velon
