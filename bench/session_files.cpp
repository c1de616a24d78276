// The conversation file browser on a real agent: a ZIP of a 200 MB folder of 2,000 files beside
// bsdtar's, with the agent's peak memory over idle; a 32 MiB upload beside dd writing the same
// bytes (flushed) to the same disk; and the activity snapshot of 5,000 files.
//
//   cmake --preset bench && cmake --build --preset bench --target session_files_bench
//   build/bench/bench/session_files_bench [folder]     (default: $TMPDIR or /tmp)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "bench_util.hpp"
#include "bench_webui_agent.hpp"

namespace kelto::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kProgram = "session_files_bench";

// The clock is steady, so a change of the system time during a round can't bend a figure.
double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Looks for the line that starts with the field and a colon. For a line such as "VmRSS:   51200
// kB", stol skips the blanks, stops at the unit and gives 51200. A process that is gone or a field
// that isn't there gives -1.
long statusKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The peak resident size starts again from the current one.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// What is left of an answer once send has read it to the end: the status and the number of body
// bytes.
struct Reply {
  int status = 0;
  size_t bytes = 0;
};

// Streams the body away without keeping it.
Reply send(const WebUIAgent& b, const std::string& method, const std::string& path, std::string body = "",
           const std::string& type = "") {
  http::ClientRequest req;
  req.method = method;
  req.url = b.url(path);
  req.headers.add("Cookie", b.cookie);
  if (method == "POST") req.headers.add("Origin", "http://127.0.0.1:" + std::to_string(b.port));
  if (!type.empty()) req.headers.add("Content-Type", type);
  req.body = std::move(body);
  req.options.noProxy = true;
  req.options.timeout = std::chrono::minutes(5);
  auto transport = http::newCurlTransport();
  auto r = transport->roundTrip(Context::background(), std::move(req));
  // Only a failed transfer ends the program here. An HTTP error status is handed back, so each
  // caller has to compare it with the one it expects.
  if (!r) die(kProgram, r.error().text());
  Reply out{r->status, 0};
  // One buffer of 65,536 bytes is reused for the whole body, so a ZIP of about any size doesn't
  // grow this process. A read of 0 bytes marks the end.
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = r->body->read(std::span<char>(buf.data(), buf.size()));
    if (!n) die(kProgram, n.error().text());
    if (*n == 0) break;
    out.bytes += *n;
  }
  return out;
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace
}  // namespace kelto::bench

int main(int argc, char** argv) {
  using namespace kelto;
  using namespace kelto::bench;
  const char* tmp = std::getenv("TMPDIR");
  // The argument goes before TMPDIR, and a TMPDIR that is set but empty counts as not set.
  const std::string folder = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  WebUIAgent b;
  startWebUIAgent(b, kProgram, folder, "session-files-bench");
  const std::string key = "webui:bench";
  const std::string listPath = "/ui/api/session-files?session_key=" + queryEscape(key) + "&action=list";
  if (send(b, "GET", listPath).status != 200) die(kProgram, "list");
  // The conversation's folder as the agent reports it.
  http::ClientRequest req;
  req.url = b.url(listPath);
  req.headers.add("Cookie", b.cookie);
  req.options.noProxy = true;
  // send drops the body, so the same list is requested again in a way that keeps it, to read the
  // workspace path from the JSON.
  auto listed = http::fetch(Context::background(), std::move(req), 1 << 20);
  if (!listed) die(kProgram, listed.error().text());
  const std::string ws = nlohmann::json::parse(listed->body)["workspace"];
  const std::string wsQuery = "&workspace=" + queryEscape(ws);

  // 2,000 files of 100 KB: half random bytes, half text, so deflate has work of both kinds.
  fs::create_directories(ws + "/data");
  // The fixed seed gives the same files on every run of the bench, so the ZIP sizes of two runs
  // can be compared.
  std::mt19937_64 rng(7);
  std::string block(100 * 1000, '\0');
  for (int i = 0; i < 2000; ++i) {
    // Each 64-bit draw fills eight bytes. Below offset 50,000 they go in as they are; from there
    // on each becomes a letter, a remainder of 3 giving 'd'. The block is filled anew for each
    // file, so no file is a plain repeat of the one before.
    for (size_t j = 0; j < block.size(); j += 8) {
      const std::uint64_t v = rng();
      for (size_t k = 0; k < 8 && j + k < block.size(); ++k)
        block[j + k] = j < block.size() / 2 ? static_cast<char>(v >> (8 * k)) : static_cast<char>('a' + (v >> (8 * k)) % 26);
    }
    // A hundred files share a folder: file 1234 becomes d12/f1234.bin, and the folders run from d0
    // to d19.
    fs::create_directories(ws + "/data/d" + std::to_string(i / 100));
    std::ofstream(ws + "/data/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin", std::ios::binary) << block;
  }
  // Writes the new files out to disk now, so that this work doesn't fall into the timed rounds.
  shell("sync");

  const pid_t pid = b.agent->pid();
  // Has to be read before the first archive request, as it is the base that the printed growth is
  // taken from.
  const long idleKB = statusKB(pid, "VmRSS");
  std::vector<double> agentMs, tarMs;
  long peakKB = 0;
  size_t zipBytes = 0;
  for (int round = 0; round < 3; ++round) {
    // Without the reset, VmHWM would still hold the highest value since the agent started. bsdtar
    // runs as a process of its own and doesn't count towards this pid.
    resetPeak(pid);
    auto t0 = Clock::now();
    Reply r = send(b, "GET", "/ui/api/session-files?session_key=" + queryEscape(key) + "&action=archive&path=data" + wsQuery);
    agentMs.push_back(msSince(t0));
    if (r.status != 200) die(kProgram, "archive " + std::to_string(r.status));
    zipBytes = r.bytes;
    peakKB = std::max(peakKB, statusKB(pid, "VmHWM"));
    const std::string out = b.dir + "/bsdtar.zip";
    t0 = Clock::now();
    // With -a bsdtar picks the format from the name of the output, so the .zip ending is what
    // makes it write a ZIP.
    if (shell("cd '" + ws + "' && bsdtar -a -cf '" + out + "' data") != 0) die(kProgram, "bsdtar");
    tarMs.push_back(msSince(t0));
    fs::remove(out);
  }
  std::printf("zip of 200 MB, 2,000 files: agent %.0f ms (%.1f MB), bsdtar -a %.0f ms: ratio %.2f\n", median(agentMs),
              zipBytes / 1e6, median(tarMs), median(agentMs) / median(tarMs));
  std::printf("agent resident: idle %.1f MiB, peak while archiving %.1f MiB (+%.1f MiB)\n", idleKB / 1024.0,
              peakKB / 1024.0, (peakKB - idleKB) / 1024.0);
  fs::remove_all(ws + "/data");

  // 32 MiB upload against dd of the same bytes, flushed, to the same folder.
  std::string part;
  http::appendFormFile(part, "bench-boundary", "file", "up.bin", std::string(32 << 20, 'u'));
  // The closing delimiter is added by hand after the one file part, and its boundary has to match
  // the one in the Content-Type sent below.
  part += "--bench-boundary--\r\n";
  std::vector<double> upMs, ddMs;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    Reply r = send(b, "POST", "/ui/api/session-files?session_key=" + queryEscape(key) + wsQuery, part,
                   "multipart/form-data; boundary=bench-boundary");
    upMs.push_back(msSince(t0));
    if (r.status != 201) die(kProgram, "upload " + std::to_string(r.status));
    // The file is removed outside the timed part, so each round creates it anew instead of meeting
    // the last one.
    fs::remove(ws + "/up.bin");
    t0 = Clock::now();
    // 32 blocks of 1 MiB are 33,554,432 bytes, the same as 32 << 20 in the upload. conv=fsync
    // flushes once, before dd exits, so the flush is inside the time.
    if (shell("dd if=/dev/zero of='" + ws + "/dd.bin' bs=1M count=32 conv=fsync status=none") != 0) die(kProgram, "dd");
    ddMs.push_back(msSince(t0));
    fs::remove(ws + "/dd.bin");
  }
  std::printf("32 MiB upload: agent %.1f ms, dd conv=fsync %.1f ms: ratio %.2f\n", median(upMs), median(ddMs),
              median(upMs) / median(ddMs));

  // The activity snapshot of 5,000 files in 50 folders.
  for (int i = 0; i < 5000; ++i) {
    fs::create_directories(ws + "/act/d" + std::to_string(i / 100));
    std::ofstream(ws + "/act/d" + std::to_string(i / 100) + "/f" + std::to_string(i)) << "x";
  }
  std::vector<double> actMs;
  for (int round = 0; round < 41; ++round) {
    auto t0 = Clock::now();
    Reply r = send(b, "GET", "/ui/api/session-files?session_key=" + queryEscape(key) + "&action=activity");
    // Round 0 is sent but not counted, as a warm-up, which leaves 40 samples for the median.
    if (round > 0) actMs.push_back(msSince(t0));
    if (r.status != 200) die(kProgram, "activity");
  }
  std::printf("activity of 5,000 files (request and answer): median %.2f ms\n", median(actMs));
  // The agent goes first, so that its folder isn't deleted while it may still be using it.
  b.agent.reset();
  fs::remove_all(b.dir);
  return 0;
}
