// The in-memory response writer that handlers run without a connection answer into.
#include "base/memory_writer.hpp"

#include <gtest/gtest.h>

namespace kelto::http {
namespace {

TEST(MemoryResponseWriter, KeepsTheFirstStatusAndEveryByte) {
  MemoryResponseWriter none;
  EXPECT_EQ(none.statusOr200(), 200);
  EXPECT_FALSE(none.headerWritten());

  MemoryResponseWriter w;
  w.header().set("Content-Type", "text/event-stream");
  ASSERT_TRUE(w.write("a"));
  w.writeHeader(500);  // too late: the status stays
  ASSERT_TRUE(w.flush());
  ASSERT_TRUE(w.write("b"));
  EXPECT_EQ(w.statusOr200(), 200);
  EXPECT_EQ(w.body(), "ab");
  EXPECT_FALSE(w.hijack().has_value());

  MemoryResponseWriter refused;
  refused.writeHeader(409);
  EXPECT_EQ(refused.statusOr200(), 409);
  EXPECT_EQ(refused.body(), "");
}

}  // namespace
}  // namespace kelto::http
