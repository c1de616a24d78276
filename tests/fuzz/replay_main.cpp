// Runs a fuzz target once over every file of the folders (or files) on its command line, so the
// test build replays each corpus and every input that once showed a fault. A crash names the
// input it was running.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

// The callback lives in the sanitizer runtime, so only a sanitized build may call it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTO_HAVE_SANITIZER_CALLBACK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELTO_HAVE_SANITIZER_CALLBACK 1
#endif
#ifdef KELTO_HAVE_SANITIZER_CALLBACK
#include <sanitizer/common_interface_defs.h>
#endif

#include "fuzz_support.hpp"

namespace {

// The path of the input being run, for the death reports; written before each run.
char gCurrent[4096] = "";

void sayCurrent() {
  const char head[] = "\nfuzz replay: failed on input ";
  (void)!write(STDERR_FILENO, head, sizeof head - 1);
  (void)!write(STDERR_FILENO, gCurrent, std::strlen(gCurrent));
  (void)!write(STDERR_FILENO, "\n", 1);
}

void onAbort(int sig) {
  sayCurrent();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& arg, bool& missing) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (std::filesystem::is_regular_file(arg, ec)) return {arg};
  if (!std::filesystem::is_directory(arg, ec)) {
    missing = true;
    return out;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(arg, ec)) {
    if (e.is_regular_file(ec)) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KELTO_HAVE_SANITIZER_CALLBACK
  __sanitizer_set_death_callback(sayCurrent);
#endif
  std::signal(SIGABRT, onAbort);

  std::size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    bool missing = false;
    const auto inputs = inputsOf(argv[i], missing);
    // A regressions folder without entries yet is not in the checkout at all.
    if (missing) std::fprintf(stderr, "fuzz replay: no inputs at %s\n", argv[i]);
    for (const auto& path : inputs) {
      std::ifstream in(path, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
        return 1;
      }
      std::snprintf(gCurrent, sizeof gCurrent, "%s", path.c_str());
      (void)LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      ++runs;
    }
  }
  if (runs == 0) {
    std::fprintf(stderr, "fuzz replay: no input to run\n");
    return 1;
  }
  std::printf("fuzz replay: %zu inputs ran clean\n", runs);
  return 0;
}
