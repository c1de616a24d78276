// Serving a file with byte ranges and conditional requests: the status, range header and bytes of
// each request form.
#include "base/serve_content.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/memory_writer.hpp"
#include "support/temp_dir.hpp"

namespace kelto::http {
namespace {

// Requests go through serveFileContent for an open file, or serveBytesContent for a string, into
// an in-memory writer, and the tests compare status, Content-Range and body. The fixture writes
// 100 known bytes to a file and holds it open, so expected bodies are slices of the same string.
// The serve helper passes size and modification time itself, which lets the date tests build their
// headers around mod_ whatever time the file on disk carries.
class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Offset n holds the letter at n % 26, so offset 90 is 'm' (90 - 78 = 12). A slice of the
    // right length from a wrong place still shows up, unless it is off by a multiple of 26.
    for (int i = 0; i < 100; ++i) content_.push_back(static_cast<char>('a' + i % 26));
    testing::writeTestFile(dir_.file("f"), content_);
    fd_ = UniqueFd(::open(dir_.file("f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd_.get(), 0);
  }

  struct Served {
    int status;
    std::string range, body;
  };
  Served serve(Headers headers, const std::string& method = "GET") {
    MemoryResponseWriter w;
    Request r = inProcessRequest(method, "/f", "", std::move(headers));
    serveFileContent(w, r, fd_.get(), content_.size(), mod_);
    return {w.status(), w.headers().get("Content-Range"), w.body()};
  }

  testing::TempDir dir_;
  std::string content_;
  UniqueFd fd_;
  const SysTime mod_ = std::chrono::system_clock::now() - std::chrono::hours(1);
};

TEST_F(ServeContentTest, RangeForms) {
  // An end past the file is clamped: 95-1000 gives the 5 bytes 95 to 99, and a suffix of 500 gives
  // all 100 bytes, still as a 206. A start at or past the size has nothing to serve and gives 416.
  const struct {
    std::string range;
    int status;
    std::string contentRange;
    size_t from, length;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},
      {"bytes=90-", 206, "bytes 90-99/100", 90, 10},
      {"bytes=-5", 206, "bytes 95-99/100", 95, 5},
      {"bytes=-500", 206, "bytes 0-99/100", 0, 100},
      {"bytes=95-1000", 206, "bytes 95-99/100", 95, 5},
      {"bytes= 3 - 4 ", 206, "bytes 3-4/100", 3, 2},
      {"bytes=100-", 416, "bytes */100", 0, 0},
      {"bytes=-0", 416, "bytes */100", 0, 0},
      {"bytes=5-2", 200, "", 0, 100},   // malformed: the whole file
      {"bytes=0-1,5-6", 200, "", 0, 100},  // several ranges: the whole file
      {"bytes=x-3", 200, "", 0, 100},
      {"items=0-3", 200, "", 0, 100},
  };
  for (const auto& c : cases) {
    Headers h;
    h.set("Range", c.range);
    const Served s = serve(std::move(h));
    EXPECT_EQ(s.status, c.status) << c.range;
    EXPECT_EQ(s.range, c.contentRange) << c.range;
    // The body of a 416 is not compared, so from and length mean nothing in those rows.
    if (c.status != 416) {
      EXPECT_EQ(s.body, content_.substr(c.from, c.length)) << c.range;
    }
  }
}

TEST_F(ServeContentTest, ConditionalForms) {
  // HTTP dates carry whole seconds, so this one can lie up to a second before mod_. The comparison
  // has to drop the fraction of mod_, or the first row would see a newer file and answer 200
  // instead of 304.
  const std::string at = formatHTTPDate(std::chrono::floor<std::chrono::seconds>(mod_));
  const std::string before = formatHTTPDate(mod_ - std::chrono::hours(2));
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    size_t bodySize;
  } cases[] = {
      {{{"If-Modified-Since", at}}, 304, 0},
      {{{"If-Modified-Since", before}}, 200, 100},
      {{{"If-Modified-Since", at}, {"If-None-Match", "\"x\""}}, 200, 100},  // the tag decides
      {{{"If-Modified-Since", "not a date"}}, 200, 100},
      {{{"If-Unmodified-Since", before}}, 412, 0},
      {{{"If-Unmodified-Since", at}}, 200, 100},
      {{{"Range", "bytes=0-1"}, {"If-Range", at}}, 206, 2},
      {{{"Range", "bytes=0-1"}, {"If-Range", before}}, 200, 100},  // changed since: everything
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [k, v] : c.headers) h.set(k, v);
    const Served s = serve(std::move(h));
    EXPECT_EQ(s.status, c.status) << c.headers[0].first << ": " << c.headers[0].second;
    EXPECT_EQ(s.body.size(), c.bodySize) << c.headers[0].first;
  }
  const Served head = serve({}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// Bytes in memory have no modification time: ranges are served, conditions on a date are not.
TEST_F(ServeContentTest, BytesInMemory) {
  // Does the same as serve(), except that serveBytesContent takes no modification time.
  auto serveBytes = [&](std::vector<std::pair<std::string, std::string>> headers, const std::string& method) {
    MemoryResponseWriter w;
    Headers h;
    for (const auto& [k, v] : headers) h.set(k, v);
    Request r = inProcessRequest(method, "/f", "", std::move(h));
    serveBytesContent(w, r, content_);
    return Served{w.status(), w.headers().get("Content-Range"), w.body()};
  };
  EXPECT_EQ(serveBytes({{"Range", "bytes=10-19"}}, "GET").body, content_.substr(10, 10));
  EXPECT_EQ(serveBytes({{"Range", "bytes=100-"}}, "GET").status, 416);
  // The file form answers 304 to this date.
  const Served since = serveBytes({{"If-Modified-Since", formatHTTPDate(mod_)}}, "GET");
  EXPECT_EQ(since.status, 200);
  EXPECT_EQ(since.body, content_);
  // HEAD keeps the status of the range and drops only the body.
  const Served head = serveBytes({{"Range", "bytes=0-3"}}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace kelto::http
