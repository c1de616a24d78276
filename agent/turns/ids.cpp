// Random identifiers from the system's cryptographic source.
#include "turns/ids.hpp"

#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace kelto {

std::string queueID() {
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      // Without the OS random source no identifier is safe to hand out.
      std::fputs("queueID: system random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < sizeof raw; ++i) {
    out[2 * i] = kHex[raw[i] >> 4];
    out[2 * i + 1] = kHex[raw[i] & 15];
  }
  return out;
}

}  // namespace kelto
