#include "base/memory_release.h"

#ifdef _WIN32
#include <windows.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velon {

#if defined(__GLIBC__) && !defined(_WIN32)
namespace {
// Every thread that allocates while the others hold theirs gets an arena of its own, up to
// eight per core, and an arena other than the first keeps the free space at its top for good
// (malloc_trim does not reach it): a burst of 32 phones left 37 arenas of 150-550 KiB each.
// Two shared arenas cost a burst no measurable speed (each thread's cache of small blocks takes
// no lock) and leave it as little behind as one.
constexpr int kArenas = 2;
// Fixed limits instead of ones that grow to twice the largest mapped block freed so far (2 MiB
// after a connection table of 100 000 entries): blocks above 128 KiB are mapped and unmapped on
// their own, and an arena keeps at most about 128 KiB free at its top once a large block next to
// it is freed.
constexpr int kThreshold = 128 * 1024;
}  // namespace
#endif

void tuneAllocatorForService() {
#if defined(__GLIBC__) && !defined(_WIN32)
  ::mallopt(M_ARENA_MAX, kArenas);
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
#endif
}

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
