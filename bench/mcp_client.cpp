// The MCP client: a tools/call echo through executeMCPToolCtx to the fixture server over stdio and
// streamable HTTP, beside the SDK's own client calling the same server in the same run; a
// reconcile of an unchanged list of 20 servers; flattening 16 images of 1 MiB beside a bare
// base64 decode and file write.
//
//   mcp_client <mcp fixture folder> [calls] [scratch folder]
// The folder is the build's copy of tests/fakes/mcp with its packages (<build>/tests/mcp-fixture,
// made by the mcp_fixture.npm_ci test).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "mcp/mcp_client_supervisor.hpp"
#include "mcp/mcp_content.hpp"
#include "mcp/mcp_services.hpp"
#include "projects/project_store.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) { bench::die("mcp_client", what); }

// Takes two shared locks in a fixed order, first the registry's and then the entry's own mutex,
// and holds the first while reading the entry so that it can't leave the map meanwhile. A name
// that isn't registered counts as not healthy.
bool healthy(const std::string& name) {
  std::shared_lock lk(mcpRegistryLock());
  auto it = mcpRegistry().find(name);
  if (it == mcpRegistry().end()) return false;
  std::shared_lock rl(it->second->mu);
  return it->second->healthy;
}

// Polls up to 600 times at 100 ms, so about a minute, twice the 30 s timeout the servers here are
// given. The check after the loop reads the state again, which lets a connection made during the
// last sleep still count.
void waitHealthy(const std::string& name) {
  for (int i = 0; i < 600 && !healthy(name); ++i) std::this_thread::sleep_for(100ms);
  if (!healthy(name)) die(name + " did not connect");
}

// Median time of one echo in microseconds. The 20 calls before the timing are unchecked warm-up;
// each timed call must return exactly "hi", so a fast failure can't pass for a fast answer. Tool
// names join server and tool: server "fx" gives mcp_fx_echo.
double ours(const std::string& tool, int calls) {
  for (int i = 0; i < 20; ++i) (void)executeMCPToolCtx(Context::background(), tool, R"({"text":"hi"})");
  return bench::medianUs(calls, [&] {
    auto r = executeMCPToolCtx(Context::background(), tool, R"({"text":"hi"})");
    if (!r || *r != "hi") die("echo failed");
  });
}

// The figure is the number the child process prints, not the child's run time seen from here. Its
// stdout must start with a number, since std::stod throws on anything else.
double sdk(const std::vector<std::string>& args) {
  CommandOptions o;
  o.process.argv = args;
  auto r = runCommand(Context::background(), o);
  if (!r || !r->status.success()) die("the SDK client failed: " + (r ? r->stderrText : r.error().text()));
  return std::stod(std::string(trimSpace(r->stdoutText)));
}

int run(int argc, char** argv) {
  if (argc < 2) die("usage: mcp_client <fixture folder> [calls] [scratch folder]");
  setLogDiscard(true);
  const std::string fixture = argv[1];
  const int calls = argc > 2 ? std::stoi(argv[2]) : 2000;
  // The process id keeps the folders of parallel runs apart.
  const std::string scratch = (argc > 3 ? std::string(argv[3]) : "/tmp") + "/mcp-bench-" + std::to_string(::getpid());
  if (!makeDirs(scratch, 0700)) die("scratch folder");
  Config cfg;
  cfg.workspaceDir = scratch + "/ws";
  publishConfig(cfg);
  setProjectHooks({.runningMCPServers = runningMCPServerNames, .cancelProjectFollowupSuggestions = {},
                   .kbProjectDeleteError = {}});

  // stdio
  applyMCPServers({{.name = "fx", .transport = "stdio", .command = "node", .args = {fixture + "/server.mjs"},
                    .timeoutSeconds = 30, .enabled = true}},
                  false);
  waitHealthy("fx");
  const double stdioOurs = ours("mcp_fx_echo", calls);
  const double stdioSDK = sdk({"node", fixture + "/bench_client.mjs", "stdio", std::to_string(calls)});

  // streamable HTTP
  ProcessOptions po;
  po.argv = {"node", fixture + "/server.mjs", "--http", "0"};
  // Piped because the port is learned from the server's first line of output.
  po.stdoutMode = StdioMode::kPipe;
  auto server = Process::spawn(po);
  if (!server) die(server.error().text());
  auto line = server->readLine(withTimeout(Context::background(), 30s).ctx, Stream::kStdout, 256);
  if (!line || !*line) die("the HTTP fixture did not start");
  const std::string url = "http://127.0.0.1:" + (*line)->substr(10) + "/mcp";
  applyMCPServers({{.name = "web", .transport = "http", .url = url, .timeoutSeconds = 30, .enabled = true}}, false);
  waitHealthy("web");
  const double httpOurs = ours("mcp_web_echo", calls);
  const double httpSDK = sdk({"node", fixture + "/bench_client.mjs", "http", url, std::to_string(calls)});
  // The clients stop before the server they talk to. The argument is a point in time, not a
  // duration.
  stopMCPServers(std::chrono::steady_clock::now() + 10s);
  (void)server->stop(2s);

  // An unchanged list of 20 servers (never connected, so only the reconcile is timed).
  std::vector<MCPServerConfig> twenty;
  for (int i = 0; i < 20; ++i) {
    twenty.push_back({.name = "s" + std::to_string(i), .transport = "none", .command = "x", .args = {"a", "b"},
                      .headers = {{"Authorization", "Bearer t"}}, .env = {{"K", "V"}}, .toolsExclude = {"y"},
                      .timeoutSeconds = 60, .enabled = true});
  }
  // Applied once outside the timing, so that the timed calls meet a list already in place.
  applyMCPServers(twenty, false);
  const double reconcile = bench::medianUs(20000, [&] { applyMCPServers(twenty, false); });
  stopMCPServers(std::chrono::steady_clock::now() + 10s);

  // 16 images of 1 MiB in one result.
  MCPCallResult images;
  std::vector<std::string> encoded;
  for (int i = 0; i < 16; ++i) {
    // The 8 signature bytes plus filler make exactly 1 MiB, and the filler letter runs from 'a' to
    // 'p', so no two images are equal.
    std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string((1 << 20) - 8, static_cast<char>('a' + i));
    encoded.push_back(base64Encode(bytes));
    images.content.push_back({{"type", "image"}, {"data", encoded.back()}, {"mimeType", "image/png"}});
  }
  const double mib = 16.0;
  const double flattenUs = bench::medianUs(9, [&] {
    if (flattenMCPContent(images, true).find("saved to") == std::string::npos) die("flatten");
  });
  // Counts on across the runs, because mode "wx" refuses a file that exists: the first run writes
  // bare-0 to bare-15, the second starts at bare-16.
  int n = 0;
  const double bareUs = bench::medianUs(9, [&] {
    for (const std::string& e : encoded) {
      auto bytes = base64Decode(e);
      if (!bytes) die("bare decode");
      std::FILE* f = std::fopen((scratch + "/bare-" + std::to_string(n++)).c_str(), "wx");
      // fclose is checked too, as buffered bytes may only fail to reach the file there.
      if (f == nullptr || std::fwrite(bytes->data(), 1, bytes->size(), f) != bytes->size() || std::fclose(f) != 0) {
        die("bare write");
      }
    }
  });

  // A ratio above 1 means the SDK's client was faster.
  std::printf("tools/call echo, stdio: ours %.1f us, SDK client %.1f us (%.2fx)\n", stdioOurs, stdioSDK,
              stdioOurs / stdioSDK);
  std::printf("tools/call echo, streamable HTTP: ours %.1f us, SDK client %.1f us (%.2fx)\n", httpOurs, httpSDK,
              httpOurs / httpSDK);
  std::printf("applyMCPServers, unchanged 20: %.2f us\n", reconcile);
  // Counts decoded bytes: 16 MiB is 16.78 MB, so a median of 20000 us prints as 839 MB/s.
  std::printf("flatten 16 x 1 MiB images: %.0f MB/s; bare decode and write %.0f MB/s\n",
              mib * 1.048576 / (flattenUs / 1e6), mib * 1.048576 / (bareUs / 1e6));
  std::filesystem::remove_all(scratch);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
