// The writing side of a turn: exit steps and the held done event.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_writer.hpp"
#include "turns/turn_stream.hpp"

namespace kelto {
namespace {

TEST(ExitStepsTest, RunInReverseOnceAndPastAThrowingStep) {
  // Declared outside the block so that it outlives steps, whose lambdas refer to it; the check
  // after the block would also see a step repeated on destruction.
  std::vector<std::string> ran;
  {
    ExitSteps steps;
    steps.add("first", [&] { ran.push_back("first"); });
    steps.add("throws", [&] {
      ran.push_back("throws");
      throw std::runtime_error("boom");
    });
    steps.add("last", [&] { ran.push_back("last"); });
    steps.run();
    // The second run must add nothing, and the exception from the middle step must not leave the
    // first run.
    steps.run();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"last", "throws", "first"}));
}

class TurnWriterTest : public ::testing::Test {
 protected:
  // Hooks outlast a test, and those set below capture its locals by reference, so they are cleared
  // before another test can call them.
  void TearDown() override { setTurnStreamHooks({}); }

  // Returns a stream that has already begun; w is passed by reference and must outlive it.
  static std::shared_ptr<TurnStream> open(http::ResponseWriter& w, bool afterAction) {
    auto stream = std::make_shared<TurnStream>(w);
    stream->begin({.ctx = Context::background(),
                   .session = "s",
                   .queueInputID = "q1",
                   .afterActionConfigured = afterAction,
                   .recorder = nullptr,
                   .contextTurn = std::make_shared<SessionContextTurn>()});
    return stream;
  }

  testing::RecordingWriter out;
};

TEST_F(TurnWriterTest, DoneWaitsForTheAfterActionAndCarriesThePromptSize) {
  std::vector<std::string> calls;
  for (bool actionFails : {false, true}) {
    SCOPED_TRACE(actionFails);
    // A fresh writer per pass keeps whole-body comparison possible, while calls gathers both
    // passes.
    testing::RecordingWriter writer;
    TurnStreamHooks hooks;
    hooks.scheduledContextAction = [&](const Context&, const std::string& q, const std::string&,
                                       const std::string& phase, const TurnEventSink&) -> Status {
      calls.push_back(phase + ":" + q);
      if (actionFails) return fail("no mailbox");
      return {};
    };
    hooks.finishScheduledContextActions = [&](const std::string& q) { calls.push_back("finish:" + q); };
    hooks.lastPromptTokens = [](const std::string&) { return std::int64_t{42}; };
    setTurnStreamHooks(hooks);
    auto stream = open(writer, true);
    stream->emit({.type = "done", .content = "hi"});
    // With an after action configured, emit holds the done event; finish() runs the action and
    // then writes it.
    EXPECT_EQ(writer.body(), "");
    stream->finish();
    // context_tokens is absent from the emitted event; the 42 comes from the lastPromptTokens
    // hook.
    const std::string done = "data: {\"type\":\"done\",\"content\":\"hi\",\"context_tokens\":42}\n\n";
    // A failed action adds an error frame ahead of done but does not suppress it.
    if (actionFails) {
      EXPECT_EQ(writer.body(),
                "data: {\"type\":\"error\",\"content\":\"The answer was saved, but its after action failed: "
                "no mailbox. The message will not be replayed.\"}\n\n" +
                    done);
    } else {
      EXPECT_EQ(writer.body(), done);
    }
    stream->close();
    // Emitting after close() is allowed and writes nothing.
    stream->emit({.type = "chunk", .content = "late"});
    EXPECT_EQ(writer.body().find("late"), std::string::npos);
  }
  // The finish hook follows the action in both passes, so a failure does not skip it.
  EXPECT_EQ(calls, (std::vector<std::string>{"after:q1", "finish:q1", "after:q1", "finish:q1"}));
}

TEST_F(TurnWriterTest, AFailedOrEmptyDoneSkipsTheAfterActionButIsWrittenAtOnce) {
  int actions = 0;
  TurnStreamHooks hooks;
  hooks.scheduledContextAction = [&](const Context&, const std::string&, const std::string&,
                                     const std::string&, const TurnEventSink&) -> Status {
    ++actions;
    return {};
  };
  setTurnStreamHooks(hooks);
  auto stream = open(out, false);
  stream->emit({.status = "answer", .type = "done"});
  // Read before finish(), which shows that emit itself wrote the frame.
  EXPECT_EQ(out.body(), "data: {\"status\":\"answer\",\"type\":\"done\"}\n\n");
  stream->finish();
  // Checked after finish(), the step that runs the action in the test above, so a late call would
  // be counted.
  EXPECT_EQ(actions, 0);
}

}  // namespace
}  // namespace kelto
