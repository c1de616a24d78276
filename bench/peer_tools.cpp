// send_message to a fake peer beside a bare libcurl POST of the same body and stream, and
// bucket_upload of 8 MiB given as Base64 beside libcurl posting the same file as a form (what
// `curl -F file=@f` does): time per call and the peak memory each adds. The fake runs in a
// child process, so the peaks are the caller's alone; each measurement runs in a fresh child.
//
//   peer_tools_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <utility>
#include <string>

#include <curl/curl.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "fakes/agent_services_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "tools/manager_tools.hpp"
#include "tools/peer_tools.hpp"

namespace {

using kelto::bench::die;

// Write callback for libcurl. The body is dropped but counted, so a caller can tell an empty
// answer from a real one. It must return size * n: libcurl takes a different count as a failed
// write and aborts the transfer.
size_t discard(char*, size_t size, size_t n, void* total) {
  *static_cast<size_t*>(total) += size * n;
  return size * n;
}

// ru_maxrss is a high-water mark, in kilobytes on Linux, and it never falls. Subtracting an
// earlier reading therefore gives only the growth beyond what the process had already reached.
// RUSAGE_SELF leaves out child processes.
long peakKB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The fake peer and manager in a child of their own until the pipe closes; returns its port.
int startFake(const char* program, pid_t& child) {
  // Two one-way pipes: ports carries the port number from child to parent, hold carries no data
  // and only ties the child's life to the parent's.
  int ports[2], hold[2];
  if (pipe(ports) != 0 || pipe(hold) != 0) die(program, "pipe");
  child = fork();
  if (child == 0) {
    close(ports[0]);
    close(hold[1]);
    // Created after the fork, so the server and its memory belong to the child and stay out of the
    // caller's figures.
    auto made = kelto::testing::FakeModelServer::create({.keepRequests = false});
    if (!made) _exit(1);
    auto& fake = **made;
    namespace services = kelto::testing::services;
    // The stream holds a delta and then a done event. The send_message round accepts only "all
    // done", the text of the last event, so changing it here means changing that check too.
    fake.route("POST", std::string(services::kPeerChatPath),
               {services::peerStream({services::eventLine("delta", "working"), services::eventLine("done", "all done")})});
    fake.route("POST", std::string(services::kBucketPath), {kelto::testing::jsonAnswer(201, {{"url", "https://b/x"}})});
    const int port = fake.port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    char c;
    // Nothing is ever written to hold, so this blocks until the last write end is closed, then
    // read returns 0 and the child leaves. That covers a parent that ends early; on a normal run
    // main stops the fake with SIGTERM.
    while (read(hold[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  // Without closing its own write end the parent would wait forever if the child exited before
  // sending a port. With it closed, read returns 0 and the size check reports the failure.
  close(ports[1]);
  close(hold[0]);
  int port = 0;
  if (read(ports[0], &port, sizeof port) != sizeof port) die(program, "fake did not start");
  return port;
}

// Runs measure in a child and returns the two numbers it reports.
std::pair<double, double> inChild(const char* program, const std::function<std::pair<double, double>()>& measure) {
  int out[2];
  if (pipe(out) != 0) die(program, "pipe");
  // The child works on a copy of the process, so a config published or libcurl state set up inside
  // measure never reaches the parent or the next measurement.
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    auto r = measure();
    if (write(out[1], &r, sizeof r) != sizeof r) _exit(1);
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, and it
    // leaves the destructors of main's objects, such as the temporary folder, to the parent.
    _exit(0);
  }
  // Needed for the read below to see end of file when the child ends without reporting; the short
  // read then becomes "measurement failed".
  close(out[1]);
  std::pair<double, double> r{};
  if (read(out[0], &r, sizeof r) != sizeof r) die(program, "measurement failed");
  int status = 0;
  waitpid(pid, &status, 0);
  return r;
}

}  // namespace

int main(int, char** argv) {
  pid_t fakePid = 0;
  const int port = startFake(argv[0], fakePid);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // send_message: the tool against a bare POST reading the same stream.
  const auto [bareUs, toolUs] = inChild(argv[0], [&] {
    kelto::Config cfg = *kelto::config();
    // The name must match the "peer" argument passed to executeSendMessage, and the token is the
    // one the bare request sends as its bearer header.
    cfg.allowedPeers = {{.name = "Builder", .host = "127.0.0.1", .port = port, .token = "pt", .canMessage = true}};
    kelto::publishConfig(cfg);
    constexpr int kRounds = 1000;
    const std::string body = R"({"message":"hi"})";
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Authorization: Bearer pt");
    size_t got = 0;
    const std::string url = base + "/chat";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // Makes the request a POST. libcurl keeps the pointer instead of copying the text, so body has
    // to outlive every perform; the header list is held the same way.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got);
    // "*" turns proxies off for every host, so a proxy set in the environment cannot reroute the
    // loopback requests and distort the times.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    const double bare = kelto::bench::medianUs(kRounds, [&] {
      // Reset on each round, so that the zero check speaks of this answer and not of an earlier
      // one. The reused handle lets libcurl keep its connection between rounds.
      got = 0;
      if (curl_easy_perform(easy) != CURLE_OK || got == 0) die(argv[0], "bare POST failed");
    });
    const double tool = kelto::bench::medianUs(kRounds, [&] {
      auto r = kelto::executeSendMessage(R"({"peer":"Builder","message":"hi"})");
      if (!r || *r != "all done") die(argv[0], r ? *r : r.error().text());
    });
    return std::make_pair(bare, tool);
  });

  // bucket_upload: 8 MiB of random bytes, as Base64 in lines of 76 for the tool.
  constexpr size_t kFileBytes = 8u << 20;
  kelto::testing::TempDir dir;
  const std::string file = dir.file("upload.bin");
  {
    std::string bytes(kFileBytes, '\0');
    // The bytes follow from the index alone, so each run uploads the same content: indexes 0, 1
    // and 2 give 0, 187 and 119.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    kelto::testing::writeTestFile(file, bytes);
  }
  constexpr int kUploads = 9;
  const auto [curlMs, curlPeakKB] = inChild(argv[0], [&] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    size_t got = 0;
    const std::string url = base + "/api/agent/bucket";
    // Read after the handle exists, so libcurl's own setup is not counted as part of the upload.
    const long before = peakKB();
    const double ms = kelto::bench::medianUs(kUploads, [&] {
      curl_mime* mime = curl_mime_init(easy);
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, "filename");
      curl_mime_data(part, "upload.bin", CURL_ZERO_TERMINATED);
      part = curl_mime_addpart(mime);
      curl_mime_name(part, "visibility");
      curl_mime_data(part, "private", CURL_ZERO_TERMINATED);
      part = curl_mime_addpart(mime);
      curl_mime_name(part, "file");
      // libcurl reads the file piece by piece during the transfer, so this side never holds the 8
      // MiB as a whole.
      curl_mime_filedata(part, file.c_str());
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got);
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
      if (curl_easy_perform(easy) != CURLE_OK) die(argv[0], "curl form post failed");
      // The handle refers to the form while it performs, so the form can be freed only afterwards;
      // freeing it each round keeps forms from piling up in the peak.
      curl_mime_free(mime);
    }) / 1000;
    return std::make_pair(ms, static_cast<double>(peakKB() - before));
  });
  const auto [toolMs, toolPeakKB] = inChild(argv[0], [&] {
    kelto::Config cfg = *kelto::config();
    cfg.managerHost = base;
    cfg.gatewayToken = "gt";
    kelto::publishConfig(cfg);
    std::string encoded;
    {
      const std::string b64 = kelto::base64Encode(*kelto::readFile(file));
      // append stops at the end of b64, so the last line may be short: 8,388,608 bytes encode to
      // 11,184,812 characters, which makes 147,168 full lines and one of 44.
      for (size_t i = 0; i < b64.size(); i += 76) encoded.append(b64, i, 76).append("\n");
    }
    // Built once, before the clock starts: encoding and JSON writing are not timed, while whatever
    // the tool does with this text is.
    const std::string input = kelto::dumpJSON(
        nlohmann::json{{"filename", "upload.bin"}, {"content", encoded}, {"content_base64", true}});
    encoded = std::string();
    const long before = peakKB();
    const double ms = kelto::bench::medianUs(kUploads, [&] {
      auto r = kelto::executeBucketUpload(input);
      if (!r) die(argv[0], r.error().text());
    }) / 1000;
    return std::make_pair(ms, static_cast<double>(peakKB() - before));
  });

  // This process still holds the write end of the hold pipe, so the fake would not leave by
  // itself; waiting before the signal would hang.
  kill(fakePid, SIGTERM);
  waitpid(fakePid, nullptr, 0);

  std::printf("send_message, median of 1000:\n");
  std::printf("  bare libcurl POST:   %7.1f us\n", bareUs);
  std::printf("  send_message:        %7.1f us\n", toolUs);
  std::printf("  added:               %7.1f us (aim: under 2000 us)\n", toolUs - bareUs);
  std::printf("bucket_upload of 8 MiB, median of %d:\n", kUploads);
  std::printf("  libcurl form (-F):   %7.1f ms, peak +%.1f MiB\n", curlMs, curlPeakKB / 1024);
  // Peaks are in KB: 8192 KB prints as +8.0 MiB and 1.00x the file.
  std::printf("  bucket_upload:       %7.1f ms, peak +%.1f MiB (%.2fx the file)\n", toolMs, toolPeakKB / 1024,
              toolPeakKB * 1024 / static_cast<double>(kFileBytes));
  std::printf("  time ratio:          %7.2fx (aim: within 1.5x)\n", toolMs / curlMs);
  return 0;
}
