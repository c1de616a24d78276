// The NATS stream parser: a recorded session gives the same operations at every split point of
// its bytes, and malformed streams fail.
#include "manager/mesh/nats_ws.hpp"

#include <gtest/gtest.h>

namespace kelto::mesh {
namespace {

// What a session with nats-server 2.9 looks like from the client's side: the server's spacing,
// an empty reply field, a 503 status header, payloads holding CRLF.
constexpr std::string_view kRecorded =
    "INFO {\"server_id\":\"N1\",\"headers\":true,\"max_payload\":1048576,\"jetstream\":true}\r\n"
    "PONG\r\n"
    "MSG kelto.w1.agent.a1.commands 2 kelto.w1.agent.a1.command-results.c1 9\r\n{\"a\":\r\n1}\r\n"
    "MSG _INBOX.w1.a1.r0 1  28\r\n{\"stream\":\"EVENTS\", \"seq\":1}\r\n"
    "HMSG _INBOX.w1.a1.r1 1 16 16\r\nNATS/1.0 503\r\n\r\n\r\n"
    "HMSG subj 3 reply 34 36\r\nNATS/1.0\r\nNats-Msg-Id: w1:a1:e\r\n\r\nok\r\n"
    "PING\r\n"
    "+OK\r\n"
    "-ERR 'Permissions Violation for Publish to \"kelto.w1.agent.a1.heartbeat\"'\r\n"
    "msg lower 4 0\r\n\r\n";

std::string describe(const std::vector<NatsOp>& ops) {
  std::string out;
  for (const NatsOp& op : ops) {
    out += std::to_string(static_cast<int>(op.kind)) + "|" + op.subject + "|" + op.sid + "|" + op.reply + "|" +
           op.headers + "|" + op.payload + "|" + op.text + "\n";
  }
  return out;
}

TEST(NatsParserTest, EverySplitOfARecordedSessionGivesTheSameOperations) {
  NatsParser whole;
  std::vector<NatsOp> all;
  ASSERT_TRUE(whole.feed(kRecorded, all));
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0].kind, NatsOp::Kind::kInfo);
  EXPECT_EQ(all[2].reply, "kelto.w1.agent.a1.command-results.c1");
  EXPECT_EQ(all[2].payload, "{\"a\":\r\n1}");
  EXPECT_EQ(all[3].reply, "");
  EXPECT_EQ(all[3].payload, "{\"stream\":\"EVENTS\", \"seq\":1}");
  EXPECT_EQ(natsHeaderStatus(all[4].headers), 503);
  EXPECT_EQ(all[4].payload, "");
  EXPECT_EQ(all[5].payload, "ok");
  EXPECT_EQ(natsHeaderStatus(all[5].headers), 0);
  EXPECT_EQ(all[8].text, "Permissions Violation for Publish to \"kelto.w1.agent.a1.heartbeat\"");
  EXPECT_EQ(all[9].subject, "lower");
  const std::string want = describe(all);

  for (std::size_t i = 1; i < kRecorded.size(); ++i) {
    NatsParser p;
    std::vector<NatsOp> ops;
    ASSERT_TRUE(p.feed(kRecorded.substr(0, i), ops)) << i;
    ASSERT_TRUE(p.feed(kRecorded.substr(i), ops)) << i;
    ASSERT_EQ(describe(ops), want) << "split at " << i;
  }
  // One byte a frame.
  NatsParser bytes;
  std::vector<NatsOp> ops;
  for (char c : kRecorded) ASSERT_TRUE(bytes.feed(std::string_view(&c, 1), ops));
  EXPECT_EQ(describe(ops), want);
}

TEST(NatsParserTest, MalformedStreamsFail) {
  const std::vector<std::string> bad = {
      "HELLO\r\n",
      "MSG a 1\r\n",
      "MSG a 1 x\r\n",
      "MSG a 1 3\r\nabcd\r\n",
      "HMSG a 1 9 4\r\n",
      "MSG a 1 99999999999\r\n",
      "PING extra\r\n",
      std::string(70000, 'x'),
  };
  for (const std::string& text : bad) {
    NatsParser p;
    std::vector<NatsOp> ops;
    EXPECT_FALSE(p.feed(text, ops)) << text.substr(0, 40);
  }
}

TEST(NatsParserTest, HPubCountsTheHeaderBlock) {
  EXPECT_EQ(natsHPub("s", "r", "Nats-Msg-Id: x\r\n", "{}"),
            "HPUB s r 28 30\r\nNATS/1.0\r\nNats-Msg-Id: x\r\n\r\n{}\r\n");
}

}  // namespace
}  // namespace kelto::mesh
