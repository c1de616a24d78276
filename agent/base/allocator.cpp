// glibc malloc limits.
#include "base/allocator.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kelto {
namespace {

constexpr int kTrimThreshold = 8 << 20;
constexpr int kMmapThreshold = 2 << 20;
// The main heap included. glibc's default, 8 per core, let a long run keep 90 MB in the tops of
// 41 arenas; 4 arenas kept the soak's turn rate.
constexpr int kArenaMax = 4;

}  // namespace

void tuneAllocator() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  ::mallopt(M_ARENA_MAX, kArenaMax);
#endif
}

}  // namespace kelto
