// The process's malloc limits, set once at start before any thread runs.
#pragma once

namespace kelto {

// Fixed trim and mmap thresholds, so a turn's transient memory stays for the next turn instead
// of going back (a TLB flush on every core) at nearly every large free, and a small cap on
// glibc's per-thread arenas. malloc_trim gives back the main heap's top but never the top of
// another arena's heap, so each arena may keep up to the trim threshold for good: the cap is what
// bounds that, whatever the core count. No effect outside glibc or under a sanitizer's allocator.
void tuneAllocator();

}  // namespace kelto
