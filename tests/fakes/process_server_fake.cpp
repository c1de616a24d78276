// Starting and driving the Node fake of a project-process job server.
#include "fakes/process_server_fake.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/process.hpp"

namespace kelto::testing {

// Runs a Node server as a child process and drives it over HTTP. start() spawns it and waits for
// one JSON line on its stdout, which gives the service URL, the control URL and the key
// fingerprint. The test's calls then go through control() to the control URL, and the destructor
// stops the child.
struct ProcessServerFake::Impl {
  std::optional<Process> proc;
};

Result<std::unique_ptr<ProcessServerFake>> ProcessServerFake::start(Options options) {
  const std::string dir = processServerDir();
  // One package stands for the whole install, so a missing one gives a message naming the remedy
  // before Node is started.
  if (::access((dir + "/node_modules/tweetnacl").c_str(), R_OK) != 0) {
    return failf("{}/node_modules missing (the process_server.npm_ci test installs it)", dir);
  }
  ProcessOptions o;
  o.argv = {"node", "server.mjs"};
  if (options.tls) o.argv.push_back("--tls");
  // certFile alone decides; keyFile is passed along as it is, so the two must be set together.
  if (!options.certFile.empty()) o.argv.insert(o.argv.end(), {"--cert", options.certFile, "--key", options.keyFile});
  o.dir = dir;
  o.stdoutMode = StdioMode::kPipe;
  o.stderrMode = StdioMode::kInherit;
  std::unique_ptr<ProcessServerFake> fake(new ProcessServerFake());
  fake->impl_ = std::make_unique<Impl>();
  // From here the fake owns the child, so each failed return below also stops it through the
  // destructor.
  fake->impl_->proc = TRY(Process::spawn(o));
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(60));
  // Waits at most 60 seconds, for a line of up to 65536 bytes.
  auto line = fake->impl_->proc->readLine(ctx, Stream::kStdout, 1 << 16);
  cancel();
  if (!line || !*line) return fail("the process server fake printed nothing");
  auto ready = parseJSON(**line);
  if (!ready || ready->value("event", "") != "listening") return failf("process server fake: {}", **line);
  fake->url_ = ready->value("url", "");
  fake->control_ = ready->value("control", "");
  fake->fingerprint_ = ready->value("fingerprint", "");
  return fake;
}

ProcessServerFake::~ProcessServerFake() {
  // proc is empty when the spawn failed.
  if (impl_ && impl_->proc) (void)impl_->proc->stop(std::chrono::seconds(5));
}

nlohmann::json ProcessServerFake::control(const std::string& method, const std::string& path,
                                          const nlohmann::json& body) {
  http::ClientRequest req;
  req.method = method;
  req.url = control_ + path;
  if (method == "POST") {
    req.headers.add("Content-Type", "application/json");
    req.body = dumpJSON(body);
  }
  // The control port is on loopback, so proxy settings must not divert the call.
  req.options.noProxy = true;
  req.options.timeout = std::chrono::seconds(30);
  auto r = http::fetch(Context::background(), std::move(req), 64u << 20, http::newCurlTransport());
  // EXPECT marks the test failed but lets it run on, so callers may then get a null value. ASSERT
  // would not compile in a function that returns one.
  EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : r.error().text());
  if (!r) return nullptr;
  auto j = parseJSON(r->body);
  return j ? *j : nlohmann::json();
}

void ProcessServerFake::holdBundle(const nlohmann::json& bundle) { control("POST", "/bundle", {{"bundle", bundle}}); }
void ProcessServerFake::switches(const nlohmann::json& values) { control("POST", "/switches", values); }
void ProcessServerFake::queueJobs(const nlohmann::json& jobs) { control("POST", "/jobs", {{"jobs", jobs}}); }
void ProcessServerFake::clearJobs() { control("POST", "/jobs/clear", nlohmann::json::object()); }
void ProcessServerFake::reset() { control("POST", "/reset", nlohmann::json::object()); }
nlohmann::json ProcessServerFake::state() { return control("GET", "/state", nullptr); }

}  // namespace kelto::testing
