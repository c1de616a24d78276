// grep and glob over a generated tree of 10,000 source files (about 100 MB) in a temporary
// folder, each beside the standard tool doing the same search in the same run: `grep -rn` with
// the same folders excluded, and `find` pruning them.
//
//   agentic_search_bench
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "tools/agentic_tools.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;
constexpr int kLinesPerFile = 160;  // about 10 KB a file
constexpr int kNeedleEvery = 37;    // files holding the literal, fewer than the 500 results allowed
constexpr int kRuns = 5;
const char* const kNeedle = "needle_token_42";
const char* const kSkipped[] = {".git", "node_modules", "vendor", "dist", "build", ".next", ".cache"};

[[noreturn]] void die(const std::string& what) { bench::die("agentic_search_bench", what); }

// Source-like lines of varied length; the literal goes into every kNeedleEvery-th file.
size_t makeTree(const std::string& root) {
  std::mt19937 rng(7);
  const char* words[] = {"value",  "result", "context",     "buffer", "index",     "status",
                         "config", "record", "std::string", "return", "const",     "auto",
                         "for",    "if",     "size_t",      "vector", "push_back", "error"};
  size_t bytes = 0;
  int n = 0;
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = root + "/src/mod" + std::to_string(d / 10) + "/part" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f, ++n) {
      std::string text;
      for (int l = 0; l < kLinesPerFile; ++l) {
        text.append(static_cast<size_t>(rng() % 4) * 2, ' ');
        const int count = 4 + static_cast<int>(rng() % 9);
        for (int w = 0; w < count; ++w) {
          text += words[rng() % std::size(words)];
          text += w + 1 < count ? " " : ";\n";
        }
        if (l == 80 && n % kNeedleEvery == 0) text += std::string("  call(") + kNeedle + ");\n";
      }
      const char* ext = f % 3 == 0 ? ".cpp" : f % 3 == 1 ? ".hpp" : ".txt";
      std::FILE* out = std::fopen((dir + "/file" + std::to_string(f) + ext).c_str(), "wb");
      if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size()) die("write failed");
      std::fclose(out);
      bytes += text.size();
    }
  }
  // Folders both sides leave out, holding matches that must not be reported.
  for (const char* skipped : {"node_modules/dep", "build/out", "src/mod1/.git"}) {
    fs::create_directories(root + "/" + skipped);
    std::FILE* out = std::fopen((root + "/" + skipped + "/x.cpp").c_str(), "wb");
    std::fputs(kNeedle, out);
    std::fclose(out);
  }
  return bytes;
}

// Seconds of the median run of op.
double medianSeconds(const std::function<void()>& op) {
  std::vector<double> s;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    op();
    s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return bench::median(s);
}

// Output lines of a command run to completion.
size_t commandLines(const std::vector<std::string>& argv) {
  CommandOptions co;
  co.process.argv = argv;
  co.process.stdoutMode = StdioMode::kPipe;
  co.process.stderrMode = StdioMode::kPipe;
  auto r = runCommand(Context::background(), std::move(co));
  if (!r) die(argv[0] + ": " + r.error().text());
  size_t lines = 0;
  for (char c : r->stdoutText) lines += c == '\n';
  return lines;
}

size_t resultLines(const Result<std::string>& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().text());
  size_t lines = 0;
  for (char c : *r) lines += c == '\n';
  return lines;  // the heading line counts for the last, unterminated one
}

int run() {
  const fs::path tmp = fs::temp_directory_path() / ("agentic-search-" + std::to_string(::getpid()));
  const std::string root = tmp.string();
  fs::create_directories(root);
  const auto made = std::chrono::steady_clock::now();
  const size_t bytes = makeTree(root);
  const double makeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();
  Config c = *config();
  c.workspaceDir = root;
  publishConfig(c);

  const std::string grepInput =
      dumpJSON(nlohmann::json{{"pattern", kNeedle}, {"path", root}, {"max_results", 500}});
  std::vector<std::string> gnuGrep = {"grep", "-rn"};
  std::vector<std::string> findArgv = {"find", root, "("};
  for (const char* s : kSkipped) {
    gnuGrep.push_back(std::string("--exclude-dir=") + s);
    if (findArgv.size() > 3) findArgv.push_back("-o");
    findArgv.insert(findArgv.end(), {"-name", s});
  }
  findArgv.insert(findArgv.end(), {")", "-prune", "-o", "-type", "f", "-name", "*.cpp", "-print"});
  // A class and a repetition, case folded: the expression engine rather than a literal scan.
  const char* const regex = "NEEDLE_\\w+_42";
  const std::string regexInput = dumpJSON(
      nlohmann::json{{"pattern", regex}, {"path", root}, {"ignore_case", true}, {"max_results", 500}});
  std::vector<std::string> gnuRegex = gnuGrep;
  gnuRegex.insert(gnuRegex.begin() + 1, "-iE");
  gnuGrep.insert(gnuGrep.end(), {kNeedle, root});
  gnuRegex.insert(gnuRegex.end(), {regex, root});
  const std::string globInput = dumpJSON(nlohmann::json{{"pattern", "**/*.cpp"}, {"max_results", 500}});

  // Both sides must find the same: every needle file once, and every .cpp file.
  const size_t wantMatches = (kDirs * kFilesPerDir + kNeedleEvery - 1) / kNeedleEvery;
  if (resultLines(executeGrep(Context::background(), grepInput), "grep") != wantMatches)
    die("grep found a different number of lines");
  if (commandLines(gnuGrep) != wantMatches) die("GNU grep found a different number of lines");
  if (resultLines(executeGrep(Context::background(), regexInput), "grep") != wantMatches)
    die("grep found a different number of lines");
  if (commandLines(gnuRegex) != wantMatches) die("GNU grep -iE found a different number of lines");
  const size_t cppFiles = commandLines(findArgv);
  if (cppFiles != static_cast<size_t>(kDirs * ((kFilesPerDir + 2) / 3))) die("find found a different count");
  auto globbed = executeGlobAt(Context::background(), globInput, root);
  if (!globbed || !globbed->starts_with("500 match(es)") ||
      globbed->find("capped at 500") == std::string::npos)
    die("glob did not list 500 of the files");

  const double ours = medianSeconds([&] { (void)executeGrep(Context::background(), grepInput); });
  const double gnu = medianSeconds([&] { (void)commandLines(gnuGrep); });
  const double oursRegex = medianSeconds([&] { (void)executeGrep(Context::background(), regexInput); });
  const double gnuRegexSeconds = medianSeconds([&] { (void)commandLines(gnuRegex); });
  // A group of its own turns the whole-text pass off: each line is matched by itself.
  const std::string perLineInput = dumpJSON(
      nlohmann::json{{"pattern", std::string("(?:") + kNeedle + ")"}, {"path", root}, {"max_results", 500}});
  if (resultLines(executeGrep(Context::background(), perLineInput), "grep") != wantMatches)
    die("grep found a different number of lines");
  const double perLine = medianSeconds([&] { (void)executeGrep(Context::background(), perLineInput); });
  const double globbing = medianSeconds([&] { (void)executeGlobAt(Context::background(), globInput, root); });
  const double finding = medianSeconds([&] { (void)commandLines(findArgv); });

  std::printf("tree: %d files, %.1f MB, made in %.1f s\n", kDirs * kFilesPerDir,
              static_cast<double>(bytes) / 1e6, makeSeconds);
  std::printf("grep %-22s %7.1f ms   GNU grep -rn %7.1f ms   ratio %.2f\n", kNeedle, ours * 1e3, gnu * 1e3,
              ours / gnu);
  std::printf("grep -i %-20s %7.1f ms   GNU grep -rniE %5.1f ms   ratio %.2f\n", regex, oursRegex * 1e3,
              gnuRegexSeconds * 1e3, oursRegex / gnuRegexSeconds);
  std::printf("grep (?:%s) line by line %7.1f ms\n", kNeedle, perLine * 1e3);
  std::printf("glob **/*.cpp (%zu files) %7.1f ms   find -name    %7.1f ms   ratio %.2f\n", cppFiles,
              globbing * 1e3, finding * 1e3, globbing / finding);
  fs::remove_all(tmp);
  return 0;
}

}  // namespace
}  // namespace kelto

int main() { return kelto::run(); }
