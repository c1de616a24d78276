// Program entry of kelto-agent.
#include <malloc.h>

#include "app/entry.hpp"
#include "base/process.hpp"

namespace {

// glibc's defaults hand the top of a thread's heap back on nearly every large free, and each
// give-back is a TLB flush on every core the process runs on; a turn's frees paid that several
// times. Fixed limits keep a turn's transient memory for the next one; the turn registry still
// trims after large turns and when a turn is removed, so idle memory goes back all the same.
void tuneAllocator() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 2 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

}  // namespace

// exitProcess on every path: no static object is destroyed while another thread still runs.
int main(int argc, char** argv) {
  tuneAllocator();
  kelto::exitProcess(kelto::runEntry(argc, argv));
}
