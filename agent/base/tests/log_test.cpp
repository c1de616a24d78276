#include "base/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "support/log_capture.hpp"

namespace kelto {
namespace {

std::string localStamp(std::time_t t) {
  std::tm tmv{};
  localtime_r(&t, &tmv);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tmv);
  return buf;
}

// The clock the log reads. std::time reads a coarser one, which can still show the last second
// for a few milliseconds after the line's clock has moved on.
std::time_t now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// A line is the date and time it was logged at, its source file and line, and the message;
// the time moves on with the clock, also for lines logged within one run of the process.
TEST(LogLine, LinesCarryTheTimeTheyWereLoggedAtTheirSourceAndTheirMessage) {
  testing::LogCapture logs;
  for (int n = 0; n < 2; ++n) {
    const std::time_t before = now();
    logLine("/src/agent/turns/model_rounds.cpp", 42, "first");
    logLine("plain.cpp", 7, "second\n");
    const std::time_t after = now();
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
      const std::string stamp = line.substr(0, 20);
      EXPECT_TRUE(stamp == localStamp(before) || stamp == localStamp(after)) << line;
    }
    EXPECT_EQ(lines[0].substr(20), "model_rounds.cpp:42: first");
    EXPECT_EQ(lines[1].substr(20), "plain.cpp:7: second");
    if (n == 0) {
      // Into the next second, where the first lines' time no longer holds.
      std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(after + 1) +
                                    std::chrono::milliseconds(10));
      logs.clear();
    }
  }

  setLogStyle("[mcp] ", false);
  logs.clear();
  const std::time_t before = now();
  logLine("x.cpp", 1, "styled");
  const std::time_t after = now();
  setLogStyle("", true);
  ASSERT_EQ(logs.lines().size(), 1u);
  const std::string line = logs.lines()[0];
  EXPECT_TRUE(line == "[mcp] " + localStamp(before) + "styled" || line == "[mcp] " + localStamp(after) + "styled")
      << line;
}

}  // namespace
}  // namespace kelto
