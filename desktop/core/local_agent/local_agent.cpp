// Everything runs on the main loop; delayed work and answers hold the agent weakly and do
// nothing once it is gone.
#include "desktop/core/local_agent/local_agent.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "desktop/core/agent_session.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/places.hpp"

namespace keltomac {
namespace {

// Installs the bundled agent, runs it as a child and signs in to its web interface. A start
// launches the binary and polls its version address until it answers; when the child exits by
// itself, a delayed start follows until too many crashes have added up. Each launch has a number,
// so a late exit report is not taken for the present child's. State changes take effect at once
// but are announced from a later turn of the main loop. Port, address and credentials come from
// config.json, read again whenever they are needed.
constexpr int kMaxRestarts = 5;
constexpr size_t kLoggedBodyBytes = 120;

void log(std::string_view text) { logLine("[local-agent] " + std::string(text)); }

// Zero, negative and sub-millisecond waits all become 1.
int ms(std::chrono::milliseconds d) { return static_cast<int>(std::max<long long>(d.count(), 1)); }

// The first bytes of a body as UTF-8, a sequence cut at the end shown as a replacement.
std::string bodyStart(std::string_view body) {
  std::string head(body.substr(0, kLoggedBodyBytes));
  char* valid = g_utf8_make_valid(head.data(), static_cast<gssize>(head.size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

// Names only, so cookie values stay out of the log; the set sorts them and folds repeats, so two
// Set-Cookie headers show as one.
std::string headerNames(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::set<std::string> names;
  for (const auto& h : headers) names.insert(h.first);
  std::string out = "[";
  for (const auto& n : names) {
    if (out.size() > 1) out += ", ";
    out += "\"" + n + "\"";
  }
  return out + "]";
}

// Carries a callback through GLib's untyped pointer. The source's destroy notify frees it, so it
// is released whether or not the callback found the agent alive.
struct Delayed {
  std::weak_ptr<LocalAgent> agent;
  std::function<void(LocalAgent&)> fn;
};

}  // namespace

LocalAgent::Places LocalAgent::Places::current() {
  return {keltomac::agentDir(), keltomac::workspaceDir(), agentLogPath(), bundledBinaryPath()};
}

std::optional<std::string> LocalAgent::Places::bundledBinaryURL() const {
  struct stat st{};
  // The regular-file test is needed beside X_OK, since a searchable directory passes X_OK as well.
  if (bundledBinaryCandidate.empty() || ::stat(bundledBinaryCandidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(bundledBinaryCandidate.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return bundledBinaryCandidate;
}

std::shared_ptr<LocalAgent> LocalAgent::create(Options options) {
  if (!options.runner) options.runner = subprocessRunner();
  // The constructor is private, so make_shared cannot be used; shared ownership is required
  // because weak_from_this backs all the delayed work.
  return std::shared_ptr<LocalAgent>(new LocalAgent(std::move(options)));
}

LocalAgent& LocalAgent::shared() {
  // Never destroyed: its child and delayed work live as long as the app.
  static std::shared_ptr<LocalAgent>* agent = [] {
    auto* made = new std::shared_ptr<LocalAgent>(create({Places::current(), Timing{}, nullptr, nullptr, nullptr}));
    // The probe calls shared() itself, so it may run only after this initializer has returned;
    // entering it again while the static is being made is undefined.
    setLocalAgentProbe([] { return LocalAgentFacts{shared().isInstalled(), shared().apiBase()}; });
    return made;
  }();
  return **agent;
}

LocalAgent::LocalAgent(Options options)
    : places_(std::move(options.places)),
      timing_(options.timing),
      runner_(std::move(options.runner)),
      cookies_(std::move(options.cookies)),
      terminal_(std::move(options.terminal)) {
  // Assigned directly, not through setState: weak_from_this is still empty during construction,
  // and nobody can have set onState yet.
  state_ = isInstalled() ? State{State::Kind::kStopped, ""} : State{State::Kind::kNotInstalled, ""};
}

LocalAgent::~LocalAgent() {
  // Only a test's instance ever goes: its child must not outlive it.
  if (process_ && process_->running()) {
    process_->signal(SIGKILL);
    (void)process_->waitEnded(std::chrono::seconds(2));  // it cannot refuse a kill
  }
}

bool LocalAgent::isInstalled() const {
  struct stat st{};
  std::string bin = places_.binaryURL();
  // Both files are required. A first install writes config.json after the binary, so one that
  // broke off between them still counts as not installed.
  return ::stat(bin.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(bin.c_str(), X_OK) == 0 &&
         kelto::fileExists(places_.configURL());
}

nlohmann::json LocalAgent::config() const { return readConfig(places_.configURL()).object; }
int LocalAgent::port() const { return configPort(config()); }
std::string LocalAgent::apiBase() const { return configAPIBase(config()); }
bool LocalAgent::isCloudLinked() const { return configCloudLinked(config()); }
bool LocalAgent::isCloudEngine() const { return configCloudEngine(config()); }

AgentEntry LocalAgent::entry() const {
  auto alias = defaults().string("localAgentAlias");
  return {alias ? *alias : "Local agent (this Mac)", apiBase() + "/ui/", std::nullopt};
}

// Leaves the agent installed but stopped, even if it was running before; the caller starts it. The
// bundled copy is looked for first, so a build without one fails before the folders or the running
// child are touched.
kelto::Status LocalAgent::install(const Engine& engine) {
  auto bundled = places_.bundledBinaryURL();
  if (!bundled) {
    return kelto::fail("This build of the app has no agent binary inside it (build it with `make app`).");
  }
  // The agent folder holds its keys and sessions.
  TRY(kelto::makeDirs(places_.agentDir, 0700));
  TRY(kelto::makeDirs(places_.workspaceDir, 0755));
  if (processRunning()) stop();
  TRY(installExecutable(*bundled, places_.binaryURL()));

  // Read only after the child has been stopped, so that what it wrote to the file before ending is
  // merged too.
  auto read = readConfig(places_.configURL());
  if (read.unusable) {
    // It may hold every key and token of a hand edit that only lost a comma.
    auto aside = keepAside(places_.configURL());
    // Going on here would write the new config over the only copy of the unreadable one.
    if (!aside) return kelto::failWrap("keep unreadable config.json", aside.error());
    log("config.json could not be read; kept it as " + *aside);
  }
  // The port search tries 18669 to 18718 and falls back to 18669 when none of them is free.
  mergeInstall(read.object, {engine, places_.workspaceDir, [] { return freePort(kFirstAgentPort); },
                             [] { return randomPassword(); }});
  TRY(kelto::atomicWriteFile(places_.configURL(), configText(read.object), 0600));

  crashes_ = 0;
  setState({State::Kind::kStopped, ""});
  auto version = agentVersion(*bundled, timing_.versionLimit);
  log(fmt::format("installed {} into {} (port {}, engine {})", version.value_or("?"), places_.agentDir,
                  configPort(read.object), engine.provider));
  (void)installTerminalCommand();  // logged; the app's menu shows it on demand
  return {};
}

TerminalCommand::Report LocalAgent::installTerminalCommand() {
  if (!isInstalled()) return {};
  TerminalCommand tc = terminal_ ? terminal_() : TerminalCommand::current();
  // Replaces whatever program the factory chose, so the executable check in tc.install() looks at
  // this instance's binary.
  tc.agentProgram = places_.binaryURL();
  auto report = tc.install();
  for (const auto& c : report.changes) log("terminal command configured: " + c);
  for (const auto& p : report.problems) log("terminal command: " + p);
  return report;
}

void LocalAgent::upgradeIfNewer() {
  if (!isInstalled() || processRunning()) return;
  auto bundled = places_.bundledBinaryURL();
  if (!bundled) return;
  // Asking for a version runs the binary and blocks, up to 10 s each with the default timing, so
  // the cheap checks come first and the installed copy is asked only when the bundled one
  // answered.
  auto offered = agentVersion(*bundled, timing_.versionLimit);
  if (!offered) return;
  // One that reports no version is never replaced.
  auto installed = agentVersion(places_.binaryURL(), timing_.versionLimit);
  // Only a strictly newer copy goes in: 1.9 gives way to 1.10, since parts compare as numbers,
  // while 1.10 and 1.10.0 are equal and nothing is copied.
  if (!installed || !versionLess(*installed, *offered)) return;
  if (auto st = installExecutable(*bundled, places_.binaryURL()); !st) {
    log("upgrade failed: " + st.error().text());
    return;
  }
  log("upgraded agent " + *installed + " → " + *offered + " from the app bundle");
}

void LocalAgent::setState(State s) {
  // The message is part of the comparison, so a failure with a new text is announced although the
  // kind is the same.
  if (s == state_) return;
  state_ = s;
  // The notice carries its own copy of the state and runs from the main loop, so an onState
  // handler can call start or stop without re-entering the method that changed the state.
  auto* task = new Delayed{weak_from_this(), [s](LocalAgent& self) {
                             if (self.onState) self.onState(s);
                           }};
  // Notices share one priority, and GLib dispatches equal priorities in the order they were added,
  // so handlers see the states in sequence.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Delayed*>(data);
        if (auto self = t->agent.lock()) t->fn(*self);
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<Delayed*>(data); });
}

// There is no way to cancel the work, so fn has to check for itself whether it still applies, as
// start and waitUntilHealthy do on entry.
void LocalAgent::later(std::chrono::milliseconds delay, std::function<void(LocalAgent&)> fn) {
  auto* task = new Delayed{weak_from_this(), std::move(fn)};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms(delay)),
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Delayed*>(data);
        if (auto self = t->agent.lock()) t->fn(*self);
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<Delayed*>(data); });
}

bool LocalAgent::processRunning() const { return process_ && process_->running(); }
pid_t LocalAgent::pid() const { return process_ ? process_->pid() : -1; }

int LocalAgent::openLog() const {
  // A folder that cannot be made shows up as the open failing.
  (void)kelto::makeDirs(places_.logURL.substr(0, places_.logURL.rfind('/')), 0700);
  // O_APPEND keeps the output of earlier runs when the agent restarts; 0600 applies only when the
  // file is created.
  return ::open(places_.logURL.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void LocalAgent::start() {
  if (!isInstalled() || processRunning()) return;
  // Cleared before the launch, so that an exit of the new child counts as a crash.
  stopping_ = false;
  ChildSpec spec;
  spec.argv = {places_.binaryURL(), "--standalone"};
  spec.dir = places_.agentDir;
  spec.env = agentEnvironment(kelto::currentEnvironment(),
                              {places_.agentDir, static_cast<long>(::getpid()), Settings::computerName()});
  // Without a log the child writes to the app's own output.
  spec.outputFd = openLog();
  // The callback needs the number before the launch, but launch_ takes it only after success, so a
  // failed launch uses up no number. The exit report comes through the main loop, after process_
  // and launch_ below are set.
  uint64_t launch = launch_ + 1;
  std::weak_ptr<LocalAgent> weak = weak_from_this();
  auto child = runner_->launch(spec, [weak, launch](int status) {
    if (auto self = weak.lock()) self->exited(launch, status);
  });
  // The runner gave the child its own duplicates, so this copy is closed whether or not the launch
  // worked.
  if (spec.outputFd >= 0) ::close(spec.outputFd);
  // A launch that fails is not counted as a crash and schedules no retry.
  if (!child) {
    setState(State::failed(child.error().text()));
    return;
  }
  launch_ = launch;
  process_ = *child;
  setState({State::Kind::kStarting, ""});
  log(fmt::format("started pid {} on {}", process_->pid(), apiBase()));
  waitUntilHealthy(timing_.healthTries);
}

void LocalAgent::waitUntilHealthy(int tries) {
  if (state_.kind != State::Kind::kStarting) return;
  // With the default timing, 80 refused tries half a second apart last about 40 s; if each one
  // runs into its 2 s timeout, about 200 s.
  if (tries < 1) {
    setState(State::failed("the agent did not answer on " + apiBase() + " — see agent.log"));
    return;
  }
  AgentCall call;
  call.url = apiBase() + "/version";
  call.timeoutMs = ms(timing_.healthTimeout);
  std::weak_ptr<LocalAgent> weak = weak_from_this();
  (void)agentSend(call, [weak, tries](const AgentReply& reply, bool) {
    auto self = weak.lock();
    // The state is checked again because the child may have exited or been stopped while the
    // request was under way.
    if (!self || self->state_.kind != State::Kind::kStarting) return;
    if (reply.transportOK && reply.status == 200) {
      self->setState({State::Kind::kRunning, ""});
      // Only crashes before an agent becomes healthy add up; one that answered and crashes later
      // gets the full number of restarts again.
      self->crashes_ = 0;
      log("healthy on " + self->apiBase());
      // Called directly, while the running state is still waiting in the main loop, so onReady
      // comes before onState hears of it; state() already returns running.
      if (self->onReady) self->onReady();
      return;
    }
    self->later(self->timing_.healthRetry, [tries](LocalAgent& a) { a.waitUntilHealthy(tries - 1); });
  });
}

void LocalAgent::exited(uint64_t launch, int status) {
  // A child that stop already let go, or one a newer start replaced.
  if (!process_ || launch != launch_) return;
  // Let go before anything else, so that the delayed start finds no child in its way.
  process_.reset();
  if (stopping_) {
    setState({State::Kind::kStopped, ""});
    return;
  }
  ++crashes_;
  setState(State::failed(fmt::format("the agent exited with status {} — see agent.log", status)));
  log(fmt::format("exited with status {} — restart {}/{}", status, crashes_, kMaxRestarts));
  // Crashes 1 to 5 each schedule a start; the sixth makes 6 > 5 and leaves the agent failed until
  // someone starts it.
  if (crashes_ > kMaxRestarts) return;
  later(timing_.restartAfterCrash, [](LocalAgent& a) { a.start(); });
}

void LocalAgent::stop() {
  if (!processRunning()) {
    // The child may have ended with its exit not yet reported; dropping it here makes exited
    // ignore that report, so no restart follows.
    process_.reset();
    setState(isInstalled() ? State{State::Kind::kStopped, ""} : State{State::Kind::kNotInstalled, ""});
    return;
  }
  stopping_ = true;
  process_->signal(SIGTERM);
  if (!process_->waitEnded(timing_.stopGrace)) process_->signal(SIGKILL);
  // The exit report of this child arrives later and finds no process_, so a deliberate stop does
  // not count as a crash.
  process_.reset();
  setState({State::Kind::kStopped, ""});
  log("stopped");
}

void LocalAgent::restart() {
  stop();
  later(timing_.restartAfterStop, [](LocalAgent& a) { a.start(); });
}

void LocalAgent::login(std::function<void(bool)> completion) {
  // Kept in a local because the iterators found below point into it.
  auto cfg = config();
  std::string url = apiBase() + "/ui/api/login";
  auto user = cfg.find("webui_user");
  auto password = cfg.find("webui_password");
  auto parts = parseURL(url);
  if (!parts || parts->host.empty() || user == cfg.end() || !user->is_string() || password == cfg.end() ||
      !password->is_string()) {
    completion(false);
    return;
  }
  AgentCall call;
  call.method = "POST";
  call.url = url;
  call.timeoutMs = ms(timing_.loginTimeout);
  call.headers = {{"Content-Type", "application/json"}};
  call.body = kelto::dumpJSON(nlohmann::json{{"user", *user}, {"password", *password}});
  std::weak_ptr<LocalAgent> weak = weak_from_this();
  // When the agent is gone the completion still runs with false, so the caller is not left
  // waiting.
  auto sent = agentSend(call, [weak, completion](const AgentReply& reply, bool) {
    auto self = weak.lock();
    if (!self) {
      completion(false);
      return;
    }
    if (!reply.transportOK || reply.status != 200) {
      log(fmt::format("sign-in failed: HTTP {} {} {}", reply.transportOK ? reply.status : 0, reply.error,
                      bodyStart(reply.body)));
      completion(false);
      return;
    }
    // Builds the Cookie header value for api, such as "a=1; b=2"; path, expiry and the other
    // attributes do not belong in it.
    std::string pairs;
    for (const auto& c : reply.cookies) {
      if (!pairs.empty()) pairs += "; ";
      pairs += c.name + "=" + c.value;
    }
    self->sessionCookie_ = pairs;
    bool ok = !reply.cookies.empty();
    if (!ok) log("sign-in answered 200 but set no cookie (headers: " + headerNames(reply.headers) + ")");
    if (!self->cookies_ || reply.cookies.empty()) {
      completion(ok);
      return;
    }
    // Completion waits for the store, so that a web view opened from it already carries the
    // cookie.
    self->cookies_->add(reply.cookies, [completion, ok] { completion(ok); });
  });
  if (!sent) completion(false);
}

// The path must begin with a slash, since the base ends in the port number. Completion gets the
// JSON object and an error text, and an HTTP error can deliver both.
void LocalAgent::api(const std::string& path, const std::string& method, std::optional<nlohmann::json> body,
                     std::function<void(std::optional<nlohmann::json>, std::optional<std::string>)> completion) {
  AgentCall call;
  call.method = method;
  call.url = apiBase() + path;
  call.timeoutMs = ms(timing_.apiTimeout);
  call.headers = {{"Content-Type", "application/json"}};
  if (!sessionCookie_.empty()) call.headers.emplace_back("Cookie", sessionCookie_);
  if (body) call.body = kelto::dumpJSON(*body);
  auto parts = parseURL(call.url);
  auto sent = parts && !parts->host.empty()
                  ? agentSend(call,
                              [completion](const AgentReply& reply, bool) {
                                std::optional<nlohmann::json> object;
                                if (auto j = kelto::parseJSON(reply.body); j && j->is_object()) object = std::move(*j);
                                if (!reply.transportOK) {
                                  completion(std::nullopt, reply.error);
                                } else if (reply.status < 400) {
                                  // Anything below 400 is a success. A body that is not a JSON
                                  // object, an array for instance, arrives as none with no error,
                                  // so callers must expect both to be empty.
                                  completion(object, std::nullopt);
                                } else {
                                  // The agent's own text wins: status 401 with {"error": "bad
                                  // password"} gives "bad password", and without that string "HTTP
                                  // 401".
                                  std::string err = fmt::format("HTTP {}", reply.status);
                                  if (object) {
                                    if (auto e = object->find("error"); e != object->end() && e->is_string()) {
                                      err = e->get<std::string>();
                                    }
                                  }
                                  completion(object, err);
                                }
                              })
                  : nullptr;
  if (!sent) completion(std::nullopt, "bad url");
}

std::string stateWord(const LocalAgent::State& state) {
  using K = LocalAgent::State::Kind;
  // There is no default case, so compilers can warn when a new kind is left out here.
  switch (state.kind) {
    case K::kNotInstalled: return "not installed";
    case K::kStopped: return "stopped";
    case K::kStarting: return "starting…";
    case K::kRunning: return "running";
    case K::kFailed: return "failed — " + state.message;
  }
  return "";
}

}  // namespace keltomac
