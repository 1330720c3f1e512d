#pragma once
// Hands memory the process freed back to the system. A burst of phones leaves the allocator's
// arenas full of free pages that it would otherwise keep for good; a resident service should
// return to about its idle size once the burst is over.

namespace velon {

// Settings of the allocator that let releaseFreeMemory give back what a burst took. To be
// called first thing in main, before any other thread starts.
void tuneAllocatorForService();

void releaseFreeMemory();

}  // namespace velon
