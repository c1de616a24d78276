// Handlers run without a connection: the in-memory writer they answer into and the request
// whose body they take whole.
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

TEST(InProcessRequest, HandsItsBodyOverOnceAndKeepsTheLimit) {
  Request r = inProcessRequest("POST", "/sync", std::string(100, 'b'));
  EXPECT_EQ(r.target, "/sync");
  EXPECT_EQ(r.contentLength, 100u);
  auto refused = r.readBody(99);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errorIs(refused.error(), errBodyTooLarge()));
  EXPECT_EQ(r.readBody(100).value_or("?"), std::string(100, 'b'));
  EXPECT_EQ(r.readBody(100).value_or("?"), "");

  // A body read in part goes on from where it stands.
  Request partial = inProcessRequest("POST", "/x", "abcdef");
  char two[2];
  ASSERT_EQ(partial.readSome(two).value_or(0), 2u);
  EXPECT_EQ(partial.readBody(10).value_or("?"), "cdef");
}

}  // namespace
}  // namespace kelto::http
