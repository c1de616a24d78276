// memory_search over a 1 MB MEMORY.md and 365 daily notes of 4 KB beside a bare loop that reads
// the same files, lower-cases each line and tests the same tokens; one memory_write to the 1 MB
// file beside a bare temporary-file-and-rename write of the same bytes; and the prompt text of a
// 9000-byte MEMORY.md. Each ratio is the median of runs taken in pairs.
//
//   memory_tools_bench
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "knowledge/tool_memory.hpp"
#include "knowledge/tool_memory_scope.hpp"

namespace {

namespace fs = std::filesystem;
using kelto::bench::die;

constexpr const char* kProgram = "memory_tools_bench";

std::string noteLines(std::size_t bytes, int seed) {
  static const char* const kLines[] = {
      "- Deployment of the web tier runs through the staging bucket first",
      "- The user prefers short answers and metric units",
      "- SSH access to build hosts uses the ops key, rotated monthly",
      "- Meeting notes: quarterly review moved to Thursday",
      "- Café opening hours changed; ask before booking Straße tables",
      "- Backups compress with zstd level 6 and keep 30 days",
  };
  std::string s;
  for (int i = seed; s.size() < bytes; ++i) s += fmt::format("{} ({})\n", kLines[i % 6], i);
  s.resize(bytes);
  s.back() = '\n';
  return s;
}

void write(const std::string& path, const std::string& text) {
  if (auto st = kelto::atomicWriteFile(path, text, 0600); !st) die(kProgram, st.error().text());
}

// What the tool does per line, without its listing, scoring or text.
std::size_t bareSearch(const std::vector<std::string>& files, const std::vector<std::string>& tokens) {
  std::size_t hits = 0;
  std::string lower;
  for (const std::string& path : files) {
    auto text = kelto::readFile(path);
    if (!text) continue;
    std::size_t at = 0;
    while (at <= text->size()) {
      std::size_t nl = text->find('\n', at);
      if (nl == std::string::npos) nl = text->size();
      lower.assign(*text, at, nl - at);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      bool any = false;
      for (const std::string& t : tokens) any |= lower.find(t) != std::string::npos;
      hits += any;
      at = nl + 1;
    }
  }
  return hits;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/memory-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die(kProgram, "mkdtemp failed");
  const std::string base = tmpl;
  kelto::Config cfg = *kelto::config();
  cfg.dataDir = base + "/data";
  cfg.workspaceDir = base + "/ws";
  kelto::publishConfig(cfg);

  const std::string root = base + "/root";
  fs::create_directories(root + "/memory");
  write(root + "/MEMORY.md", noteLines(1 << 20, 0));
  for (int d = 0; d < 365; ++d) {
    write(fmt::format("{}/memory/2025-{:03d}.md", root, d), noteLines(4096, d));
  }
  const std::string query = R"({"query":"deploy SSH key bucket"})";
  const std::vector<std::string> files = kelto::listMemoryFilesAt(root);
  const std::vector<std::string> tokens = kelto::tokenize("deploy SSH key bucket");

  // Each pair runs back to back, so both sides of a ratio see the same load on a shared machine.
  volatile std::size_t sink = 0;
  const auto pairs = [](int n, const std::function<void()>& a, const std::function<void()>& b) {
    std::vector<double> as, bs;
    for (int i = 0; i < n; ++i) {
      as.push_back(kelto::bench::medianUs(1, a));
      bs.push_back(kelto::bench::medianUs(1, b));
    }
    return std::pair{kelto::bench::median(as), kelto::bench::median(bs)};
  };
  const auto [bareUs, searchUs] = pairs(
      31, [&] { sink = bareSearch(files, tokens); },
      [&] {
        auto r = kelto::executeMemorySearchAt(root, query);
        if (!r) die(kProgram, r.error().text());
        sink = r->size();
      });

  const std::string mainFile = root + "/MEMORY.md";
  const std::string bare = base + "/bare.md";
  const std::string bytes = *kelto::readFile(mainFile) + "\n\nentry\n";
  const auto [bareWriteUs, writeUs] = pairs(
      31, [&] { write(bare, bytes); },
      [&] {
        auto r = kelto::executeMemoryWriteAt(root, R"({"content":"entry"})");
        if (!r) die(kProgram, r.error().text());
      });

  const std::string scope = kelto::memoryRootForSession("s1");
  fs::create_directories(scope);
  write(scope + "/MEMORY.md", noteLines(9000, 3));
  const double promptUs = kelto::bench::medianUs(2000, [&] { sink = kelto::readPersistedMemoryForSession("s1").size(); });
  (void)sink;

  std::printf("files: %zu (MEMORY.md 1 MiB, 365 x 4 KiB)\n", files.size());
  std::printf("bare read, lower-case, token test:  %9.0f us\n", bareUs);
  std::printf("memory_search:                      %9.0f us  (%.2fx; aim within 1.5x)\n", searchUs, searchUs / bareUs);
  std::printf("bare temp file + fsync + rename:    %9.0f us\n", bareWriteUs);
  std::printf("memory_write to the 1 MiB file:     %9.0f us  (%.2fx; aim within 1.5x)\n", writeUs,
              writeUs / bareWriteUs);
  std::printf("prompt text of a 9000-byte file:    %9.1f us\n", promptUs);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
