// Route registration on the path multiplexer: a pattern registered twice is refused, not replaced,
// and the table of patterns.
#include <gtest/gtest.h>

#include "base/http_server.hpp"
#include "support/recording_writer.hpp"

namespace kelto::http {
namespace {

Handler answers(std::string text) {
  return [text = std::move(text)](ResponseWriter& w, Request&) { (void)w.write(text); };
}

std::string bodyFor(const Handler& h, const std::string& path) {
  testing::RecordingWriter w;
  Request r = testing::makeRequest("GET", path);
  h(w, r);
  return w.body();
}

TEST(ServeMuxRegistrationTest, SecondRegistrationIsRefusedAndNamed) {
  ServeMux mux;
  mux.handle("/x", answers("first"));
  mux.handle("/x/", answers("tree"));  // the subtree is a pattern of its own
  EXPECT_TRUE(mux.status().has_value());

  mux.handle("/x", answers("second"));
  mux.handle("/x/", answers("second tree"));
  Status st = mux.status();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "http: multiple registrations for /x");  // the first refusal

  // The first handlers keep serving, through the mux and through a copy taken afterwards.
  Handler h = mux.asHandler();
  EXPECT_EQ(bodyFor(h, "/x"), "first");
  EXPECT_EQ(bodyFor(h, "/x/y"), "tree");
  testing::RecordingWriter w;
  Request r = testing::makeRequest("GET", "/x");
  mux.serve(w, r);
  EXPECT_EQ(w.body(), "first");

  // Later registrations of new patterns still work; the refusal stays reported.
  mux.handle("/y", answers("y"));
  EXPECT_EQ(bodyFor(mux.asHandler(), "/y"), "y");
  EXPECT_FALSE(mux.status().has_value());
  // The table lists both kinds of pattern, each once.
  EXPECT_EQ(mux.patterns(), (std::vector<std::string>{"/x", "/x/", "/y"}));
}

}  // namespace
}  // namespace kelto::http
