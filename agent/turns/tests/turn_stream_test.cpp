// The turn event stream: replay buffer rules, frames written into a turn, and followers over HTTP.
#include <atomic>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "turns/live_turn.hpp"
#include "turns/turn_control.hpp"
#include "turns/turn_stream.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Publishes small hand-made events into live turns and checks what the replay buffer stores, how
// SSE frames written as bytes become events, and what HTTP followers receive. The base fixture
// gives each test a clean turn registry, and summary() turns stored events into strings a table
// can hold. The derived fixture adds a real server, so an event travels from publish() through the
// replay buffer or a follower's queue to a socket. While a turn runs, a follower gets the replay,
// then a "live" marker, then new events.
SSEEvent event(std::string type, std::string content = {}, std::string tool = {}) {
  SSEEvent ev;
  ev.type = std::move(type);
  ev.content = std::move(content);
  ev.tool = std::move(tool);
  return ev;
}

// The id is the part that shows in summary(), after a plus sign, so a test can tell which of
// several snapshots survived.
SSEEvent withSnapshot(SSEEvent ev, std::string id) {
  ev.activity = TurnActivity{.id = std::move(id), .state = "running", .placement = "after"};
  return ev;
}

// Formats an event as type:content, then @tool and +id where present. A chunk "bc" with tool "t"
// gives "chunk:bc@t"; an activity event gives "activity:+8" while it holds snapshot 8 and plain
// "activity:" once that is stripped.
std::vector<std::string> summary(const std::vector<TurnEventPtr>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) {
    out.push_back(ev->type + ":" + ev->content + (ev->tool.empty() ? "" : "@" + ev->tool) +
                  (ev->activity ? "+" + ev->activity->id : ""));
  }
  return out;
}

class TurnStreamTest : public ::testing::Test {
 protected:
  // The replacement timer drops its callback, so whatever a turn schedules there does not happen
  // during a test. Hooks are cleared because OutcomeOfTheLastDone installs one that refers to a
  // local variable, which must not be called from a later test.
  void SetUp() override {
    resetTurnRegistryForTesting();
    setTurnRemovalTimerForTesting([](std::chrono::nanoseconds, std::function<void()>) {});
    setTurnControlHooks({});
  }
  void TearDown() override {
    setTurnRemovalTimerForTesting(nullptr);
    resetTurnRegistryForTesting();
  }
  // Passes kNo because tests register the same key again while its earlier turn is unfinished, as
  // ReplayBufferMergesAndStrips does for each of its cases.
  LiveTurnPtr newTurn(const std::string& key = "s1") {
    auto reg = registerTurn(key, RefuseRunning::kNo);
    EXPECT_TRUE(reg);
    return reg->turn;
  }
};

// Text of the same type joins the entry before it, unless the new event names a tool: "a", "b"
// with tool "t", "c" become "a" and "bc@t", since the untooled "c" may still join the tooled
// entry. A snapshot with a new id removes the older one but leaves its event in place.
TEST_F(TurnStreamTest, ReplayBufferMergesAndStrips) {
  struct Case {
    const char* name;
    std::vector<SSEEvent> published;
    std::vector<std::string> stored;
  };
  std::vector<SSEEvent> tenChunks;
  for (int i = 0; i < 10; ++i) tenChunks.push_back(event("chunk", std::to_string(i)));
  const std::vector<Case> cases = {
      {"chunks merge", tenChunks, {"chunk:0123456789"}},
      {"a chunk with a tool starts a run",
       {event("chunk", "a"), event("chunk", "b", "t"), event("chunk", "c")},
       {"chunk:a", "chunk:bc@t"}},
      {"types alternate",
       {event("chunk", "a"), event("thinking", "b"), event("chunk", "c")},
       {"chunk:a", "thinking:b", "chunk:c"}},
      {"thinking merges", {event("thinking", "a"), event("thinking", "b")}, {"thinking:ab"}},
      {"newer snapshot strips the older",
       {withSnapshot(event("activity"), "7"), event("chunk", "x"), withSnapshot(event("activity"), "8"),
        withSnapshot(event("done", "x"), "7")},
       {"activity:", "chunk:x", "activity:+8", "done:x+7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto turn = newTurn();
    // Subscribing before the first publish lets the queue count be compared with the input:
    // merging changes only what is stored for replay, not what a current follower is sent.
    auto sub = turn->subscribe();
    for (const auto& ev : c.published) turn->publish(ev);
    EXPECT_EQ(summary(turn->events()), c.stored);
    EXPECT_EQ(sub.queue->size(), c.published.size());  // followers get each event as published

    // Recomputes the byte count from scratch: content plus the encoded snapshot, with type and
    // tool left out. The ten merged chunks make 10 bytes, and a stripped snapshot must have been
    // subtracted again for the totals to agree.
    std::size_t expected = 0;
    for (const auto& ev : turn->events()) {
      expected += ev->content.size() + (ev->activity ? encodeTurnActivity(*ev->activity).size() : 0);
    }
    EXPECT_EQ(turn->replayBytes(), expected);
    sub.unsubscribe();
  }
}

// The newest event stays even when it alone exceeds the bound. The 5-byte "small" is evicted by
// the oversized result, which is then evicted by "end", leaving 3 bytes.
TEST_F(TurnStreamTest, ByteBoundKeepsTheNewestEvent) {
  auto turn = newTurn();
  turn->publish(event("tool_result", "small"));
  turn->publish(event("tool_result", std::string(kReplayBytesLimit + 1, 'x')));
  EXPECT_EQ(turn->events().size(), 1u);
  EXPECT_EQ(turn->replayBytes(), kReplayBytesLimit + 1);
  turn->publish(event("done", "end"));
  EXPECT_EQ(summary(turn->events()), (std::vector<std::string>{"done:end"}));
  EXPECT_EQ(turn->replayBytes(), 3u);
}

TEST_F(TurnStreamTest, LongTextRunsAreStoredInPiecesSoTheBoundDropsTheOldest) {
  auto turn = newTurn();
  std::string text;
  for (int i = 0; i < 6 * 1024; ++i) {
    // Each piece is exactly 1024 bytes and starts with its own index, such as "37" and 1022 dots.
    // Lost, repeated or reordered text therefore shows up in the suffix check below.
    std::string piece = std::to_string(i) + std::string(1024 - std::to_string(i).size(), '.');
    text += piece;
    turn->publish(event("chunk", piece));
  }
  const auto stored = turn->events();
  std::string kept;
  for (const auto& ev : stored) {
    EXPECT_EQ(ev->type, "chunk");
    EXPECT_LE(ev->content.size(), kReplayMergeBytes);
    kept += ev->content;
  }
  EXPECT_GT(stored.size(), 1u);
  EXPECT_LE(turn->replayBytes(), kReplayBytesLimit);
  // Eviction drops whole entries of at most kReplayMergeBytes, so the buffer should end less than
  // one entry below its limit. Text merged into a single entry would be lost all at once.
  EXPECT_GT(turn->replayBytes(), kReplayBytesLimit - kReplayMergeBytes);
  EXPECT_TRUE(text.ends_with(kept)) << "the newest text is what stays";
}

// Sends the same events down two paths, emit() on a TurnStream and frames parsed by Write(), and
// expects equal stored events and byte counts.
TEST_F(TurnStreamTest, TheTurnLoopsWriterPublishesWhatItsFramesWouldHave) {
  SSEEvent card = event("user_request");
  // The strings contain broken UTF-8: "\xE2\x82" is a three-byte sequence without its last byte,
  // and "\xFF" below can never occur in valid text. The keys run z before a so that sorting them
  // on one path would show.
  card.userRequest = nlohmann::ordered_json{{"z", 1}, {"a", "\xE2\x82"}};
  SSEEvent done = withSnapshot(event("done", "the answer \xFF", "t\xC3"), "4");
  done.activity->blocks = {{.kind = "text", .text = "bad \xE2"}};
  done.costUSD = 0.125;
  const SSEEvent events[] = {event("chunk", "ok \xE2\x82"), card, done};
  auto direct = newTurn("direct");
  auto framed = newTurn("framed");
  auto stream = std::make_shared<TurnStream>(*direct);
  for (const SSEEvent& ev : events) {
    stream->emit(ev);
    (void)framed->Write(sseFrame(ev));
  }
  const auto got = direct->events(), want = framed->events();
  ASSERT_EQ(got.size(), want.size());
  // Compares the encoded form, which covers the card, the activity blocks, the cost and the
  // repaired text in one go.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(encodeSSEEvent(*got[i]), encodeSSEEvent(*want[i])) << i;
  EXPECT_EQ(direct->replayBytes(), framed->replayBytes());
}

SSEEvent doneWith(std::string status) {
  auto ev = event("done");
  ev.status = std::move(status);
  return ev;
}

// The outcome is the status of the last done event, so "failed" followed by "answer" counts as a
// success. An earlier error event still makes the turn unsuccessful while the outcome stays
// "work_waiting", and a turn with no done event is unsuccessful with an empty outcome.
TEST_F(TurnStreamTest, OutcomeOfTheLastDone) {
  struct Case {
    std::vector<SSEEvent> published;
    bool success;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{doneWith("")}, true, ""},
      {{doneWith("cycle_waiting")}, true, "cycle_waiting"},
      {{doneWith("interrupted")}, false, "interrupted"},
      {{doneWith("failed"), doneWith("answer")}, true, "answer"},
      {{event("error", "boom"), doneWith("work_waiting")}, false, "work_waiting"},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so the check also fails when finish() never
    // calls the hook.
    bool reported = !c.success;
    TurnControlHooks hooks;
    hooks.meshTurnFinished = [&](LiveTurn&, bool ok) { reported = ok; };
    setTurnControlHooks(hooks);
    auto turn = newTurn();
    for (const auto& ev : c.published) turn->publish(ev);
    turn->finish();
    EXPECT_EQ(reported, c.success) << c.outcome;
    EXPECT_EQ(turn->outcome(), c.outcome);
  }
}

// Each data line becomes an event of its own, with or without a space after the colon, whereas the
// SSE standard would join the data lines of one frame. Input that is not a JSON object gives no
// event. A data line whose closing blank line has not come yet is held back until finish().
TEST_F(TurnStreamTest, FramesWrittenIntoTheTurn) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> afterWrites;
    std::vector<std::string> afterFinish;
  };
  // The first 14 bytes reach past "data: " into the JSON, so neither half can be parsed alone and
  // Write() has to keep the first one until the second arrives.
  const std::string frame = sseFrame(event("tool_use", "", "bash"));
  const std::vector<Case> cases = {
      {"cut in the middle of its JSON",
       {frame.substr(0, 14), frame.substr(14)},
       {"tool_use:@bash"},
       {"tool_use:@bash"}},
      {"keep-alives, comments and other lines",
       {": keepalive 5\n\nevent: x\nid: 3\n\n", "data:\n\ndata: {not json\n\ndata: [1]\n\n"},
       {},
       {}},
      {"data lines of one frame",
       {"x\ndata:{\"type\":\"chunk\",\"content\":\"a\"}\ndata: {\"type\":\"title\"}\n\n"},
       {"chunk:a", "title:"},
       {"chunk:a", "title:"}},
      {"a trailing partial frame counts at the finish", {"data: {\"type\":\"done\"}\n"}, {}, {"done:"}},
      {"a blank remainder is dropped", {frame + "\n \n"}, {"tool_use:@bash"}, {"tool_use:@bash"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto turn = newTurn();
    // Write() reports the full length even for bytes it only buffers or ignores, so a writer never
    // sees a short write.
    for (const auto& w : c.writes) EXPECT_EQ(turn->Write(w), w.size());
    EXPECT_EQ(summary(turn->events()), c.afterWrites);
    turn->finish();
    EXPECT_EQ(summary(turn->events()), c.afterFinish);
  }
}

// The turn streams of a live HTTP server on a loopback port.
class FollowerTest : public TurnStreamTest {
 protected:
  void SetUp() override {
    TurnStreamTest::SetUp();
    auto listener = http::listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    // Port 0 lets the system pick a free port. It has to be read here, before the listener moves
    // into the serving thread.
    port = (*listener)->port();
    server = http::Server::create([](http::ResponseWriter& w, http::Request& r) { uiHandleStream(w, r); });
    serving = std::thread([this, l = std::move(*listener)]() mutable { (void)server->serve(std::move(l)); });
  }
  // The order matters: shutdown lets serve() return so that join() can finish, and only then does
  // the base class reset the registry that the stream handler reads.
  void TearDown() override {
    server->shutdown(2s);
    serving.join();
    TurnStreamTest::TearDown();
  }

  // Returns while the turn may still be running; callers publish afterwards and read the open body
  // line by line. A key with no turn gives status 204, not a failed result.
  Result<http::ClientResponse> follow(const std::string& key) {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/ui/api/stream?session_key=" + key;
    return transport->roundTrip(Context::background(), std::move(req));
  }

  // Every "data:" payload until the body ends, decoded.
  static std::vector<SSEEvent> readAll(http::ResponseBody& body,
                                       std::vector<std::string>* comments = nullptr) {
    std::vector<SSEEvent> out;
    for (;;) {
      auto line = body.readLine(1 << 20);
      // A read error and the end of the body both stop the loop, so a broken stream shows as a
      // short list. The call blocks until then, which is why callers finish the turn first.
      if (!line || !*line) return out;
      if ((*line)->starts_with("data: ")) {
        auto ev = decodeSSEEvent(std::string_view(**line).substr(6));
        if (ev) out.push_back(std::move(*ev));
      } else if (comments && (*line)->starts_with(":")) {
        comments->push_back(**line);
      }
    }
  }

  int port = 0;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  // Shared by the follower threads of FollowersJoiningAnyTimeGetEveryEventOnce, which call
  // roundTrip() on it at the same time.
  std::shared_ptr<http::Transport> transport = http::newCurlTransport();
};

// A finished turn that is still registered replays its merged events and ends the response. No
// "live" marker comes, since nothing can follow the replay.
TEST_F(FollowerTest, FinishedTurnReplaysWithoutLive) {
  auto none = follow("s1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);

  auto turn = newTurn();
  turn->publish(event("start"));
  turn->publish(event("chunk", "he"));
  turn->publish(event("chunk", "llo"));
  turn->publish(event("done", "hello"));
  turn->finish();

  auto res = follow("s1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(res->headers.get("X-Accel-Buffering"), "no");
  std::vector<std::string> comments;
  auto got = readAll(*res->body, &comments);
  std::vector<std::string> types;
  for (const auto& ev : got) types.push_back(ev.type + ":" + ev.content);
  EXPECT_EQ(types, (std::vector<std::string>{"start:", "chunk:hello", "done:hello"}));
  EXPECT_TRUE(comments.empty());
}

TEST_F(FollowerTest, FollowersJoiningAnyTimeGetEveryEventOnce) {
  // Three queues' worth: half of the followers join with more events behind them than a queue
  // holds, so a replay that went through the queue would cut them off; each join races the
  // publisher once, whatever the count.
  constexpr int kEvents = 3 * static_cast<int>(kSubscriberQueueSize);
  constexpr int kFollowers = 6;
  auto turn = newTurn();

  // The atomics are read by the publishing thread while the follower runs. The other fields belong
  // to the follower's thread and may be read only after join().
  struct Follower {
    std::atomic<int> last{-1};
    std::atomic<bool> started{false};
    std::vector<int> seen;
    int lives = 0;
    bool sawDone = false;
    std::thread thread;
  };
  // Sized once and never grown: the elements hold atomics and cannot be moved, and the threads
  // keep references to them.
  std::vector<Follower> followers(kFollowers);
  auto run = [this](Follower& f) {
    auto res = follow("s1");
    // Leaves without an assertion on this thread; the failure shows later as a wrong size of seen.
    if (!res || res->status != 200) return;
    for (;;) {
      auto line = res->body->readLine(1 << 20);
      if (!line || !*line) return;
      if (!(*line)->starts_with("data: ")) continue;
      auto ev = decodeSSEEvent(std::string_view(**line).substr(6));
      if (!ev) continue;
      if (ev->type == "live") ++f.lives;
      if (ev->type == "done") f.sawDone = true;
      if (ev->type == "tool_result") {
        f.seen.push_back(std::stoi(ev->content));
        f.last = f.seen.back();
      }
    }
  };

  // The fixed seed gives the same join points on each run. Sorting them lets one index walk the
  // list, and the inner while loop starts several followers when they share a point.
  std::mt19937 rng(11);
  std::vector<int> joinAt;
  for (int i = 0; i < kFollowers; ++i) joinAt.push_back(static_cast<int>(rng() % kEvents));
  std::sort(joinAt.begin(), joinAt.end());
  std::size_t next = 0;
  for (int i = 0; i < kEvents; ++i) {
    while (next < joinAt.size() && joinAt[next] == i) {
      // Set before the thread exists, so the pacing check already waits for a follower that has
      // not connected yet.
      followers[next].started = true;
      followers[next].thread = std::thread(run, std::ref(followers[next]));
      ++next;
    }
    // Pace the publisher so that no reading follower falls a queue behind.
    if (i % 2048 == 0) {
      ASSERT_TRUE(testing::eventually(
          [&] {
            for (auto& f : followers) {
              // At i = 6144 each started follower must have reached event 2048. Up to 2048 more
              // events go out before the next check, so the lag stays below 6144, under the 8192 a
              // queue holds.
              if (f.started && f.last < i - 4096) return false;
            }
            return true;
          },
          60s));
    }
    // Tool results stay separate entries in the replay buffer; chunks would merge and could no
    // longer be counted one by one.
    turn->publish(event("tool_result", std::to_string(i), "t"));
  }
  turn->publish(event("done"));
  turn->finish();

  for (int i = 0; i < kFollowers; ++i) {
    auto& f = followers[i];
    f.thread.join();
    // The exact size, together with the index check below, rules out gaps, duplicates and
    // reordering where the replay hands over to the queue.
    ASSERT_EQ(f.seen.size(), static_cast<std::size_t>(kEvents)) << "follower " << i;
    for (int k = 0; k < kEvents; ++k) {
      if (f.seen[k] != k) FAIL() << "follower " << i << " event " << k << " is " << f.seen[k];
    }
    // A follower whose replay starts only after the finish may see no marker at all, hence at most
    // one and not exactly one.
    EXPECT_LE(f.lives, 1);
    EXPECT_TRUE(f.sawDone);
  }
}

TEST_F(FollowerTest, FollowerThatNeverReadsIsDropped) {
  auto turn = newTurn();
  // Uses a bare socket, because the HTTP client might read ahead. The small receive buffer makes
  // the server's writes stall sooner.
  int fd = testing::connectLoopback(port);
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string request = "GET /ui/api/stream?session_key=s1 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Without this wait the events could all be published before the follower is attached, and the
  // zero count below would prove nothing.
  ASSERT_TRUE(testing::eventually([&] { return turn->subscriberCount() == 1; }));

  // Each event is large enough that the socket buffers fill long before 8192 of them.
  const std::string big(4096, 'x');
  for (int i = 0; i < 3 * static_cast<int>(kSubscriberQueueSize); ++i)
    turn->publish(event("tool_result", big, "t"));
  // Checked without polling: publish() itself must drop the follower, and must not block on it.
  EXPECT_EQ(turn->subscriberCount(), 0u);
  EXPECT_FALSE(turn->isDone());
  ::close(fd);
}

// The body of a chunked response, as far as it came; complete once the last chunk arrived.
struct Dechunked {
  std::string body;
  bool complete = false;
};
// Reads a hexadecimal size line, copies that many bytes and skips the closing CRLF. For "5", CRLF,
// "hello", CRLF starting at 0, the line ends at 1, the data starts at 3 and the next size line at
// 1+2+5+2 = 10. A chunk cut short is left out and complete stays false.
Dechunked dechunk(std::string_view raw) {
  Dechunked out;
  const auto head = raw.find("\r\n\r\n");
  if (head == std::string_view::npos) return out;
  for (std::size_t at = head + 4;;) {
    const auto eol = raw.find("\r\n", at);
    if (eol == std::string_view::npos) return out;
    const std::size_t size = std::stoul(std::string(raw.substr(at, eol - at)), nullptr, 16);
    if (size == 0) {
      out.complete = true;
      return out;
    }
    if (eol + 2 + size > raw.size()) return out;
    out.body.append(raw.substr(eol + 2, size));
    at = eol + 2 + size + 2;
  }
}

TEST_F(FollowerTest, AFollowerFarBehindInBytesIsCutOffWithAnErrorAndMayAttachAgain) {
  auto turn = newTurn();
  int fd = testing::connectLoopback(port);
  ASSERT_GE(fd, 0);
  // Makes recv() fail after 20 seconds, so a stream that never ends fails the test instead of
  // hanging it.
  timeval wait{.tv_sec = 20, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string request = "GET /ui/api/stream?session_key=s1 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(testing::eventually([&] { return turn->subscriberCount() == 1; }));

  // 16 MiB, more than the socket buffers and the byte bound hold, in a quarter of the events the
  // count bound allows.
  constexpr int kEvents = 2048;
  for (int i = 0; i < kEvents; ++i) {
    std::string content = std::to_string(i);
    // Padding with spaces keeps the index readable: std::stoi stops at the first space, so "17"
    // and 8190 spaces give 17.
    content.resize(8192, ' ');
    turn->publish(event("tool_result", content, "t"));
  }
  EXPECT_EQ(turn->subscriberCount(), 0u);
  EXPECT_FALSE(turn->isDone());

  // What it held still arrives, in order, then the error; the page skips that (legacy_only) and
  // attaches again.
  std::string raw;
  // Looks for the zero-length chunk that ends the body, since the server may keep the connection
  // open afterwards.
  for (char buf[65536]; !raw.ends_with("\r\n0\r\n\r\n");) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the stream did not end";
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const Dechunked got = dechunk(raw);
  ASSERT_TRUE(got.complete);
  std::vector<SSEEvent> events;
  for (std::size_t at = 0; (at = got.body.find("data: ", at)) != std::string::npos;) {
    const auto end = got.body.find("\n\n", at);
    ASSERT_NE(end, std::string::npos);
    auto ev = decodeSSEEvent(std::string_view(got.body).substr(at + 6, end - at - 6));
    ASSERT_TRUE(ev) << ev.error().text();
    events.push_back(std::move(*ev));
    at = end;
  }
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().type, "live");
  const SSEEvent& last = events.back();
  EXPECT_EQ(last.type, "error");
  EXPECT_TRUE(last.legacyOnly);
  EXPECT_EQ(last.content,
            "This stream fell too far behind the turn and was cut off; attach again to receive its replay.");
  // The marker sits at position 0 and the error at the end, so position 1 must hold event 0,
  // position 2 event 1, and so on without a gap.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(std::stoi(events[i].content), int(i - 1));
  EXPECT_LT(events.size(), static_cast<std::size_t>(kEvents));

  auto again = follow("s1");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200);
  // Done must be published after the second follower attaches; otherwise it would arrive inside
  // the replay and not behind the marker.
  ASSERT_TRUE(testing::eventually([&] { return turn->subscriberCount() == 1; }));
  turn->publish(event("done", "end"));
  turn->finish();
  auto replayed = readAll(*again->body);
  ASSERT_GE(replayed.size(), 3u);
  // The list is n results plus live and done, so the last index is first + n - 1, or first + size
  // - 3. A replay starting at 1500 would have 550 entries, and 1500 + 550 - 3 = 2047.
  EXPECT_EQ(std::stoi(replayed.front().content) + replayed.size() - 3, static_cast<std::size_t>(kEvents - 1))
      << "the replay holds the newest events, then live and what followed";
  EXPECT_EQ(replayed[replayed.size() - 2].type, "live");
  EXPECT_EQ(replayed.back().type, "done");
}

TEST_F(FollowerTest, AFollowerHoldsNoneOfItsReplayOnceWritten) {
  // A follower that attached late keeps only what it has yet to write: the replay it was given
  // must not outlive the turn's own buffer, or every late follower would hold up to its bound.
  auto turn = newTurn();
  const std::string piece(256 * 1024, 'x');
  turn->publish(event("tool_result", piece, "t"));
  // A weak pointer lets the test see when the last owner lets go without being an owner itself.
  const std::weak_ptr<const SSEEvent> replayed = turn->events().front();

  auto res = follow("s1");
  ASSERT_TRUE(res);
  auto line = res->body->readLine(1 << 20);
  ASSERT_TRUE(line && *line);
  EXPECT_TRUE((*line)->find("\"tool_result\"") != std::string::npos);
  ASSERT_TRUE(res->body->readLine(1 << 20));  // the blank line after each frame
  auto live = res->body->readLine(1 << 20);
  ASSERT_TRUE(live && *live);
  EXPECT_EQ(**live, "data: {\"type\":\"live\"}");

  // Enough newer bytes that the turn's buffer drops the first event; the follower reads them all.
  for (std::size_t sent = 0; sent <= kReplayBytesLimit; sent += piece.size()) {
    turn->publish(event("tool_result", piece, "t"));
    // Two lines are read per event, but the blank line after "live" is still unread. Each round
    // therefore takes the previous frame's blank line and then its own data line, which keeps the
    // follower in step with the publisher.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(res->body->readLine(1 << 20));
  }
  EXPECT_LE(turn->replayBytes(), kReplayBytesLimit);
  EXPECT_TRUE(testing::eventually([&] { return replayed.expired(); }));
  // The follower is still attached, so the event was released because it had been written and not
  // because the connection ended.
  EXPECT_EQ(turn->subscriberCount(), 1u);
  res->body->close();
}

TEST_F(FollowerTest, DisconnectLeavesTheTurnRunning) {
  auto turn = newTurn();
  {
    auto res = follow("s1");
    ASSERT_TRUE(res);
    auto first = res->body->readLine(1 << 20);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "data: {\"type\":\"live\"}");
    res->body->close();
  }
  // The server notices the hang-up at the latest when it next writes.
  ASSERT_TRUE(testing::eventually([&] {
    // Publishing inside the polled condition gives the server something to write on each try; an
    // idle connection might not reveal the hang-up.
    turn->publish(event("thinking", "."));
    return turn->subscriberCount() == 0;
  }));
  // Losing its only follower must neither finish the turn, nor cancel its context, nor take it out
  // of the running turns.
  EXPECT_FALSE(turn->isDone());
  EXPECT_FALSE(turn->ctx().done());
  EXPECT_TRUE(liveTurnRunning("s1"));
}

}  // namespace
}  // namespace kelto
