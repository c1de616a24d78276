// The mesh manager and its workers: configuration, the event queues, the reconnect loop with its
// back-off, and the delivery loop with its heartbeats, events and the notification and session
// reports.
#include "manager/mesh/manager.hpp"

#include <pthread.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "base/crypto.hpp"
#include "base/json.hpp"

namespace kelto::mesh {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::mutex& timingMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::optional<MeshTiming>& timingOverride() {
  static auto* t = new std::optional<MeshTiming>();
  return *t;
}

double meshTimeScale() {
  static const double factor = [] {
    const char* v = std::getenv("KELTO_MESH_TIME_SCALE");
    if (v == nullptr || *v == '\0') return 1.0;
    char* end = nullptr;
    const double f = std::strtod(v, &end);
    return end != v && *end == '\0' && f > 0 && f <= 1 ? f : 1.0;
  }();
  return factor;
}

enum class WorkerState { kConnecting, kConnected, kReconnecting };

const char* stateText(WorkerState s) {
  switch (s) {
    case WorkerState::kConnecting:
      return "connecting";
    case WorkerState::kConnected:
      return "connected";
    case WorkerState::kReconnecting:
      return "reconnecting";
  }
  return "connecting";
}

}  // namespace

MeshTiming meshTiming() {
  {
    std::lock_guard lk(timingMu());
    if (timingOverride()) return *timingOverride();
  }
  MeshTiming t;
  const double factor = meshTimeScale();
  if (factor == 1.0) return t;
  for (milliseconds* d : {&t.heartbeat, &t.reportTick, &t.firstBackoff, &t.maxBackoff, &t.stableAfter, &t.snapshotCache})
    *d = std::max(milliseconds(1), milliseconds(static_cast<std::int64_t>(static_cast<double>(d->count()) * factor)));
  return t;
}

void setMeshTimingForTesting(std::optional<MeshTiming> timing) {
  std::lock_guard lk(timingMu());
  timingOverride() = timing;
}

bool wait(const Context& ctx, std::chrono::nanoseconds d) { return !ctx.waitDone(d); }

struct Manager::Shared {
  using Workers = std::vector<std::shared_ptr<Worker>>;
  std::atomic<std::shared_ptr<const Workers>> current;  // the running workers; empty: none
  std::string version;
  StatusFunc status;
  Handler handler;
  NotificationReader notifications;
  NotificationsSaved notificationsSaved;
  SessionReader sessions;
  DialFunc dial;
  WaitGroup tasks;  // every worker's task, also those a Configure cancelled
};

struct Manager::Worker {
  explicit Worker(Config c) : config(std::move(c)) {}

  std::int64_t notificationRevision = 0;  // the worker's task only
  const Config config;
  CancelableContext ctx = withCancel(Context::background());
  // One event goes to every worker: the queues share it, and each worker names itself in its own
  // copy as it publishes, so Emit costs the caller one event however many servers there are.
  Channel<std::shared_ptr<const Event>> queue{kEventQueue};
  std::atomic<WorkerState> state{WorkerState::kConnecting};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> delivered{0};
};

namespace {

using Shared = Manager::Shared;
using Worker = Manager::Worker;

Event newEvent(const Worker& w, std::string_view type, std::string data, Time at) {
  return Event{.eventID = uuidV4(),
               .workspaceID = w.config.workspaceID,
               .agentID = w.config.agentID,
               .type = std::string(type),
               .timestamp = at,
               .data = std::move(data)};
}

void reportNotifications(const Shared& s, Worker& w, Connection& conn, const MeshTiming& t) {
  if (!s.notifications) return;
  std::vector<Notification> batch;
  {
    CancelableContext rc = withTimeout(w.ctx.ctx, t.readerTimeout);
    auto read = s.notifications(rc.ctx, w.config, w.notificationRevision);
    if (!read || read->empty()) return;
    batch = std::move(*read);
  }
  if (batch.size() > kNotificationBatchMax) batch.resize(kNotificationBatchMax);
  std::string data = encodeNotificationBatch(batch);
  while (data.size() > kReportBytesMax && !batch.empty()) {
    batch.pop_back();
    data = encodeNotificationBatch(batch);
  }
  if (batch.empty()) return;
  CancelableContext pc = withTimeout(w.ctx.ctx, t.publishTimeout);
  if (!conn.publishEvent(pc.ctx, newEvent(w, "agent.notifications", std::move(data), std::chrono::system_clock::now())))
    return;  // offered again from the same revision at the next report
  w.notificationRevision = batch.back().revision;
  if (s.notificationsSaved) {
    CancelableContext sc = withTimeout(w.ctx.ctx, t.readerTimeout);
    // A lost mark only means a restarted agent sends the batch again.
    (void)s.notificationsSaved(sc.ctx, w.config, w.notificationRevision);
  }
}

void reportSessions(const Shared& s, Worker& w, Connection& conn, const MeshTiming& t) {
  if (!s.sessions) return;
  SessionSnapshot snap;
  {
    CancelableContext rc = withTimeout(w.ctx.ctx, t.readerTimeout);
    auto read = s.sessions(rc.ctx);
    if (!read) return;
    snap = std::move(*read);
  }
  if (snap.sessions.size() > kSnapshotSessionsMax) snap.sessions.resize(kSnapshotSessionsMax);
  std::string data = encodeSessionSnapshot(snap);
  while (data.size() > kReportBytesMax && !snap.sessions.empty()) {
    snap.sessions.pop_back();
    data = encodeSessionSnapshot(snap);
  }
  CancelableContext pc = withTimeout(w.ctx.ctx, t.publishTimeout);
  // A lost snapshot is replaced by the next one.
  (void)conn.publishEvent(pc.ctx, newEvent(w, "agent.sessions", std::move(data), snap.capturedAt));
}

kelto::Status sendHeartbeat(const Shared& s, Worker& w, Connection& conn, const MeshTiming& t) {
  const AgentStatus st = s.status ? s.status() : AgentStatus{};
  CancelableContext hc = withTimeout(w.ctx.ctx, t.publishTimeout);
  return conn.heartbeat(hc.ctx, st.status, st.currentTaskID);
}

// Emit wakes one waiting worker only, so a turn pays one wake-up per event however many servers
// there are: each worker that wakes wakes the others that wait over a queued event.
void passWakeOn(const Shared& s, const Worker& self) {
  const auto cur = s.current.load();
  if (!cur) return;
  for (const auto& w : *cur) {
    if (w.get() != &self) (void)w->queue.wakeReceiver();
  }
}

// Runs on one live connection until it fails or the worker ends; an event whose publication
// failed stays in `pending` for the next connection.
void deliver(const Shared& s, Worker& w, Connection& conn, std::shared_ptr<const Event>& pending) {
  const MeshTiming t = meshTiming();
  const Context& ctx = w.ctx.ctx;
  Event e;  // the worker's copy of each event, its buffers used again
  if (!sendHeartbeat(s, w, conn, t)) return;
  reportSessions(s, w, conn, t);
  reportNotifications(s, w, conn, t);
  auto nextBeat = SteadyClock::now() + t.heartbeat;
  auto nextTick = SteadyClock::now() + t.reportTick;
  for (;;) {
    if (ctx.done()) return;
    auto now = SteadyClock::now();
    if (now >= nextBeat) {
      while (nextBeat <= now) nextBeat += t.heartbeat;
      if (!sendHeartbeat(s, w, conn, t)) return;
      reportSessions(s, w, conn, t);
      reportNotifications(s, w, conn, t);
      continue;
    }
    if (now >= nextTick) {
      while (nextTick <= now) nextTick += t.reportTick;
      reportNotifications(s, w, conn, t);
      continue;
    }
    if (!pending) {
      auto next = w.queue.receiveUntil(ctx, std::min(nextBeat, nextTick));
      passWakeOn(s, w);
      if (!next) continue;
      pending = std::move(*next);
    }
    const auto age = std::chrono::system_clock::now() - pending->timestamp;
    if (age > t.eventMaxAge) {
      ++w.dropped;
      pending.reset();
      continue;
    }
    e = *pending;
    e.workspaceID = w.config.workspaceID;
    e.agentID = w.config.agentID;
    CancelableContext pc = withTimeout(ctx, t.publishTimeout);
    if (!conn.publishEvent(pc.ctx, e)) return;
    ++w.delivered;
    pending.reset();
  }
}

void run(const Shared& s, Worker& w) {
  milliseconds delay = meshTiming().firstBackoff;
  std::shared_ptr<const Event> pending;
  while (!w.ctx.ctx.done()) {
    if (auto conn = s.dial(w.ctx.ctx, s.handler, w.config)) {
      w.state = WorkerState::kConnected;
      const auto began = SteadyClock::now();
      deliver(s, w, **conn, pending);
      (*conn)->close();
      if (SteadyClock::now() - began > meshTiming().stableAfter) delay = meshTiming().firstBackoff;
    }
    w.state = WorkerState::kReconnecting;
    const auto quarter = static_cast<std::uint64_t>(std::max<std::int64_t>(1, delay.count() / 4));
    const milliseconds jitter(static_cast<std::int64_t>(randomUint64() % quarter));
    if (!wait(w.ctx.ctx, delay + jitter)) return;
    delay = std::min(delay * 2, meshTiming().maxBackoff);
  }
}

}  // namespace

Option WithSessions(SessionReader reader) {
  return [reader = std::move(reader)](Manager& m) { m.shared_->sessions = reader; };
}
Option WithNotifications(NotificationReader reader, NotificationsSaved saved) {
  return [reader = std::move(reader), saved = std::move(saved)](Manager& m) {
    m.shared_->notifications = reader;
    m.shared_->notificationsSaved = saved;
  };
}
Option WithDialer(DialFunc dial) {
  return [dial = std::move(dial)](Manager& m) { m.shared_->dial = dial; };
}

Manager::Manager() : shared_(std::make_shared<Shared>()) {}

Manager::~Manager() { Close(); }

std::shared_ptr<Manager> Manager::New(std::string version, StatusFunc status, Handler handler,
                                      std::initializer_list<Option> options) {
  std::shared_ptr<Manager> m(new Manager());
  m->shared_->version = version;
  m->shared_->status = std::move(status);
  m->shared_->handler = std::move(handler);
  m->shared_->dial = [version](const Context& ctx, const Handler& h, const Config& server) {
    return dialNATS(ctx, version, h, server);
  };
  for (const Option& o : options) o(*m);
  return m;
}

void Manager::Configure(const std::vector<Config>& servers) {
  std::lock_guard lk(mu_);
  std::map<std::string, std::shared_ptr<Worker>> running;
  if (auto cur = shared_->current.load()) {
    for (const auto& w : *cur) running.emplace(w->config.id, w);
  }
  auto next = std::make_shared<Shared::Workers>();
  for (const Config& entry : servers) {
    if (next->size() >= kMaxServers) break;
    if (!entry.enabled) continue;
    Config valid = entry;
    if (!valid.Validate()) continue;
    if (auto it = running.find(valid.id); it != running.end() && it->second->config == valid) {
      next->push_back(it->second);
      running.erase(it);
      continue;
    }
    auto w = std::make_shared<Worker>(std::move(valid));
    shared_->tasks.add();
    std::thread([s = shared_, w] {
      pthread_setname_np(pthread_self(), "mesh-worker");
      run(*s, *w);
      s->tasks.done();
    }).detach();
    next->push_back(std::move(w));
  }
  for (auto& [id, w] : running) w->ctx.cancel();
  if (next->empty()) {
    shared_->current.store(nullptr);
  } else {
    shared_->current.store(std::move(next));
  }
}

void Manager::Emit(std::string_view type, std::string_view taskID, const nlohmann::json& data) {
  const auto cur = shared_->current.load();
  if (!cur) return;
  std::string encoded = dumpJSON(data);
  if (encoded.size() > kEventDataMax) {
    for (const auto& w : *cur) ++w->dropped;
    return;
  }
  const auto event = std::make_shared<const Event>(Event{.eventID = uuidV4(),
                                                        .taskID = std::string(taskID),
                                                        .type = std::string(type),
                                                        .timestamp = std::chrono::system_clock::now(),
                                                        .data = std::move(encoded)});
  bool waited = false;
  for (const auto& w : *cur) {
    const auto offered = w->queue.offer(event);
    if (offered == Channel<std::shared_ptr<const Event>>::Offer::kDropped) ++w->dropped;
    waited = waited || offered == Channel<std::shared_ptr<const Event>>::Offer::kQueuedWhileWaited;
  }
  // One woken worker wakes the rest; a worker that stopped waiting meanwhile passes to the next.
  if (!waited) return;
  for (const auto& w : *cur) {
    if (w->queue.wakeReceiver()) return;
  }
}

std::vector<mesh::Status> Manager::Status() const {
  std::vector<mesh::Status> out;
  const auto cur = shared_->current.load();
  if (!cur) return out;
  for (const auto& w : *cur) {
    out.push_back(mesh::Status{.id = w->config.id,
                               .state = stateText(w->state.load()),
                               .queued = static_cast<std::int64_t>(w->queue.size()),
                               .dropped = w->dropped.load(),
                               .delivered = w->delivered.load()});
  }
  return out;
}

bool Manager::Enabled() const { return shared_->current.load() != nullptr; }

void Manager::Close() {
  std::lock_guard lk(mu_);
  if (auto cur = shared_->current.exchange(nullptr)) {
    for (const auto& w : *cur) w->ctx.cancel();
  }
  (void)shared_->tasks.wait(Context::background());  // the background context never ends
}

}  // namespace kelto::mesh
