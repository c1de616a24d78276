// The argument record of the mail tools: keys in any letter case, strict types, and absent told
// apart from empty and from zero.
#include <gtest/gtest.h>

#include "mail/email_tools.hpp"
#include "mail/gmail_executor.hpp"

namespace kelto {
namespace {

// Feeds raw JSON text to decodeGmailToolInput and emailReadFlag and checks which fields come out
// set, unset or refused. The first test mixes odd key case, nulls and unknown keys in one object;
// the later ones tell null, empty and zero apart, then run through values that must fail the
// decode. Both functions take text only, so no fixture or account is needed.
TEST(GmailToolInputTest, KeysIgnoreLetterCaseAndUnknownOnesAreIgnored) {
  auto in = decodeGmailToolInput(
      R"({"Account_ID":"a1","QUERY":"is:unread","max_results":5,"Message_Id":"m1","To":["x@y.z"],"cc":null,)"
      R"("reply_all":true,"Attachments":[{"PATH":"f.txt","Name":"n"},null],"extra":{"deep":[1]},"name":"L",)"
      R"("color":{"textcolor":"#000000"},"criteria":{"from":"a","size":3},"action":{"forward":"f@x"}})");
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->account, "a1");
  EXPECT_EQ(in->query, "is:unread");
  EXPECT_EQ(in->max, 5);
  EXPECT_EQ(in->message, "m1");
  EXPECT_EQ(in->to, std::vector<std::string>{"x@y.z"});
  EXPECT_TRUE(in->cc.empty());
  EXPECT_TRUE(in->replyAll);
  ASSERT_TRUE(in->attachments);
  ASSERT_EQ(in->attachments->size(), 2u);
  EXPECT_EQ((*in->attachments)[0].path, "f.txt");
  EXPECT_EQ((*in->attachments)[0].name, "n");
  // The null element still counts, as an attachment with an empty path, so it takes up an index in
  // the list.
  EXPECT_EQ((*in->attachments)[1].path, "");
  EXPECT_EQ(in->labelName, "L");
  ASSERT_TRUE(in->labelColor);
  EXPECT_EQ(in->labelColor->textColor, "#000000");
  ASSERT_TRUE(in->criteria);
  EXPECT_EQ(in->criteria->size, 3);
  EXPECT_EQ(in->filterAction->forward, "f@x");

  // An exact key wins over one that only matches ignoring case, in whatever order they come.
  EXPECT_EQ(decodeGmailToolInput(R"({"subject":"exact","Subject":"folded"})")->subject, "folded");
  // The key that comes later in the text supplies the value: "folded" stood last in the line
  // before, "exact" stands last here.
  EXPECT_EQ(decodeGmailToolInput(R"({"Subject":"folded","subject":"exact"})")->subject, "exact");
}

TEST(GmailToolInputTest, AbsentDiffersFromEmptyAndFromZero) {
  auto none = decodeGmailToolInput("{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->to);
  EXPECT_FALSE(none->attachments);
  EXPECT_FALSE(none->attachmentIndex);
  EXPECT_FALSE(none->add);
  EXPECT_FALSE(none->labelName);
  EXPECT_FALSE(none->criteria);

  auto empty = decodeGmailToolInput(R"({"to":[],"attachments":[],"attachment_index":0,"name":"","add_labels":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->to, std::vector<std::string>{});
  EXPECT_EQ(empty->attachments->size(), 0u);
  EXPECT_EQ(empty->attachmentIndex, 0);
  EXPECT_EQ(empty->labelName, "");
  EXPECT_EQ(empty->add, std::vector<std::string>{});

  // An explicit null counts as absent: attachment_index null is unset, while the 0 above is a real
  // index.
  auto nulls = decodeGmailToolInput(R"({"to":null,"attachment_index":null,"name":null,"criteria":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->to);
  EXPECT_FALSE(nulls->attachmentIndex);
  EXPECT_FALSE(nulls->labelName);
  EXPECT_FALSE(nulls->criteria);
}

TEST(GmailToolInputTest, AValueOfTheWrongTypeFailsTheWholeCall) {
  // Numbers must be written as integers that fit: 1e2 equals 100 but is refused for its form, and
  // 18446744073709551615 is 2^64-1, beyond a signed 64-bit range. Unknown keys, ignored at the top
  // level, are refused inside criteria.
  const std::vector<std::string> refused = {
      "",
      "[]",
      "\"text\"",
      "{",
      R"({"query":["is:unread"]})",
      R"({"to":"bob@example.com"})",
      R"({"to":[1]})",
      R"({"max_results":"5"})",
      R"({"max_results":1.5})",
      R"({"max_results":1e2})",
      R"({"max_results":18446744073709551615})",
      R"({"reply_all":"true"})",
      R"({"attachments":{"path":"x"}})",
      R"({"attachments":[{"path":7}]})",
      R"({"attachments":["x"]})",
      R"({"color":"red"})",
      R"({"criteria":{"from":"a","unknown":1}})",
      R"({"action":{"addLabelIds":"INBOX"}})",
      R"({"attachment_index":-0.5})",
  };
  for (const std::string& raw : refused) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(decodeGmailToolInput(raw));
  }
  // -1 decodes, so this step checks the type and not the range; code that uses the index has to
  // handle negatives.
  EXPECT_EQ(decodeGmailToolInput(R"({"attachment_index":-1})")->attachmentIndex, -1);
}

TEST(EmailReadFlagTest, OnlyAJSONBooleanIsARead) {
  EXPECT_EQ(emailReadFlag(R"({"read":true})"), true);
  EXPECT_EQ(emailReadFlag(R"({"Read":false})"), false);
  for (const char* raw : {R"({"read":"true"})", R"({"read":null})", "{}", R"({"read":1})", "[]"}) {
    SCOPED_TRACE(raw);
    auto r = emailReadFlag(raw);
    // Asks whether the decode failed, not what the flag holds: {"read":false} is a success that
    // carries false.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "read must be true or false");
  }
}

}  // namespace
}  // namespace kelto
