// Program entry of kelto-agent.
#include "app/entry.hpp"
#include "base/allocator.hpp"
#include "base/process.hpp"
#include "core/db/driver.hpp"

// exitProcess on every path: no static object is destroyed while another thread still runs.
int main(int argc, char** argv) {
  kelto::tuneAllocator();
  kelto::tuneSQLite();
  kelto::exitProcess(kelto::runEntry(argc, argv));
}
