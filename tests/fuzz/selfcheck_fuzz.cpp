// A planted fault that checks the fuzzing set-up itself: an input starting with the key "KFZ!"
// reads one byte past its buffer. scripts/fuzz.sh must find it, and the replay must report it.
// Not part of the agent.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || std::memcmp(data, "KFZ!", 4) != 0) return 0;
  std::vector<uint8_t> copy(data, data + size);
  volatile uint8_t past = copy.data()[size];  // the planted over-read
  (void)past;
  return 0;
}
