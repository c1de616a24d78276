// The streamed multipart reader, fed in pieces of every size, and the attachment header.
#include "base/multipart.hpp"

#include <gtest/gtest.h>

namespace kelto::http {
namespace {

// A source handing out the body at most `step` bytes a read.
MultipartReader::Source pieces(std::string body, size_t step) {
  // The read position sits behind a shared_ptr, so copies of the returned lambda go on from one
  // common place in the body.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(body), 0);
  return [state, step](std::span<char> buf) -> Result<size_t> {
    auto& [text, at] = *state;
    // The smallest of the three limits wins: with a step of 5, room for 7 and 3 bytes left, 3 are
    // copied. Once the body is used up this gives 0, which marks the end.
    size_t n = std::min({step, buf.size(), text.size() - at});
    std::copy_n(text.data() + at, n, buf.data());
    at += n;
    return n;
  };
}

// Opens the body, moves to its first part and collects that part's content. TRY hands the first
// error to the caller, so a failure at any stage comes out as this function's result.
Result<std::string> firstFile(const std::string& body, size_t step, std::string* name = nullptr) {
  auto r = TRY(MultipartReader::open("multipart/form-data; boundary=\"XyZ\"", pieces(body, step)));
  TRY(r.firstPart());
  if (name) *name = r.formName() + "|" + r.fileName();
  std::string out;
  // Smaller than the 18 bytes of content in the first test, so one part takes several reads and
  // the reader must keep its place between them.
  char buf[7];
  for (;;) {
    size_t n = TRY(r.read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

TEST(MultipartReaderTest, FirstPartWhateverThePieces) {
  // Content holding the boundary's look-alikes and CRLFs; a preamble; a second part never read.
  const std::string content = "a\r\n--Xy\r\n-XyZ\r\n\r\nb";
  // The CRLF before the closing boundary belongs to the delimiter and must not show up in the
  // content. The escaped quote in the file name has to come back as a plain one.
  const std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"q\\\"t.txt\"\r\nContent-Type: text/plain\r\n\r\n" +
                           content + "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"more\"\r\n\r\nx\r\n--XyZ--\r\n";
  // A step of 1 splits the boundary at every byte, while 4096 hands over the whole body in one
  // read.
  for (size_t step : {1, 2, 3, 5, 16, 4096}) {
    std::string name;
    auto got = firstFile(body, step, &name);
    ASSERT_TRUE(got) << step << ": " << got.error().text();
    EXPECT_EQ(*got, content) << step;
    EXPECT_EQ(name, "file|q\"t.txt") << step;
  }
}

TEST(MultipartReaderTest, NextPartWalksEveryPartWhateverThePieces) {
  // The first part is left half read; the second holds a boundary look-alike.
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{\"a\":1}\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n"
                           "x\r\n-XyZ\r\n--XyZ--\r\n";
  for (size_t step : {1, 2, 3, 7, 4096}) {
    auto r = MultipartReader::open("multipart/form-data; boundary=XyZ", pieces(body, step));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->firstPart()) << step;
    EXPECT_EQ(r->formName(), "metadata");
    char one[1];
    // Takes one of the seven bytes of the metadata, so nextPart has to skip the other six before
    // it reaches the file part.
    ASSERT_EQ(r->read(one).value_or(0), 1u);
    auto more = r->nextPart();
    ASSERT_TRUE(more.has_value()) << step << ": " << more.error().text();
    ASSERT_TRUE(*more);
    EXPECT_EQ(r->formName() + "|" + r->fileName(), "file|f.bin");
    std::string got;
    char buf[5];
    for (size_t n; (n = r->read(buf).value_or(0)) > 0;) got.append(buf, n);
    EXPECT_EQ(got, "x\r\n-XyZ") << step;
    // The closing boundary is a regular end: the call succeeds and its value is false, unlike the
    // cut body below.
    more = r->nextPart();
    ASSERT_TRUE(more.has_value()) << step;
    EXPECT_FALSE(*more) << step;
  }
  // A body cut inside a part fails instead of ending the form.
  auto cut = MultipartReader::open("multipart/form-data; boundary=XyZ", pieces(body.substr(0, 60), 4096));
  // The first 60 bytes hold the boundary line, the whole header block (58 bytes together) and two
  // bytes of content. The part therefore opens, and the missing end shows only when the reader
  // looks for the next one.
  ASSERT_TRUE(cut->firstPart());
  EXPECT_FALSE(cut->nextPart().has_value());
}

TEST(MultipartReaderTest, MalformedBodies) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {"", "multipart: NextPart: EOF"},
      {"--XyZ--\r\n", "multipart: NextPart: EOF"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"file\"", "multipart: NextPart: unexpected EOF"},
      {"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", "multipart: NextPart: malformed MIME header line"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\ncut short", "multipart: NextPart: unexpected EOF"},
  };
  // The last row has complete headers and breaks off in its content, yet reports the same text as
  // the break inside a header.
  for (const Case& c : cases) {
    auto got = firstFile(c.body, 3);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().text(), c.error) << c.body;
  }
  auto noBoundary = MultipartReader::open("multipart/form-data", pieces("", 1));
  ASSERT_FALSE(noBoundary);
  EXPECT_EQ(noBoundary.error().text(), "no multipart boundary param in Content-Type");
}

// A plain token stays bare, a space or quote brings quoting with backslashes, and a control or
// non-ASCII byte switches to percent-encoded UTF-8. Each Hebrew letter is two bytes there, so the
// first becomes %D7%93.
TEST(AttachmentDispositionTest, TokenQuotedOrEncoded) {
  EXPECT_EQ(attachmentDisposition("workspace.zip"), "attachment; filename=workspace.zip");
  EXPECT_EQ(attachmentDisposition("my file \"1\".txt"), "attachment; filename=\"my file \\\"1\\\".txt\"");
  EXPECT_EQ(attachmentDisposition("דוח.pdf"), "attachment; filename*=UTF-8''%D7%93%D7%95%D7%97.pdf");
  EXPECT_EQ(attachmentDisposition("a\nb"), "attachment; filename*=UTF-8''a%0Ab");
}

}  // namespace
}  // namespace kelto::http
