// The mesh manager on scripted connections: which servers get workers, what Emit queues and
// drops, the delivery loop's heartbeats, events and reports, the back-off and the stop.
#include "manager/mesh/manager.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/eventually.hpp"

namespace kelto::mesh {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

Config entry(const std::string& id, bool enabled = true) {
  return Config{.id = id,
                .url = "ws://127.0.0.1:1/",
                .workspaceID = "w1",
                .agentID = "a1",
                .username = "a1",
                .password = "pw",
                .enabled = enabled};
}

// What the scripted connections of one test saw, and how they behave.
struct Script {
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> heartbeats;
  std::vector<std::chrono::steady_clock::time_point> dials, closes;
  bool failDial = false;
  bool failEvents = false;
  int heartbeatsBeforeFailure = -1;  // -1: never fail

  std::vector<Event> ofType(const std::string& type) {
    std::lock_guard lk(mu);
    std::vector<Event> out;
    for (const Event& e : events) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
};

class ScriptedConnection final : public Connection {
 public:
  explicit ScriptedConnection(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  kelto::Status publishEvent(const Context&, const Event& event) override {
    std::lock_guard lk(s_->mu);
    if (s_->failEvents) return fail("no ack");
    s_->events.push_back(event);
    return {};
  }
  kelto::Status heartbeat(const Context&, std::string_view status, std::string_view task) override {
    std::lock_guard lk(s_->mu);
    if (s_->heartbeatsBeforeFailure == 0) return fail("Mesh permissions rejected");
    if (s_->heartbeatsBeforeFailure > 0) --s_->heartbeatsBeforeFailure;
    s_->heartbeats.push_back(std::string(status) + "/" + std::string(task));
    return {};
  }
  void close() override {
    std::lock_guard lk(s_->mu);
    s_->closes.push_back(std::chrono::steady_clock::now());
  }

 private:
  std::shared_ptr<Script> s_;
};

Option scripted(const std::shared_ptr<Script>& s) {
  return WithDialer([s](const Context&, const Handler&, const Config&) -> kelto::Result<std::unique_ptr<Connection>> {
    std::lock_guard lk(s->mu);
    s->dials.push_back(std::chrono::steady_clock::now());
    if (s->failDial) return fail("Mesh connection unavailable");
    return std::unique_ptr<Connection>(std::make_unique<ScriptedConnection>(s));
  });
}

class MeshManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MeshTiming t;
    t.heartbeat = 200ms;
    t.reportTick = 50ms;
    t.firstBackoff = 40ms;
    t.maxBackoff = 320ms;
    t.stableAfter = 300ms;
    setMeshTimingForTesting(t);
  }
  void TearDown() override { setMeshTimingForTesting(std::nullopt); }

  std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST_F(MeshManagerTest, ConfigureStartsTheFirstSixteenEnabledValidServersAndKeepsUnchangedOnes) {
  script->failDial = true;  // workers stay unconnected: nothing but configuration is looked at
  auto m = Manager::New("v1", nullptr, nullptr, {scripted(script)});
  EXPECT_FALSE(m->Enabled());
  EXPECT_TRUE(m->Status().empty());

  std::vector<Config> list = {entry("off", false), [] {
                                Config bad = entry("bad");
                                bad.url = "ws://mesh.example/";
                                return bad;
                              }()};
  for (int i = 0; i < 20; ++i) list.push_back(entry("s" + std::to_string(i)));
  m->Configure(list);
  auto status = m->Status();
  ASSERT_EQ(status.size(), 16u);
  EXPECT_EQ(status.front().id, "s0");
  EXPECT_EQ(status.back().id, "s15");
  EXPECT_TRUE(m->Enabled());

  m->Emit("tool.started", "t1", {{"session_id", "k"}});
  EXPECT_EQ(m->Status()[3].queued, 1);
  // The same list keeps the workers and their queues; a changed password starts that one afresh.
  m->Configure(list);
  EXPECT_EQ(m->Status()[3].queued, 1);
  list[5].password = "other";  // s3
  m->Configure(list);
  status = m->Status();
  EXPECT_EQ(status[3].id, "s3");
  EXPECT_EQ(status[3].queued, 0);
  EXPECT_EQ(status[4].queued, 1);

  m->Configure({});
  EXPECT_FALSE(m->Enabled());
  m->Close();
}

TEST_F(MeshManagerTest, EmitCountsWhatItCannotQueue) {
  script->failDial = true;
  auto m = Manager::New("v1", nullptr, nullptr, {scripted(script)});
  m->Configure({entry("a"), entry("b")});
  // JSON text of exactly 8192 bytes is queued, one byte more is dropped on every worker.
  const std::string fill(8192 - 2, 'x');
  m->Emit("tool.started", "", fill);
  m->Emit("tool.started", "", fill + "y");
  for (const auto& s : m->Status()) {
    EXPECT_EQ(s.queued, 1) << s.id;
    EXPECT_EQ(s.dropped, 1u) << s.id;
  }
  for (int i = 0; i < 130; ++i) m->Emit("tool.started", "", i);
  EXPECT_EQ(m->Status()[0].queued, 128);
  EXPECT_EQ(m->Status()[0].dropped, 4u);  // the oversized one and three of the 130
  m->Close();
  m->Emit("tool.started", "", 1);  // after Close: nothing, and no crash
  EXPECT_TRUE(m->Status().empty());
}

TEST_F(MeshManagerTest, DeliveryBeatsReportsAndPublishesInOrder) {
  int n = 0;
  const NotificationReader notes = [&n](const Context&, const Config&, std::int64_t after) {
    std::vector<Notification> out;
    for (std::int64_t r = after + 1; r <= 45 && out.size() < 25; ++r) out.push_back({.id = "n", .revision = r});
    ++n;
    return kelto::Result<std::vector<Notification>>(out);
  };
  std::vector<std::int64_t> saved;
  std::mutex savedMu;
  const NotificationsSaved mark = [&](const Context&, const Config&, std::int64_t r) -> kelto::Status {
    std::lock_guard lk(savedMu);
    saved.push_back(r);
    return {};
  };
  const SessionReader sessions = [](const Context&) {
    return kelto::Result<SessionSnapshot>(SessionSnapshot{.capturedAt = std::chrono::system_clock::now()});
  };
  auto m = Manager::New("v1", [] { return AgentStatus{.status = "working", .currentTaskID = "t7"}; }, nullptr,
                        {scripted(script), WithNotifications(notes, mark), WithSessions(sessions)});
  m->Configure({entry("a")});
  ASSERT_TRUE(eventually([&] { return m->Status()[0].state == "connected"; }));
  for (int i = 0; i < 3; ++i) m->Emit("tool.started", "t7", {{"i", i}});

  ASSERT_TRUE(eventually([&] { return script->ofType("agent.notifications").size() >= 3; }));
  ASSERT_TRUE(eventually([&] { return script->ofType("tool.started").size() == 3; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(script->mu);
    return script->heartbeats.size() >= 2;
  }));
  m->Close();

  // Batches of 20, 20 and 5, each mark told after its batch.
  const auto batches = script->ofType("agent.notifications");
  std::vector<std::size_t> sizes;
  for (const auto& b : batches) sizes.push_back(parseJSON(b.data)->at("notifications").size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
  EXPECT_EQ(saved, (std::vector<std::int64_t>{20, 40, 45}));
  const auto tools = script->ofType("tool.started");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tools[static_cast<std::size_t>(i)].data, dumpJSON(nlohmann::json{{"i", i}}));
    EXPECT_EQ(tools[static_cast<std::size_t>(i)].taskID, "t7");
    EXPECT_EQ(tools[static_cast<std::size_t>(i)].workspaceID, "w1");
  }
  EXPECT_EQ(script->heartbeats.front(), "working/t7");
  EXPECT_FALSE(script->ofType("agent.sessions").empty());
  EXPECT_EQ(script->ofType("agent.sessions").front().data.find(R"({"captured_at":)"), 0u);
  EXPECT_EQ(m->Status().size(), 0u);
}

TEST_F(MeshManagerTest, AnEventEmittedWhileEveryWorkerWaitsReachesEveryServer) {
  // No tick wakes the workers: only the wake Emit gives one of them, passed on to the others.
  MeshTiming t;
  t.heartbeat = 1h;
  t.reportTick = 1h;
  setMeshTimingForTesting(t);
  auto m = Manager::New("v1", nullptr, nullptr, {scripted(script)});
  std::vector<Config> list;
  for (int i = 0; i < 16; ++i) {
    Config c = entry("s" + std::to_string(i));
    c.agentID = "a" + std::to_string(i);
    list.push_back(c);
  }
  m->Configure(list);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(script->mu);
    return script->heartbeats.size() == 16;
  }));
  for (int round = 1; round <= 3; ++round) {
    // Let every worker go back to waiting on its queue.
    ASSERT_TRUE(eventually([&] {
      const auto st = m->Status();
      return std::ranges::all_of(st, [&](const mesh::Status& s) { return s.delivered == round - 1u; });
    }));
    std::this_thread::sleep_for(20ms);
    m->Emit("tool.started", "t1", {{"round", round}});
    ASSERT_TRUE(eventually([&] { return script->ofType("tool.started").size() == 16u * round; })) << round;
  }
  std::set<std::string> agents;
  for (const Event& e : script->ofType("tool.started")) agents.insert(e.agentID);
  EXPECT_EQ(agents.size(), 16u);
  m->Close();
}

TEST_F(MeshManagerTest, OversizedReportsAreShortenedUntilTheyFit) {
  const NotificationReader notes = [](const Context&, const Config&, std::int64_t after) {
    std::vector<Notification> out;
    if (after == 0) {
      for (int r = 1; r <= 20; ++r) out.push_back({.id = "n", .revision = r, .body = std::string(4000, 'b')});
    }
    return kelto::Result<std::vector<Notification>>(out);
  };
  const SessionReader sessions = [](const Context&) {
    SessionSnapshot s{.capturedAt = std::chrono::system_clock::now(), .total = 150};
    for (int i = 0; i < 150; ++i) s.sessions.push_back({.id = "k" + std::to_string(i), .title = std::string(600, 't')});
    return kelto::Result<SessionSnapshot>(s);
  };
  auto m = Manager::New("v1", nullptr, nullptr, {scripted(script), WithNotifications(notes, {}), WithSessions(sessions)});
  m->Configure({entry("a")});
  ASSERT_TRUE(eventually([&] {
    return !script->ofType("agent.notifications").empty() && !script->ofType("agent.sessions").empty();
  }));
  m->Close();
  const auto batch = script->ofType("agent.notifications").front();
  EXPECT_LE(batch.data.size(), kReportBytesMax);
  const std::size_t kept = parseJSON(batch.data)->at("notifications").size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 20u);
  const auto snap = script->ofType("agent.sessions").front();
  EXPECT_LT(snap.data.size(), kReportBytesMax + 1);
  const auto j = *parseJSON(snap.data);
  EXPECT_EQ(j["total"], 150);
  EXPECT_LT(j["sessions"].size(), 100u);
  EXPECT_GT(j["sessions"].size(), 0u);
}

TEST_F(MeshManagerTest, StaleEventsAreDroppedAndAFailedOneIsRetriedOnTheNextConnection) {
  MeshTiming t = meshTiming();
  t.eventMaxAge = 1s;
  t.firstBackoff = 20ms;
  t.maxBackoff = 40ms;
  setMeshTimingForTesting(t);
  script->failDial = true;
  auto m = Manager::New("v1", nullptr, nullptr, {scripted(script)});
  m->Configure({entry("a")});
  m->Emit("old", "", 1);
  std::this_thread::sleep_for(1100ms);  // the event must age past its limit, which is what is tested
  m->Emit("fresh", "", 2);
  {
    std::lock_guard lk(script->mu);
    script->failDial = false;
    script->failEvents = true;
  }
  // The fresh event fails on the first connection and goes out on a later one.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(script->mu);
    return script->dials.size() >= 3;
  }));
  {
    std::lock_guard lk(script->mu);
    script->failEvents = false;
  }
  ASSERT_TRUE(eventually([&] { return m->Status()[0].delivered == 1; }));
  EXPECT_EQ(m->Status()[0].dropped, 1u);
  EXPECT_EQ(script->ofType("fresh").size(), 1u);
  EXPECT_TRUE(script->ofType("old").empty());
  m->Close();
}

TEST_F(MeshManagerTest, BackOffDoublesAfterShortConnectionsAndStartsAgainAfterAStableOne) {
  script->heartbeatsBeforeFailure = 0;  // every connection ends at its first heartbeat
  auto m = Manager::New("v1", nullptr, nullptr, {scripted(script)});
  m->Configure({entry("a")});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(script->mu);
    return script->dials.size() >= 5;
  }));
  {
    std::lock_guard lk(script->mu);
    // Waits of 40, 80, 160, 320 ms at least (plus up to a quarter of jitter).
    for (std::size_t i = 1; i < 5; ++i) {
      const auto gap = script->dials[i] - script->closes[i - 1];
      EXPECT_GE(gap, 40ms * (1 << (i - 1))) << i;
    }
    script->heartbeatsBeforeFailure = 3;  // the next one stays up past the stable time
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(script->mu);
    return script->dials.size() >= 7;
  }));
  {
    // Released before Close: a worker in the middle of a heartbeat waits for it.
    std::lock_guard lk(script->mu);
    const auto afterStable = script->dials[6] - script->closes[5];
    EXPECT_GE(afterStable, 40ms);
    EXPECT_LT(afterStable, 300ms);  // not the doubled 640 (capped at 320) it would be otherwise
  }
  m->Close();
}

TEST_F(MeshManagerTest, CloseWaitsForEveryWorkerAndTheirConnections) {
  auto m = Manager::New("v1", nullptr, nullptr, {scripted(script)});
  m->Configure({entry("a"), entry("b")});
  ASSERT_TRUE(eventually([&] {
    auto s = m->Status();
    return s.size() == 2 && s[0].state == "connected" && s[1].state == "connected";
  }));
  m->Configure({entry("b")});  // a's worker is cancelled without waiting
  m->Close();
  std::lock_guard lk(script->mu);
  EXPECT_EQ(script->closes.size(), 2u);
}

}  // namespace
}  // namespace kelto::mesh
