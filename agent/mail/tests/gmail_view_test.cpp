// The message views the model reads: headers, the walk over nested parts, attachments, the
// 100,000-byte cuts and text in other character sets.
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "mail/gmail_executor.hpp"

namespace kelto {
namespace {

using nlohmann::json;

// Builds Gmail message resources as JSON and checks the view made from them. part and multipart
// assemble a payload tree, viewOf wraps it in a message, and gmailMessageFromJSON followed by
// gmailMessageViewWithAlternatives turns that into the view the tests compare. Keys passed in
// extra replace those of the part outright, so an extra body drops the encoded text and size set
// before it. The ID check at the end stands apart from the views.
json part(const std::string& mime, const std::string& text, json extra = json::object()) {
  json p{{"mimeType", mime}, {"filename", ""}, {"body", {{"size", text.size()}}}};
  if (!text.empty()) p["body"]["data"] = base64Encode(text, Base64::kURL);
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}
json multipart(const std::string& mime, std::vector<json> parts) {
  return {{"mimeType", mime}, {"filename", ""}, {"body", {{"size", 0}}}, {"parts", parts}};
}
// The message has no labelIds, so tests about labels build their own. both asks for body_text and
// body_html beside the chosen body.
json viewOf(const json& payload, bool withBody = true, bool both = false) {
  json m{{"id", "m1"}, {"threadId", "t1"}, {"snippet", "s"}, {"payload", payload}};
  return gmailMessageViewWithAlternatives(withBody, both, gmailMessageFromJSON(m));
}

TEST(GmailMessageViewTest, HeadersLabelsAndTheSearchViewStopThere) {
  json m{{"id", "m1"},
         {"threadId", "t1"},
         {"snippet", "hello"},
         {"labelIds", {"INBOX"}},
         {"payload",
          {{"mimeType", "text/plain"},
           {"headers",
            {{{"name", "FROM"}, {"value", "a@x"}},
             {{"name", "from"}, {"value", "second@x"}},
             {{"name", "Subject"}, {"value", "Hi"}}}},
           {"body", {{"data", base64Encode("body", Base64::kURL)}}}}}};
  // Whole-object equality also proves that the search view has no body, body_format or attachments
  // key. Header names match in any case and the first match wins, so "FROM" gives a@x and the
  // later "from" is passed over; headers not sent come out as "".
  const json search = gmailMessageViewWithAlternatives(false, false, gmailMessageFromJSON(m));
  EXPECT_EQ(search, (json{{"id", "m1"},
                          {"thread_id", "t1"},
                          {"snippet", "hello"},
                          {"labels", {"INBOX"}},
                          {"from", "a@x"},
                          {"to", ""},
                          {"cc", ""},
                          {"subject", "Hi"},
                          {"date", ""}}));
  // Without labelIds the view holds null, not an empty list.
  m.erase("labelIds");
  const json read = gmailMessageViewWithAlternatives(true, false, gmailMessageFromJSON(m));
  EXPECT_TRUE(read["labels"].is_null());
  // The line feed is added by the view after a collected part; the message itself holds only
  // "body".
  EXPECT_EQ(read["body"], "body\n");
  EXPECT_EQ(read["body_format"], "text");
  EXPECT_EQ(read["attachments"], json::array());
  EXPECT_FALSE(read.contains("truncated"));
  EXPECT_FALSE(read.contains("body_text"));
}

TEST(GmailMessageViewTest, NestedPartsAttachmentsAndTheBodyChoice) {
  const json attachment = part("application/pdf", "", {{"filename", "a.pdf"}, {"body", {{"attachmentId", "A1"}, {"size", 9}}}});
  // The attachmentId alone makes this an attachment, although its filename is empty.
  const json inlineImage = part("image/png", "png", {{"filename", ""}, {"body", {{"attachmentId", "A2"}, {"size", 3}}}});
  // Here the filename alone does it: the text stays out of the body, the attachment_id is empty,
  // and the size 8 is the length of "not body".
  const json namedText = part("text/plain", "not body", {{"filename", "notes.txt"}});
  // An attachment three levels down, inside mixed parts, keeps its running index.
  const json payload = multipart(
      "multipart/mixed",
      {multipart("multipart/alternative", {part("text/plain", "one"), part("text/html", "<b>one</b>")}),
       attachment, multipart("multipart/mixed", {multipart("multipart/mixed", {inlineImage, part("text/plain", "two")})}),
       namedText});
  const json v = viewOf(payload, true, true);
  // Text parts are joined in tree order across nesting levels, and plain text is preferred over
  // the HTML for body.
  EXPECT_EQ(v["body"], "one\ntwo\n");
  EXPECT_EQ(v["body_format"], "text");
  EXPECT_EQ(v["body_text"], "one\ntwo\n");
  EXPECT_EQ(v["body_html"], "<b>one</b>\n");
  EXPECT_EQ(v["attachments"],
            json::parse(R"([{"name":"a.pdf","mime_type":"application/pdf","size":9,"attachment_id":"A1","attachment_index":0},
                            {"name":"","mime_type":"image/png","size":3,"attachment_id":"A2","attachment_index":1},
                            {"name":"notes.txt","mime_type":"text/plain","size":8,"attachment_id":"","attachment_index":2}])"));

  EXPECT_EQ(viewOf(multipart("multipart/alternative", {part("text/html", "<p>x</p>")}))["body_format"], "html_source");
  const json none = viewOf(multipart("multipart/mixed", {attachment}));
  EXPECT_EQ(none["body"], "");
  // With no text of either type the format is still html_source, so that value does not prove
  // there is HTML to show.
  EXPECT_EQ(none["body_format"], "html_source");
  // Exactly text/plain: a parameterless match on the type, not a prefix.
  EXPECT_EQ(viewOf(part("text/plainish", "x"))["body"], "");
  // A part that does not decode adds nothing; trailing padding is fine.
  json broken = part("text/plain", "");
  // part leaves out data for empty text, so this puts in a string that is not base64.
  broken["body"]["data"] = "!!!";
  EXPECT_EQ(viewOf(multipart("multipart/mixed", {broken, part("text/plain", "ok")}))["body"], "ok\n");
}

TEST(GmailMessageViewTest, PartsDeeperThanTwentyAreSkipped) {
  // depth counts the multiparts around the text: at 20 the leaf is still read, at 21 it is skipped
  // without an error.
  const auto nested = [](int depth) {
    json p = part("text/plain", "deep");
    for (int i = 0; i < depth; ++i) p = multipart("multipart/mixed", {p});
    return p;
  };
  EXPECT_EQ(viewOf(nested(20))["body"], "deep\n");
  EXPECT_EQ(viewOf(nested(21))["body"], "");
}

TEST(GmailMessageViewTest, BodiesAreCutAtOneHundredThousandBytes) {
  const json big = viewOf(part("text/plain", std::string(150'000, 'a')));
  EXPECT_EQ(big["body"].get<std::string>().size(), 100'000u);
  EXPECT_EQ(big["truncated"], true);
  // Exactly the limit: the line feed after it is what gets cut.
  EXPECT_EQ(viewOf(part("text/plain", std::string(100'000, 'a')))["truncated"], true);
  // 99,999 letters and the added line feed make exactly 100,000 bytes, which still fits.
  EXPECT_FALSE(viewOf(part("text/plain", std::string(99'999, 'a'))).contains("truncated"));
  // A later part of the same type is not collected once the first filled the limit.
  const json two = viewOf(multipart("multipart/mixed", {part("text/plain", std::string(100'000, 'a')), part("text/plain", "b")}));
  EXPECT_EQ(two["body"].get<std::string>().find('b'), std::string::npos);
  // The cut falls on a character boundary.
  std::string letters;
  for (int i = 0; i < 60'000; ++i) letters += "\xd7\xa9";  // U+05E9, two bytes each
  // The leading "x" puts the letters at odd offsets: 1 + 2 * 49,999 = 99,999 bytes fit, and the
  // next letter would end at 100,001. Without it the cut would fall between two letters anyway and
  // prove nothing.
  const json cut = viewOf(part("text/plain", "x" + letters, {{"headers", {{{"name", "Content-Type"}, {"value", "text/plain; charset=utf-8"}}}}}));
  EXPECT_EQ(cut["body"].get<std::string>().size(), 99'999u);
  EXPECT_EQ(cut["truncated"], true);
  // Both bodies of a draft view are cut on their own.
  const json both = viewOf(multipart("multipart/alternative", {part("text/plain", std::string(100'001, 'p')), part("text/html", std::string(100'001, 'h'))}), true, true);
  EXPECT_EQ(both["body_text"].get<std::string>().size(), 100'000u);
  EXPECT_EQ(both["body_html"].get<std::string>().size(), 100'000u);
  EXPECT_EQ(both["truncated"], true);
}

TEST(GmailMessageViewTest, TextInOtherCharsetsReachesTheModelAsUTF8) {
  // Encodes the bytes as given and declares the charset in the part's own header, as a mail in
  // that charset would arrive.
  const auto withCharset = [](const std::string& contentType, const std::string& bytes) {
    return viewOf(part("text/plain", bytes, {{"headers", {{{"name", "content-type"}, {"value", contentType}}}}}))["body"]
        .get<std::string>();
  };
  // "שלום" in windows-1255 and ISO-8859-8.
  const std::string shalom = "\xf9\xec\xe5\xed";
  EXPECT_EQ(withCharset("text/plain; charset=windows-1255", shalom), "\u05e9\u05dc\u05d5\u05dd\n");
  // The charset value may be quoted and followed by other parameters; the next line has it last,
  // with its name in capitals.
  EXPECT_EQ(withCharset("text/plain; charset=\"ISO-8859-8\"; format=flowed", shalom), "\u05e9\u05dc\u05d5\u05dd\n");
  EXPECT_EQ(withCharset("text/plain; format=flowed; CHARSET=iso-8859-1", "caf\xe9"), "caf\u00e9\n");
  // Bytes the charset does not define become replacements; so do invalid UTF-8 bytes.
  EXPECT_EQ(withCharset("text/plain; charset=iso-8859-8", "a\xff" "b"), "a\uFFFDb\n");
  // The literal is split because "\xffb" would be read as one hex escape that swallows the b.
  EXPECT_EQ(withCharset("text/plain; charset=utf-8", "a\xff" "b"), "a\uFFFDb\n");
  EXPECT_EQ(withCharset("text/plain", "a\xc3\xa9"), "a\u00e9\n");
  // An unknown charset is treated like a missing one: the bytes are read as UTF-8 and the text is
  // kept.
  EXPECT_EQ(withCharset("text/plain; charset=x-unknown-charset", "a\xc3\xa9"), "a\u00e9\n");
  // The limit applies to the converted text: 60,000 two-byte letters from 60,000 bytes.
  const std::string body = withCharset("text/plain; charset=windows-1255", std::string(60'000, '\xf9'));
  // Converted, the letters take 120,000 bytes, so 50,000 of them remain and the line feed is cut
  // too. A limit on the raw 60,000 bytes would have cut nothing.
  EXPECT_EQ(body.size(), 100'000u);
}

TEST(PlainGmailIDTest, LettersDigitsUnderscoreAndHyphenUpTo128) {
  EXPECT_TRUE(plainGmailID("18f0a_B-9"));
  EXPECT_TRUE(plainGmailID(std::string(128, 'a')));
  // The "é" is refused as well, so only ASCII letters pass.
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("a/b"), std::string("a.b"),
                                std::string("a b"), std::string("é")})
    EXPECT_FALSE(plainGmailID(id)) << id;
}

}  // namespace
}  // namespace kelto
