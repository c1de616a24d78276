// What the allocator keeps of threads' transient memory once they have ended and a trim ran.
#include "base/allocator.hpp"

#include <barrier>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <gtest/gtest.h>

namespace kelto {
namespace {

[[maybe_unused]] long anonResidentKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    long kb = 0;
    if (std::sscanf(line.c_str(), "RssAnon: %ld", &kb) == 1) return kb;
  }
  return -1;
}

// Built with AddressSanitizer: GCC says so by a macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define KELTO_ALLOCATOR_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTO_ALLOCATOR_TEST_UNDER_ASAN 1
#endif
#endif

// Like the turn threads: each holds a few MiB of blocks under the mmap threshold at once, frees
// them and ends. Every block sits below the trim threshold, so without a cap on arenas each thread's
// own arena kept its whole top, which malloc_trim does not touch.
TEST(Allocator, EndedThreadsLeaveBoundedMemory) {
#if !defined(__GLIBC__) || defined(KELTO_ALLOCATOR_TEST_UNDER_ASAN)
  GTEST_SKIP() << "glibc's own allocator only";
#else
  tuneAllocator();
  constexpr int kThreads = 24;
  constexpr int kBlocks = 6;
  constexpr size_t kBlock = 1 << 20;
  const long before = anonResidentKB();
  ASSERT_GT(before, 0);
  std::barrier allHolding(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<char*> blocks;
      for (int b = 0; b < kBlocks; ++b) {
        blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
        std::memset(blocks.back(), 1, kBlock);
      }
      allHolding.arrive_and_wait();  // all alive at once, as a busy agent's threads are
      for (char* p : blocks) std::free(p);
    });
  }
  for (auto& t : threads) t.join();
  ::malloc_trim(0);
  const long keptKB = anonResidentKB() - before;
  // 144 MiB went through; the cap bounds what stays by 4 arenas' trim threshold (32 MiB).
  EXPECT_LT(keptKB, 40 * 1024) << "of " << kThreads * kBlocks << " MiB freed by ended threads";
#endif
}

}  // namespace
}  // namespace kelto
