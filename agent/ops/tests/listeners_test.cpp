// The listener set over scripted interfaces; extra loopback addresses stand in for other
// interfaces so that real listeners open without touching the network.
#include "ops/listeners.hpp"

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Names = std::optional<std::vector<std::string>>;

// The addresses targets() is asked about: eth0 carries both families and wlan0 only IPv4, so the
// cases can tell a filter by family from a choice of interface.
const std::vector<AgentInterface> kHost = {
    {"loopback", {"127.0.0.1", "::1"}, true},
    {"eth0", {"10.0.0.5", "2001:db8::5"}, false},
    {"wlan0", {"192.168.1.9"}, false},
};

// Checks which addresses a set would listen on, given the old single-address setting and the list
// of chosen interfaces.
TEST(ListenerTargets, LegacyAddressAndSelection) {
  struct Case {
    std::string legacy;
    Names selection;
    std::set<std::string> want;
  };
  const std::set<std::string> loop = {"127.0.0.1", "::1"};
  // Loopback is part of every expected set, so a case names only what comes on top of it.
  auto with = [&](std::initializer_list<std::string> more) {
    auto s = loop;
    s.insert(more);
    return s;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, with({"10.0.0.5", "2001:db8::5", "192.168.1.9"})},
      {"::", std::nullopt, with({"10.0.0.5", "2001:db8::5", "192.168.1.9"})},
      {"0.0.0.0", std::nullopt, with({"10.0.0.5", "192.168.1.9"})},
      {"10.0.0.5", std::nullopt, with({"10.0.0.5"})},
      {"2001:db8::5", std::nullopt, with({"2001:db8::5"})},
      {"10.9.9.9", std::nullopt, loop},  // no interface carries it
      {"", std::vector<std::string>{}, loop},
      {"10.0.0.5", std::vector<std::string>{"wlan0"}, with({"192.168.1.9"})},  // a selection wins
      {"", std::vector<std::string>{"eth0", "eth0", "gone0"}, with({"10.0.0.5", "2001:db8::5"})},
  };
  for (const auto& c : cases) {
    // The selection goes in as an argument of targets() and no reconcile runs, so port 1 is a mere
    // filler.
    auto set = AgentListeners::create(
        {.port = 1, .legacy = c.legacy, .selected = {}, .tls = false, .redirect = {}, .enumerate = {}});
    EXPECT_EQ(set->targets(kHost, c.selection), c.want) << "legacy " << c.legacy;
  }
}

// Interfaces the test changes while the set runs.
struct Scripted {
  // Guards the list, which the set's watch may read while the test body replaces it.
  std::mutex mu;
  std::vector<AgentInterface> now;
  void set(std::vector<AgentInterface> v) {
    std::lock_guard lk(mu);
    now = std::move(v);
  }
  // The returned function keeps a pointer to this object, which must therefore outlive the set
  // that calls it. It hands out a copy made under the lock.
  std::function<Result<std::vector<AgentInterface>>()> fn() {
    return [this]() -> Result<std::vector<AgentInterface>> {
      std::lock_guard lk(mu);
      return now;
    };
  }
};

// Returns a connected descriptor that the caller closes, or -1 when nobody listens. The kernel
// completes the handshake by itself, so success proves a listener even when no accept() is
// waiting.
int connectTo(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer ended the connection (read returns end of stream or an error).
bool peerClosed(int fd) {
  // Without a time limit, recv on a connection that stays open and silent would hang the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  // A timeout shows up as EAGAIN or EWOULDBLOCK and means the connection is still open, as does a
  // received byte. A reset counts as closed.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Three interfaces on one port, told apart by address only. Sets made here ask ifs for the
// interfaces, so a test changes the host by calling ifs.set().
class ListenerSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ifs.set(
        {{"loopback", {"127.0.0.1"}, true}, {"eth0", {"127.0.0.2"}, false}, {"eth1", {"127.0.0.3"}, false}});
  }
  // The default interval of an hour keeps the timer out of tests that call reconcile or refresh
  // themselves. Tests of watch() pass a few milliseconds.
  std::shared_ptr<AgentListeners> make(Names selected, std::chrono::milliseconds refresh = 1h) {
    return AgentListeners::create({.port = port,
                                   .legacy = "",
                                   .selected = selected,
                                   .tls = false,
                                   .redirect = {},
                                   .enumerate = ifs.fn(),
                                   .refreshInterval = refresh});
  }
  // A failed view is reported here and becomes an empty list, so a caller must check the size
  // before it indexes the rows.
  static std::vector<ListenerInterface> rows(AgentListeners& set) {
    auto v = set.view();
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : std::vector<ListenerInterface>{};
  }

  Scripted ifs;
  int port = testing::freePort();
};

// The accept below may begin before or after close() runs; both orders have to end in the same
// error.
TEST_F(ListenerSetTest, ClosedSetFailsAtOnceAndItsWatchEndsQuietly) {
  testing::LogCapture log;
  auto set = make(std::nullopt, 10ms);
  ASSERT_TRUE(set->reconcile(std::nullopt, false));
  set->watch();
  auto waiting = std::async(std::launch::async, [&] { return set->accept(); });
  set->close();
  set->close();  // a second close does nothing

  // The wait is bounded so that an accept() which close() fails to wake shows up as a failed
  // check.
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto a = waiting.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(errorIs(a.error(), errListenersClosed()));
  // Closing is final: a later accept, reconcile or refresh reports the same error at once and
  // opens nothing again.
  auto again = set->accept();
  ASSERT_FALSE(again);
  EXPECT_TRUE(errorIs(again.error(), errListenersClosed()));
  auto r = set->reconcile(std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errorIs(r.error(), errListenersClosed()));
  auto f = set->refresh();
  ASSERT_FALSE(f);
  EXPECT_TRUE(errorIs(f.error(), errListenersClosed()));
  EXPECT_EQ(connectTo("127.0.0.1", port), -1);
  // The watch ran every 10 ms around the close, and a refresh that meets a closed set must not log
  // this as a network problem.
  EXPECT_TRUE(log.containing("[network]").empty());
}

// Every strict run that fails here must leave both the selection and the open listeners as the
// first reconcile set them.
TEST_F(ListenerSetTest, StrictRunsRefuseUnknownNamesAndBindFailuresAndChangeNothing) {
  auto set = make(std::vector<std::string>{"eth0"});
  ASSERT_TRUE(set->reconcile(std::vector<std::string>{"eth0"}, false));

  // eth1 exists and could be opened, but one unknown name refuses the whole run.
  auto unknown = set->reconcile(std::vector<std::string>{"eth1", "nope0"}, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Unknown network interface: nope0");
  // The loopback entry's name is not an interface one may choose.
  EXPECT_FALSE(set->reconcile(std::vector<std::string>{"loopback"}, true));

  // An address this host does not carry cannot be listened on.
  ifs.set({{"loopback", {"127.0.0.1"}, true},
           {"eth0", {"127.0.0.2"}, false},
           {"eth1", {"127.0.0.3", "192.0.2.1"}, false}});
  // eth1 now has one address that can be bound and one that cannot. The strict run has to give up
  // both.
  auto bind = set->reconcile(std::vector<std::string>{"eth1"}, true);
  ASSERT_FALSE(bind);
  EXPECT_TRUE(bind.error().text().starts_with("Cannot listen on 192.0.2.1: ")) << bind.error().text();
  EXPECT_EQ(connectTo("127.0.0.3", port), -1) << "the run's other listener stays closed";

  // A failing commit step undoes the run too.
  ifs.set(
      {{"loopback", {"127.0.0.1"}, true}, {"eth0", {"127.0.0.2"}, false}, {"eth1", {"127.0.0.3"}, false}});
  // The third argument is a step that takes part in the run. Its error comes back unchanged, and
  // the listener for eth1 does not survive it.
  auto commit = set->reconcile(std::vector<std::string>{"eth1"}, true, [] { return fail("disk full"); });
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().text(), "disk full");
  EXPECT_EQ(connectTo("127.0.0.3", port), -1);

  // After four refused runs the set still has its first selection, and eth0 still takes
  // connections.
  EXPECT_EQ(set->selection(), Names(std::vector<std::string>{"eth0"}));
  int still = connectTo("127.0.0.2", port);
  EXPECT_GE(still, 0);
  ::close(still);

  // Not strict, the same failure is recorded and the rest goes ahead.
  ifs.set({{"loopback", {"127.0.0.1"}, true},
           {"eth0", {"127.0.0.2"}, false},
           {"eth1", {"127.0.0.3", "192.0.2.1"}, false}});
  ASSERT_TRUE(set->reconcile(std::vector<std::string>{"eth1"}, false));
  auto v = rows(*set);
  ASSERT_EQ(v.size(), 3u);
  ASSERT_EQ(v[2].urls.size(), 2u);
  EXPECT_TRUE(v[2].urls[0].listening);
  EXPECT_FALSE(v[2].urls[1].listening);
  EXPECT_NE(v[2].urls[1].error, "");
  EXPECT_EQ(connectTo("127.0.0.2", port), -1) << "eth0 is no longer chosen";

  // Errors are those of the last run only.
  ifs.set(
      {{"loopback", {"127.0.0.1"}, true}, {"eth0", {"127.0.0.2"}, false}, {"eth1", {"127.0.0.3"}, false}});
  // refresh() works with the selection already stored, so eth1 is tried again, now without the
  // address that failed.
  ASSERT_TRUE(set->refresh());
  for (const auto& row : rows(*set)) {
    for (const auto& u : row.urls) EXPECT_EQ(u.error, "") << u.url;
  }
}

// Failures on other addresses are merely recorded in a run that is not strict; loopback is the
// exception.
TEST_F(ListenerSetTest, LoopbackFailureIsFatalEvenWhenNotStrict) {
  auto holder = http::listenTCP("127.0.0.1", port);
  ASSERT_TRUE(holder);
  auto set = make(std::nullopt);
  auto r = set->reconcile(std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Cannot listen on 127.0.0.1: ")) << r.error().text();
  // The failed run must not leave the listeners of other interfaces open either.
  EXPECT_EQ(connectTo("127.0.0.2", port), -1);
}

TEST_F(ListenerSetTest, ConnectionOfAListenerClosedMeanwhileIsClosedNotServed) {
  auto set = make(std::nullopt);
  ASSERT_TRUE(set->reconcile(std::nullopt, false));
  // Accepted by eth0's listener, the connection waits for a reader...
  int fd = connectTo("127.0.0.2", port);
  ASSERT_GE(fd, 0);
  // The client cannot see when the set has taken over the connection, so a short pause lets that
  // happen before eth0 is dropped.
  std::this_thread::sleep_for(100ms);
  // ...while eth0 leaves the selection.
  ASSERT_TRUE(set->reconcile(std::vector<std::string>{"eth1"}, false));
  // This accept() must discard the waiting eth0 connection and go on waiting, instead of returning
  // it or an error.
  auto stale = std::async(std::launch::async, [&] { return set->accept(); });
  EXPECT_TRUE(peerClosed(fd));
  ::close(fd);

  // A connection on a registered listener is delivered.
  int fresh = connectTo("127.0.0.3", port);
  ASSERT_GE(fresh, 0);
  ASSERT_EQ(stale.wait_for(5s), std::future_status::ready);
  auto c = stale.get();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE((*c)->localAddr().starts_with("127.0.0.3:")) << (*c)->localAddr();
  ::close(fresh);
  set->close();
}

// Follows one chosen interface through vanishing and coming back, with the refresh every 20 ms
// doing the work.
TEST_F(ListenerSetTest, StatusFollowsTheInterfaces) {
  ifs.set({{"loopback", {"127.0.0.1", "::1"}, true},
           {"eth0", {"127.0.0.2"}, false},
           {"eth1", {"127.0.0.3"}, false}});
  auto set = make(std::vector<std::string>{"eth1"}, 20ms);
  ASSERT_TRUE(set->reconcile(std::vector<std::string>{"eth1"}, false));
  set->watch();
  auto v = rows(*set);
  ASSERT_EQ(v.size(), 3u);
  // The exact text fixes the order of the keys, the brackets around an IPv6 host, and that no
  // error key appears for an address without one.
  EXPECT_EQ(nlohmann::ordered_json(v[0]).dump(),
            fmt::format(R"({{"name":"loopback","selected":true,"local":true,"available":true,"urls":[)"
                        R"({{"url":"http://127.0.0.1:{0}/ui/","listening":true}},)"
                        R"({{"url":"http://[::1]:{0}/ui/","listening":true}}]}})",
                        port));
  // An interface that is not chosen is still listed with its URL, just not listened on.
  EXPECT_FALSE(v[1].selected);
  EXPECT_FALSE(v[1].urls[0].listening);
  EXPECT_TRUE(v[2].selected && v[2].urls[0].listening);

  // eth1 vanishes: its listener closes at the next refresh, it stays chosen, unavailable.
  ifs.set({{"loopback", {"127.0.0.1", "::1"}, true}, {"eth0", {"127.0.0.2"}, false}});
  ASSERT_TRUE(testing::eventually([&] { return connectTo("127.0.0.3", port) < 0; }));
  v = rows(*set);
  // The enumeration now has two entries; the third row comes from the selection.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2].name, "eth1");
  EXPECT_TRUE(v[2].selected);
  EXPECT_FALSE(v[2].available);
  EXPECT_TRUE(v[2].urls.empty());
  // Still known through the selection, so a strict run accepts it.
  EXPECT_TRUE(set->reconcile(std::vector<std::string>{"eth1"}, true));

  // It comes back and is listened on again.
  ifs.set({{"loopback", {"127.0.0.1", "::1"}, true}, {"eth1", {"127.0.0.3"}, false}});
  ASSERT_TRUE(testing::eventually([&] {
    int fd = connectTo("127.0.0.3", port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  set->close();
}

// Runs against the real host, whose interfaces are unknown, so it checks only order and filtering.
TEST(AgentInterfaces, LoopbackFirstThenByName) {
  auto list = agentInterfaces();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_FALSE(list->empty());
  EXPECT_EQ((*list)[0].name, "loopback");
  EXPECT_TRUE((*list)[0].local);
  EXPECT_EQ((*list)[0].ips[0], "127.0.0.1");
  // Entry 0 is loopback and stands outside the ordering, so names are compared from the second
  // pair on. The strict comparison also rules out a name listed twice.
  for (size_t i = 1; i < list->size(); ++i) {
    const auto& itf = (*list)[i];
    EXPECT_FALSE(itf.local);
    if (i > 1) {
      EXPECT_LT((*list)[i - 1].name, itf.name);
    }
    EXPECT_TRUE(std::is_sorted(itf.ips.begin(), itf.ips.end()));
    // Link-local IPv6 addresses and the 127 range must not turn up under a normal interface.
    for (const auto& ip : itf.ips) EXPECT_FALSE(ip.starts_with("fe80:") || ip.starts_with("127.")) << ip;
  }
}

}  // namespace
}  // namespace kelto
