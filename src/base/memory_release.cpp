#include "base/memory_release.h"

#ifdef _WIN32
#include <windows.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velon {

void releaseFreeMemory() {
#ifdef _WIN32
  // Coalesces the free blocks of the heap and returns what it can; the pages the process no
  // longer touches then leave its working set as the system needs them.
  ::HeapCompact(::GetProcessHeap(), 0);
#elif defined(__GLIBC__)
  // Every arena, not only the main one, gives back its free pages.
  ::malloc_trim(0);
#endif
}

}  // namespace velon
