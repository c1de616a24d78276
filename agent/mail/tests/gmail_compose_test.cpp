// Outgoing messages byte for byte: addresses, encoded words, reply headers and recipients, the
// MIME structure, the limits, attachment names, and files read from the working directory.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "mail/gmail_compose.hpp"
#include "mail/tests/gmail_fixture.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;

// The sender in the compose tests. Its address fills the From line, and replies drop it from the
// recipients they derive, so the expected headers below depend on this exact value.
const GmailProjectAccount kMailbox{.google = {}, .id = "g1", .email = "user@example.com", .mode = "full"};

// The defaults make the smallest input that composes once a recipient is given. The body "x"
// becomes "eA==" in base64, which is the text part to look for in the expected messages.
GmailToolInput sendInput(std::vector<std::string> to, std::string subject = "Hi", std::string body = "x") {
  GmailToolInput in;
  in.to = std::move(to);
  in.subject = std::move(subject);
  in.body = std::move(body);
  return in;
}

// Composes a new message that is neither a reply (null original) nor a draft (false). A failure
// comes back as text with an "error: " prefix, so a comparison shows the reason instead of reading
// an empty result.
std::string compose(const GmailToolInput& in, const std::vector<GmailOutgoingAttachment>& files = {}) {
  auto r = gmailComposeMIME(kMailbox, nullptr, files, false, in);
  return r ? r->raw : "error: " + r.error().text();
}

// The boundaries of a multipart message as B1, B2, ... in order of first appearance.
std::string namedBoundaries(std::string raw) {
  int n = 0;
  // The search goes on from the place of the last hit, in the text as already changed. A boundary
  // first appears in its own header, so replacing it shifts nothing before that place and the
  // position stays valid.
  for (size_t at = 0; (at = raw.find("boundary=", at)) != std::string::npos;) {
    // Steps over the 9 characters of "boundary=". The next 60 are the boundary, the length that
    // the nesting test checks at its end.
    at += 9;
    const std::string b = raw.substr(at, 60);
    // The declaration and its delimiter lines change together. An outer multipart declares its
    // boundary before its parts do, so the outer one becomes B1 and a nested one B2.
    raw = replaceAll(raw, b, "B" + std::to_string(++n));
  }
  return raw;
}

// The results go straight into header lines. An address always ends up in angle brackets, and a
// display name is either quoted or, outside ASCII, turned into base64 encoded words.
TEST(GmailAddressesTest, EachEntryIsOneAddressInNormalForm) {
  struct Case {
    std::string in, out;
  };
  // "Smith, Bob" has to stay quoted, as a bare comma would separate two addresses. Encoded words
  // on input are decoded from their own charset and written again as UTF-8: the byte E9 in
  // iso-8859-1 is é, which becomes C3 A9 and gives "QW5kcsOp" for the whole name. Trailing
  // comments in parentheses are dropped.
  const std::vector<Case> ok = {
      {"bob@example.com", "<bob@example.com>"},
      {"Bob <bob@example.com>", "\"Bob\" <bob@example.com>"},
      {"  \"Smith, Bob\"   <bob@example.com> ", "\"Smith, Bob\" <bob@example.com>"},
      {"Bob \"the\" Builder <b@x.io>", "\"Bob the Builder\" <b@x.io>"},
      {"J. R. Doe <j@x.io>", "\"J. R. Doe\" <j@x.io>"},
      {"\"a \\\"q\\\" b\" <b@x.io>", "\"a \\\"q\\\" b\" <b@x.io>"},
      {"<\"john doe\"@example.com>", "<\"john doe\"@example.com>"},
      {"first.last+tag@example.com", "<first.last+tag@example.com>"},
      {"user@[127.0.0.1]", "<user@[127.0.0.1]>"},
      {"bob@example.com (the builder)", "<bob@example.com>"},
      {"דני <dani@example.co.il>", "=?utf-8?b?15PXoNeZ?= <dani@example.co.il>"},
      {"=?UTF-8?Q?Jos=C3=A9?= <j@x.io>", "=?utf-8?b?Sm9zw6k=?= <j@x.io>"},
      {"=?iso-8859-1?q?Andr=E9?= <a@x.io>", "=?utf-8?b?QW5kcsOp?= <a@x.io>"},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.in);
    auto r = gmailAddresses({c.in});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->at(0), c.out);
  }
  // A long name is split into several words, none cutting a character.
  auto longName = gmailAddresses({std::string(40, 'x') + "\u05d0 " + std::string(40, 'y') + " <l@x.io>"});
  // The name has 83 bytes: 40 x, 2 for the Hebrew letter, a space and 40 y. The first word takes
  // 45 of them, which is 60 base64 characters and 72 with its frame, within the 75 an encoded word
  // may have. The other 38 bytes go into the second word.
  ASSERT_TRUE(longName);
  EXPECT_EQ(longName->at(0),
            "=?utf-8?b?eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eNeQIHl5?= "
            "=?utf-8?b?eXl5eXl5eXl5eXl5eXl5eXl5eXl5eXl5eXl5eXl5eXl5eXl5eXk=?= <l@x.io>");
  // An entry that holds a list or a group is refused, since each string stands for one address.
  // Line breaks are refused even at the very end, because they would end the header line and let
  // the rest count as a new header.
  for (const std::string& bad : {std::string("a@x.com, b@x.com"), std::string("bob"), std::string("Bob <bob@x"),
                                 std::string("bob@x.com\r\nBcc: eve@x.com"), std::string("bob@x.com\n"),
                                 std::string("a..b@x.com"), std::string(""), std::string("group: a@x.com;"),
                                 std::string("\"open@x.com")}) {
    SCOPED_TRACE(bad);
    // A valid address comes first to show that one bad entry fails the whole call, with no partial
    // list returned. The error does not tell which entry was bad.
    auto r = gmailAddresses({"ok@x.com", bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid email recipient");
  }
}

// Whole messages are compared, so the order of the header lines is part of what is fixed here. Bcc
// is written into the message like To and Cc.
TEST(GmailComposeTest, APlainMessageByteForByte) {
  GmailToolInput in = sendInput({"Bob <bob@example.com>", "c@x.io"});
  in.cc = {"d@x.io"};
  in.bcc = {"e@x.io"};
  EXPECT_EQ(compose(in),
            "From: <user@example.com>\r\nTo: \"Bob\" <bob@example.com>, <c@x.io>\r\nCc: <d@x.io>\r\nBcc: <e@x.io>\r\n"
            "Subject: Hi\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n\r\neA==\r\n");
  // Anything but printable ASCII and tabs goes into Q-encoded words.
  EXPECT_TRUE(compose(sendInput({"a@x.io"}, "Tab\tok")).find("\r\nSubject: Tab\tok\r\n") != std::string::npos);
  // In a Q-encoded word an underscore stands for a space, so a real underscore has to become =5F.
  // The equals and question marks are escaped because they belong to the syntax of the word, while
  // the percent sign stays as it is.
  EXPECT_TRUE(compose(sendInput({"a@x.io"}, "Caf\u00e9 = 100% _ok?"))
                  .find("\r\nSubject: =?UTF-8?q?Caf=C3=A9_=3D_100%_=5Fok=3F?=\r\n") != std::string::npos);
  // One letter outside ASCII puts the whole subject into encoded words. The first takes 63
  // letters, which with the 12 characters of its frame makes exactly 75. The other 7 letters and
  // the 6 characters of =D7=90 go into the second.
  const std::string longSubject = compose(sendInput({"a@x.io"}, std::string(70, 'a') + "\u05d0"));
  EXPECT_TRUE(longSubject.find("Subject: =?UTF-8?q?" + std::string(63, 'a') + "?= =?UTF-8?q?aaaaaaa=D7=90?=\r\n") !=
              std::string::npos)
      << longSubject;
}

// Each limit is tried at its last accepted value and one past it, so a comparison that is off by
// one fails here. Sizes are in bytes, with 500KB meaning 500,000.
TEST(GmailComposeTest, LimitsOfBodiesSubjectsAndRecipients) {
  const std::string body = "body_text is required and must be at most 500KB";
  const std::string recipients = "Provide at least one To recipient and no more than 100 recipients";
  GmailToolInput html = sendInput({"a@x.io"});
  html.html = std::string(500'001, 'h');
  // To and Cc count together: 60 + 41 = 101 is one too many, and removing one Cc entry gives the
  // accepted 100. The addresses repeat, so the limit is on entries and not on distinct addresses.
  GmailToolInput many = sendInput(std::vector<std::string>(60, "a@x.io"));
  many.cc = std::vector<std::string>(41, "c@x.io");
  GmailToolInput hundred = many;
  hundred.cc.pop_back();
  struct Case {
    std::string name;
    GmailToolInput in;
    std::string error;  // "" when it composes
  };
  // A body of nothing but white space counts as missing. An HTML body over its limit gives the
  // same error as the text body, although that text names body_text.
  const std::vector<Case> cases = {
      {"blank body", sendInput({"a@x.io"}, "s", " \n\t"), body},
      {"body at the limit", sendInput({"a@x.io"}, "s", std::string(500'000, 'b')), ""},
      {"body over", sendInput({"a@x.io"}, "s", std::string(500'001, 'b')), body},
      {"html over", html, body},
      {"no To", sendInput({}), recipients},
      {"101 recipients", many, recipients},
      {"100 recipients", hundred, ""},
      {"998-byte subject", sendInput({"a@x.io"}, std::string(998, 's')), ""},
      {"999-byte subject", sendInput({"a@x.io"}, std::string(999, 's')), "Invalid email subject"},
      {"subject with a line feed", sendInput({"a@x.io"}, "a\nBcc: x@y.z"), "Invalid email subject"},
      {"bad recipient", sendInput({"a@x.io", "nobody"}), "Invalid email recipient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gmailComposeMIME(kMailbox, nullptr, {}, false, c.in);
    // Success is turned into an empty string, so one comparison covers both the cases that compose
    // and those that fail.
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
  }
  // The draft flag lifts the need for a recipient: the same empty To list fails as "no To" above.
  EXPECT_TRUE(gmailComposeMIME(kMailbox, nullptr, {}, true, sendInput({})));
  // The mailbox's own address is parsed too, as it goes into the From line. It has its own error
  // text, so it can be told from a bad recipient.
  GmailProjectAccount odd = kMailbox;
  odd.email = "not an address";
  EXPECT_EQ(gmailComposeMIME(odd, nullptr, {}, false, sendInput({"a@x.io"})).error().text(),
            "Invalid connected Gmail address");
  // 25 MB of files and both bodies at their limits pass every other check but not the message limit.
  GmailToolInput full = sendInput({"a@x.io"}, "s", std::string(500'000, 'b'));
  full.html = std::string(500'000, 'h');
  auto big = gmailComposeMIME(kMailbox, nullptr, {{.name = "f.bin", .mime = "application/octet-stream",
                                                   .data = std::string(25'000'000, 'z')}},
                              false, full);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "Encoded email exceeds the 35 MB message limit");
}

// An original with headers and no body, which is enough because a reply takes its recipients,
// subject and threading from the headers. The header order is kept as given.
GmailMessage original(std::vector<std::pair<std::string, std::string>> headers, std::string thread = "t7") {
  GmailMessage m;
  m.id = "m1";
  m.threadID = std::move(thread);
  for (auto& [k, v] : headers) m.payload.headers.push_back({k, v});
  return m;
}

// A case lists the headers of the original and the header lines that the reply must start with.
// The original is never sent anywhere; it is passed directly to the compose call.
TEST(GmailComposeTest, RepliesTakeRecipientsSubjectAndThreadingFromTheOriginal) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool replyAll, draft;
    std::string head;  // the header lines before MIME-Version, or the error
  };
  const std::vector<std::pair<std::string, std::string>> base = {
      {"From", "a@x.com"}, {"To", "user@example.com, c@x.com"}, {"Cc", "A@x.com"},
      {"Subject", "Plans"}, {"Message-ID", "<m1@x>"},           {"References", "<r0@x>"}};
  // Returns a copy of the base headers with some replaced in place or added at the end. An empty
  // value keeps the header but leaves it blank, which the cases use to stand for a missing one.
  auto with = [&](std::vector<std::pair<std::string, std::string>> changes) {
    auto h = base;
    for (auto& [k, v] : changes) {
      // This match is exact in letter case, unlike the header lookup under test. The lower-case
      // "reply-to" is therefore added as a new header, and the case shows that composing finds it
      // all the same.
      auto it = std::ranges::find(h, k, &std::pair<std::string, std::string>::first);
      if (it == h.end()) {
        h.emplace_back(k, v);
      } else {
        it->second = v;
      }
    }
    return h;
  };
  const std::string from = "From: <user@example.com>\r\n";
  // A reply to one's own message has no recipient left once the own address is dropped, so it
  // fails unless it is a draft, which then has no To line. An undisclosed group is valid and adds
  // nobody. A broken To header matters only when replying to all; otherwise it is not looked at.
  // References gets the Message-ID at its end, or consists of it when there were none before.
  const std::vector<Case> cases = {
      {"reply all", base, true, false,
       from + "To: <a@x.com>\r\nCc: <c@x.com>\r\nSubject: Re: Plans\r\nIn-Reply-To: <m1@x>\r\nReferences: <r0@x> <m1@x>\r\n"},
      {"sender only", base, false, false,
       from + "To: <a@x.com>\r\nSubject: Re: Plans\r\nIn-Reply-To: <m1@x>\r\nReferences: <r0@x> <m1@x>\r\n"},
      {"no references", with({{"References", ""}}), false, false,
       from + "To: <a@x.com>\r\nSubject: Re: Plans\r\nIn-Reply-To: <m1@x>\r\nReferences: <m1@x>\r\n"},
      {"reply-to wins", with({{"reply-to", "Desk <desk@x.com>"}}), false, false,
       from + "To: \"Desk\" <desk@x.com>\r\nSubject: Re: Plans\r\nIn-Reply-To: <m1@x>\r\nReferences: <r0@x> <m1@x>\r\n"},
      {"RE: kept", with({{"Subject", "RE: Plans"}}), false, false,
       from + "To: <a@x.com>\r\nSubject: RE: Plans\r\nIn-Reply-To: <m1@x>\r\nReferences: <r0@x> <m1@x>\r\n"},
      {"no subject", with({{"Subject", ""}}), false, false,
       from + "To: <a@x.com>\r\nSubject: Re: \r\nIn-Reply-To: <m1@x>\r\nReferences: <r0@x> <m1@x>\r\n"},
      {"own message", with({{"From", "User <USER@example.com>"}}), false, false,
       "Provide at least one To recipient and no more than 100 recipients"},
      {"own message as a draft", with({{"From", "User <USER@example.com>"}}), false, true,
       from + "Subject: Re: Plans\r\nIn-Reply-To: <m1@x>\r\nReferences: <r0@x> <m1@x>\r\n"},
      {"sender also in Cc", with({{"Cc", "A@X.com, d@x.com, user@EXAMPLE.com"}}), true, false,
       from + "To: <a@x.com>\r\nCc: <c@x.com>, <d@x.com>\r\nSubject: Re: Plans\r\nIn-Reply-To: <m1@x>\r\n"
              "References: <r0@x> <m1@x>\r\n"},
      {"undisclosed recipients", with({{"To", "undisclosed-recipients:;"}, {"Cc", ""}}), true, false,
       from + "To: <a@x.com>\r\nSubject: Re: Plans\r\nIn-Reply-To: <m1@x>\r\nReferences: <r0@x> <m1@x>\r\n"},
      {"no Message-ID", with({{"Message-ID", ""}}), false, false, "Original message lacks valid reply headers"},
      {"broken References", with({{"References", "<r0@x>\r\nBcc: e@x"}}), false, false,
       "Original message lacks valid reply headers"},
      {"bad sender", with({{"From", "nobody"}}), false, false, "Original sender address is invalid"},
      {"bad To", with({{"To", "a@x.com, <broken"}}), true, false, "Original recipients are invalid"},
      {"bad To without reply all", with({{"To", "<broken"}}), false, false,
       from + "To: <a@x.com>\r\nSubject: Re: Plans\r\nIn-Reply-To: <m1@x>\r\nReferences: <r0@x> <m1@x>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The To, Bcc and subject given here must not show up in any expected header. They do not fill
    // gaps either: the "own message" case still fails for want of a recipient although a To
    // address is given.
    GmailToolInput in = sendInput({"ignored@x.com"}, "ignored", "ok");
    in.bcc = {"ignored@x.com"};
    in.replyAll = c.replyAll;
    const GmailMessage m = original(c.headers);
    auto r = gmailComposeMIME(kMailbox, &m, {}, c.draft, in);
    // The head field holds either headers or an error text, so no flag is needed. If a case ends
    // the other way than intended, the two kinds of text differ and the comparison fails.
    if (!r) {
      EXPECT_EQ(r.error().text(), c.head);
      continue;
    }
    EXPECT_EQ(r->raw.substr(0, r->raw.find("MIME-Version: 1.0\r\n")), c.head);
    // The thread comes from the original and is returned beside the raw message, because Gmail
    // takes it as a separate field when sending.
    EXPECT_EQ(r->threadID, "t7");
  }
}

TEST(GmailComposeTest, HtmlAndAttachmentsNestTheParts) {
  GmailToolInput in = sendInput({"a@x.io"});
  in.html = "<b>x</b>";
  // The message is composed twice, with different random boundaries. The offset from the second
  // still fits the first, because no boundary stands before MIME-Version and the headers up to
  // there are the same.
  EXPECT_EQ(namedBoundaries(compose(in)).substr(compose(in).find("MIME-Version")),
            "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=B1\r\n\r\n"
            "--B1\r\nContent-Transfer-Encoding: base64\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\neA==\r\n"
            "\r\n--B1\r\nContent-Transfer-Encoding: base64\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
            "PGI+eDwvYj4=\r\n\r\n--B1--\r\n");
  // One file for each way of writing a name: a plain token without quotes, a quoted string for
  // spaces and parentheses, and percent-encoded UTF-8 outside ASCII. The second type also has a
  // charset, which must be dropped in favour of the name. The third file is empty.
  const std::vector<GmailOutgoingAttachment> files = {
      {.name = "report.pdf", .mime = "application/pdf", .data = "%PDF"},
      {.name = "my notes (1).txt", .mime = "text/plain; charset=utf-8", .data = "n"},
      {.name = "\u05d3\u05d5\u05d7 final.pdf", .mime = "application/pdf", .data = ""},
  };
  const std::string raw = namedBoundaries(compose(in, files));
  // The two bodies form a group of their own inside the mixed message, and that group is closed by
  // --B2-- before the first attachment. Text comes before HTML, since readers take the last
  // alternative they can show. The empty file still gets a part, with one blank line as its data.
  EXPECT_EQ(raw.substr(raw.find("MIME-Version")),
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B1\r\n\r\n"
            "--B1\r\nContent-Type: multipart/alternative; boundary=B2\r\n\r\n"
            "--B2\r\nContent-Transfer-Encoding: base64\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\neA==\r\n"
            "\r\n--B2\r\nContent-Transfer-Encoding: base64\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
            "PGI+eDwvYj4=\r\n\r\n--B2--\r\n"
            "\r\n--B1\r\nContent-Disposition: attachment; filename=report.pdf\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Type: application/pdf; name=report.pdf\r\n\r\nJVBERg==\r\n"
            "\r\n--B1\r\nContent-Disposition: attachment; filename=\"my notes (1).txt\"\r\n"
            "Content-Transfer-Encoding: base64\r\nContent-Type: text/plain; name=\"my notes (1).txt\"\r\n\r\nbg==\r\n"
            "\r\n--B1\r\nContent-Disposition: attachment; filename*=utf-8''%D7%93%D7%95%D7%97%20final.pdf\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Type: application/pdf; name*=utf-8''%D7%93%D7%95%D7%97%20final.pdf\r\n\r\n\r\n"
            "\r\n--B1--\r\n");
  // Without HTML the first part of a mixed message is the text part itself.
  const std::string plain = namedBoundaries(compose(sendInput({"a@x.io"}), {files[0]}));
  EXPECT_NE(plain.find("boundary=B1\r\n\r\n--B1\r\nContent-Transfer-Encoding: base64\r\nContent-Type: text/plain"),
            std::string::npos);
  // Boundaries are 60 fresh hex digits.
  const GmailMIMEPart a = gmailMultipart("mixed", {}), b = gmailMultipart("mixed", {});
  const std::string boundary = a.header.at("Content-Type")[0].substr(std::string("multipart/mixed; boundary=").size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.header.at("Content-Type"), b.header.at("Content-Type"));
}

TEST(GmailBase64Test, SeventySixColumnsAndACRLFAfterEveryLine) {
  // Even empty input gives a line end, which is why the empty attachment above has a blank line
  // for its data.
  EXPECT_EQ(gmailBase64(""), "\r\n");
  // 57 bytes are 19 groups of three, so 76 characters: one full line. With its line end that is
  // 78, and no empty line follows. One more byte starts a second line with "YQ==".
  const std::string one = gmailBase64(std::string(57, 'a'));
  EXPECT_EQ(one.size(), 78u);
  EXPECT_TRUE(one.ends_with("\r\n"));
  const std::string two = gmailBase64(std::string(58, 'a'));
  EXPECT_EQ(two, one + "YQ==\r\n");
}

// Unlike the loader further down, which refuses a bad name, this function always returns a usable
// one. It replaces characters and falls back to attachment.bin when nothing is left.
TEST(GmailAttachmentFilenameTest, OnlyASafeLastElementIsLeft) {
  struct Case {
    std::string in, out;
  };
  // Both kinds of slash separate path elements, and spaces and dots are trimmed from both ends. A
  // replaced character becomes one underscore whatever its length: the soft hyphen has two bytes
  // in UTF-8 and still gives one. Invisible and direction-changing characters are replaced, while
  // ordinary letters such as é stay.
  const std::vector<Case> cases = {
      {"C:\\Users\\me\\What?.pdf", "What_.pdf"},
      {"dir/sub/file.txt", "file.txt"},
      {"dir/", "dir"},
      {"", "attachment.bin"},
      {" . .. ", "attachment.bin"},
      {"..", "attachment.bin"},
      {"a<b>c:d\"e|f*g", "a_b_c_d_e_f_g"},
      {"bell\x07name\x7f.txt", "bell_name_.txt"},
      {"soft\u00adhyphen\u200bzero\u202eRTL\ufeff.txt", "soft_hyphen_zero_RTL_.txt"},
      {" .hidden. ", "hidden"},
      {"caf\u00e9.txt", "caf\u00e9.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(gmailAttachmentFilename(c.in), c.out) << c.in;
  std::string hebrew;
  for (int i = 0; i < 150; ++i) hebrew += "\u05d0";  // 300 bytes
  const std::string cut = gmailAttachmentFilename(hebrew);
  // The limit is in bytes: 180 bytes are 90 of these two-byte letters.
  EXPECT_EQ(cut.size(), 180u);
  EXPECT_TRUE(validUTF8(cut));
  // The name has 179 + 2 = 181 bytes. Cutting at 180 would leave half a letter, so the whole
  // letter goes and 179 bytes remain.
  EXPECT_EQ(gmailAttachmentFilename(std::string(179, 'a') + "\u05d0").size(), 179u);
  // The type follows the last extension in any letter case. A missing or unknown extension gives
  // the general binary type and not an error.
  EXPECT_EQ(gmailMediaType("Report.PDF"), "application/pdf");
  EXPECT_EQ(gmailMediaType("archive.tar.gz"), "application/gzip");
  EXPECT_EQ(gmailMediaType("noext"), "application/octet-stream");
  EXPECT_EQ(gmailMediaType("x.unknownext"), "application/octet-stream");
}

class GmailAttachmentsTest : public GmailToolTest {
 protected:
  // Writes a file below the workspace, creating its folders first, and returns the full path. A
  // second call with the same name replaces the content, which the budget test relies on.
  std::string file(const std::string& rel, std::string_view data) {
    const std::string path = workspace_.file(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeTestFile(path, std::string(data));
    return path;
  }
  Result<std::vector<GmailOutgoingAttachment>> load(std::vector<GmailAttachmentInput> items) {
    return loadGmailOutgoingAttachments(ctx(), items);
  }
  // Gives "ok" for a success, so a load that should have failed shows up as a plain text mismatch.
  static std::string errorOf(const Result<std::vector<GmailOutgoingAttachment>>& r) {
    return r ? "ok" : r.error().text();
  }
};

TEST_F(GmailAttachmentsTest, FilesInsideTheWorkspaceAreReadWithTheirNamesAndTypes) {
  file("docs/report.pdf", "%PDF-1.7");
  file("notes.txt", "n");
  // Three ways to name a file inside: relative, absolute, and with a ".." that does not leave the
  // workspace. A given name also decides the type, so notes.txt sent as renamed.md becomes
  // text/markdown.
  auto r = load({{.path = "docs/report.pdf", .name = ""},
                 {.path = workspace_.file("notes.txt"), .name = "renamed.md"},
                 {.path = "./docs/../notes.txt", .name = ""}});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].name, "report.pdf");
  EXPECT_EQ((*r)[0].mime, "application/pdf");
  EXPECT_EQ((*r)[0].data, "%PDF-1.7");
  EXPECT_EQ((*r)[1].name, "renamed.md");
  EXPECT_EQ((*r)[1].mime, "text/markdown");
  EXPECT_EQ((*r)[2].name, "notes.txt");
  // A link that stays inside is followed.
  ASSERT_EQ(::symlink("docs/report.pdf", workspace_.file("link.pdf").c_str()), 0);
  EXPECT_EQ(load({{.path = "link.pdf", .name = ""}})->at(0).data, "%PDF-1.7");
  EXPECT_TRUE(load({})->empty());
}

TEST_F(GmailAttachmentsTest, NothingOutsideTheWorkspaceOrPastTheLimitsIsRead) {
  TempDir outside;
  writeTestFile(outside.file("secret.txt"), "secret");
  // These links lie inside the workspace by name, one as a file and one as a folder on the way.
  // Comparing path texts would let them pass; what counts is where the path leads in the end.
  ASSERT_EQ(::symlink(outside.file("secret.txt").c_str(), workspace_.file("escape.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), workspace_.file("escape-dir").c_str()), 0);
  std::filesystem::create_directories(workspace_.file("folder"));
  // A plain open for reading waits on a pipe until somebody writes to it. If the loader opened it
  // that way, this test would hang rather than fail.
  ASSERT_EQ(::mkfifo(workspace_.file("pipe").c_str(), 0600), 0);
  file("ok.txt", "ok");
  const std::string outsideText = "Attachment paths must name files inside this conversation's workspace";
  const std::string badName =
      "Attachment name must be a filename without paths or control characters (up to 180 bytes)";
  struct Case {
    GmailAttachmentInput item;
    std::string error;
  };
  // The workspace itself gets the outside error, while a folder in it gets the one about regular
  // files. A missing file is reported by the path as given, without the full path on disk. Given
  // names are refused and not repaired: "a/b.txt" fails here, though gmailAttachmentFilename would
  // keep its last element.
  const std::vector<Case> cases = {
      {{.path = "../x", .name = ""}, outsideText},
      {{.path = "folder/../../x", .name = ""}, outsideText},
      {{.path = outside.file("secret.txt"), .name = ""}, outsideText},
      {{.path = "escape.txt", .name = ""}, outsideText},
      {{.path = "escape-dir/secret.txt", .name = ""}, outsideText},
      {{.path = "", .name = ""}, outsideText},
      {{.path = ".", .name = ""}, outsideText},
      {{.path = workspace_.path(), .name = ""}, outsideText},
      {{.path = "a\\b.txt", .name = ""}, outsideText},
      {{.path = "folder", .name = ""}, "Attachments must be regular files"},
      {{.path = "pipe", .name = ""}, "Attachments must be regular files"},
      {{.path = "missing.txt", .name = ""}, "open missing.txt: No such file or directory"},
      {{.path = "ok.txt", .name = "a/b.txt"}, badName},
      {{.path = "ok.txt", .name = ".."}, badName},
      {{.path = "ok.txt", .name = "tab\there"}, badName},
      {{.path = "ok.txt", .name = "rtl\u202e.txt"}, badName},
      {{.path = "ok.txt", .name = std::string(181, 'n')}, badName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.path + " as " + c.item.name);
    EXPECT_EQ(errorOf(load({c.item})), c.error);
  }
  // The named file does not exist, so an error about opening it would mean that reading began
  // before the entries were counted.
  EXPECT_EQ(errorOf(load(std::vector<GmailAttachmentInput>(21, {.path = "nothing-read", .name = ""}))),
            "At most 20 attachments are allowed");
}

TEST_F(GmailAttachmentsTest, TheBudgetIsTwentyFiveMillionBytesInAll) {
  std::vector<GmailAttachmentInput> items;
  // 20 files of 1,250,000 bytes make exactly 25,000,000, which is accepted, as is the highest
  // number of files.
  for (int i = 0; i < 20; ++i) {
    file("f" + std::to_string(i), std::string(1'250'000, 'a'));
    items.push_back({.path = "f" + std::to_string(i), .name = ""});
  }
  auto all = load(items);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), 20u);
  // One more byte in the last file brings the sum to 25,000,001. No single file comes near the
  // limit, so it is the total that is refused.
  file("f19", std::string(1'250'001, 'a'));
  EXPECT_EQ(errorOf(load(items)), "Attachments exceed the 25 MB total limit");
}

// Attaching a file reads it, so it needs the same permission as the file_read tool. Either switch
// is enough to stop it, with the same error text.
TEST_F(GmailAttachmentsTest, FileReadMustBeAllowedGloballyAndByTheProject) {
  file("ok.txt", "ok");
  exec("UPDATE permissions SET allowed=0 WHERE tool_name='file_read'");
  EXPECT_EQ(errorOf(load({{.path = "ok.txt", .name = ""}})), "file_read is disabled for this conversation");
  // The global switch is turned on again first, so that the second refusal can come only from the
  // project's policy.
  exec("UPDATE permissions SET allowed=1 WHERE tool_name='file_read'");
  ToolPolicy policy;
  policy.blockTools = {"file_read"};
  auto p = saveProjectWithModelSwitch({.name = "Blocked", .toolPolicy = policy});
  ASSERT_TRUE(p);
  // The policy takes effect through the conversation's project, so saving the project is not
  // enough without this step.
  assign(kConversation, p->id);
  EXPECT_EQ(errorOf(load({{.path = "ok.txt", .name = ""}})), "file_read is disabled for this conversation");
}

}  // namespace
}  // namespace kelto::testing
