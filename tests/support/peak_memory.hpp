// The process's peak resident memory, for tests that bound what refusing a hostile input costs.
#pragma once

#include <cstdint>
#include <sys/resource.h>

namespace kelto::testing {

// Highest resident set size of this process so far, in bytes. It only grows, so a rise measured
// around a call is at most what the call used; a call run under an already higher peak shows none.
inline std::uint64_t peakResidentBytes() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;  // Linux reports KiB
}

}  // namespace kelto::testing
