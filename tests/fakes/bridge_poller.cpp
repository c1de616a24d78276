// The fake desktop app on the browser bridge.
#include "fakes/bridge_poller.hpp"

#include "base/http_client.hpp"

namespace kelto::testing::bridge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// 16u << 20 is 16,777,216 bytes, the size limit handed to the poll, service and post fetches; the
// sign-in passes 1 << 20 instead.
constexpr size_t kLimit = 16u << 20;
constexpr const char* kReply = "/ui/api/browser-bridge/reply";

// Takes the reply by value, so handle() can send one answer under several ids without changing it.
// An id already in the reply is overwritten.
json withID(json reply, const std::string& id) {
  reply["id"] = id;
  return reply;
}

}  // namespace

std::string webUISignIn(const std::string& agentURL, const std::string& user, const std::string& password) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = agentURL + "/ui/api/login";
  req.headers.add("Content-Type", "application/json");
  req.body = json{{"user", user}, {"password", password}}.dump();
  req.options.noProxy = true;
  req.options.timeout = 30s;
  auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
  if (!r) return {};
  const std::string set = r->headers.get("Set-Cookie");
  // The result rests on the cookie alone: a response whose Set-Cookie does not begin with "zkui="
  // gives an empty string, whatever its status.
  if (!set.starts_with("zkui=")) return {};
  // "zkui=" is 5 characters. For "zkui=abc; Path=/" the semicolon is at 8, so 3 characters from 5
  // give "abc". With no semicolon the count is huge and substr stops at the end of the string.
  return set.substr(5, set.find(';') - 5);
}

// The thread starts inside the initializer list and run() uses the other members at once, so
// thread_ must stay the last member declared in the class.
FakeBridgePoller::FakeBridgePoller(PollerOptions options)
    : opts_(std::move(options)), life_(withCancel(Context::background())), thread_([this] { run(); }) {}

FakeBridgePoller::~FakeBridgePoller() { stop(); }

// Cancelling comes first: it ends the fetch or sleep that run() is in, and the join would
// otherwise wait for it. A second call, such as the destructor's after an explicit stop, finds
// nothing to join. Must not be called from the polling thread itself.
void FakeBridgePoller::stop() {
  life_.cancel();
  if (thread_.joinable()) thread_.join();
}

std::vector<json> FakeBridgePoller::jobs() const {
  std::lock_guard lk(mu_);
  return jobs_;
}

std::vector<Posted> FakeBridgePoller::posted() const {
  std::lock_guard lk(mu_);
  return posted_;
}

// Counts jobs since construction, not since the call, so it returns at once when n have already
// arrived. A job is counted before it is handled, so true does not mean that its reply has been
// posted.
bool FakeBridgePoller::waitJobs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return jobs_.size() >= n; });
}

void FakeBridgePoller::run() {
  while (!life_.ctx.done()) {
    http::ClientRequest poll;
    poll.url = opts_.agentURL + "/ui/api/browser-bridge/poll";
    poll.headers.add("Cookie", "zkui=" + opts_.cookie);
    poll.headers.add("X-Kelto-Bridge-Client", opts_.client);
    if (opts_.ackHeader) poll.headers.add("X-Kelto-Bridge-Ack", "1");
    poll.options.noProxy = true;
    poll.options.timeout = 35s;  // longer than the agent's 25-second hold, as the app's own
    auto got = http::fetch(life_.ctx, std::move(poll), kLimit);
    if (!got || got->status != 200) {
      // An idle poll (204) goes straight on; a refusal is not hammered.
      if (!got || got->status != 204) (void)sleepFor(life_.ctx, 200ms);
      continue;
    }
    const json job = json::parse(got->body, nullptr, false);
    {
      // The lock covers only the append. It must be released before handle(), because post() takes
      // the same non-recursive mutex.
      std::lock_guard lk(mu_);
      jobs_.push_back(job);
    }
    changed_.notify_all();
    handle(job);
  }
}

// Runs on the polling thread, so the next poll starts only after the acknowledgement, the service
// call and the replies are finished. That also lets previousID_ go without a lock.
void FakeBridgePoller::handle(const json& job) {
  const std::string id = job.value("id", "");
  if (opts_.acks) post("ack", "/ui/api/browser-bridge/ack", {{"id", id}}, opts_.client);
  if (opts_.staleReply && !previousID_.empty()) {
    post("stale reply", kReply, withID({{"status", 200}, {"body", json::object()}}, previousID_), opts_.client);
  }
  // Set after the stale reply and before the early return: with jobs "a" then "b", the stale reply
  // during "b" carries "a", even when replies are off. The first job has no predecessor and sends
  // none.
  previousID_ = id;
  if (!opts_.replies) return;
  const json answer = runOnService(job);
  // The service runs the job once and both replies carry that answer. With the default client the
  // foreign one goes out as "mac-1-other", ahead of the real one.
  if (opts_.foreignReply) post("foreign reply", kReply, withID(answer, id), opts_.client + "-other");
  post("reply", kReply, withID(answer, id), opts_.client);
}

json FakeBridgePoller::runOnService(const json& job) const {
  http::ClientRequest cmd;
  cmd.method = job.value("method", "GET");
  cmd.url = opts_.serviceURL + job.value("path", "");
  if (job.contains("body") && !job["body"].is_null()) {
    cmd.body = job["body"].dump();
    cmd.headers.add("Content-Type", "application/json");
  }
  if (job.contains("headers") && job["headers"].is_object()) {
    for (const auto& [k, v] : job["headers"].items()) cmd.headers.add(k, v.is_string() ? v.get<std::string>() : v.dump());
  }
  cmd.options.noProxy = true;
  cmd.options.timeout = 30s;
  auto got = http::fetch(life_.ctx, std::move(cmd), kLimit);
  // A service that cannot be reached still yields an answer, a 502 with the error text, so the
  // agent gets a reply to its job.
  if (!got) return {{"status", 502}, {"body", {{"error", got.error().text()}}}};
  json body = json::parse(got->body, nullptr, false);
  // A body that is not JSON is passed on as a JSON string: plain Hello becomes "Hello", while 12
  // stays a number.
  if (body.is_discarded()) body = got->body;
  return {{"status", got->status}, {"body", body}};
}

Posted FakeBridgePoller::post(const std::string& route, const std::string& path, const json& body,
                              const std::string& client) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = opts_.agentURL + path;
  req.headers.add("Cookie", "zkui=" + opts_.cookie);
  req.headers.add("Content-Type", "application/json");
  req.headers.add("Origin", opts_.agentURL);
  req.headers.add("X-Kelto-Bridge-Client", client);
  req.body = body.dump();
  req.options.noProxy = true;
  req.options.timeout = 30s;
  // These values remain when the fetch fails, so a status of 0 in posted() means that no HTTP
  // answer came. The attempt is recorded either way.
  Posted p{.route = route, .status = 0, .answer = nullptr};
  if (auto got = http::fetch(life_.ctx, std::move(req), kLimit)) {
    p.status = got->status;
    p.answer = json::parse(got->body, nullptr, false);
  }
  {
    std::lock_guard lk(mu_);
    posted_.push_back(p);
  }
  changed_.notify_all();
  return p;
}

}  // namespace kelto::testing::bridge
