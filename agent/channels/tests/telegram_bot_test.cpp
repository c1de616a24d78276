// The Telegram access test, the mention rule of groups, the reply chunk cut and the updates a
// poll hands over.
#include "channels/telegram_bot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "channels/chat_send.hpp"
#include "channels/telegram_cards.hpp"
#include "channels/tests/config_scope.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

TEST(TelegramAccess, ListsAudiencesAndGroups) {
  struct Case {
    std::string users, groups;
    std::map<std::string, std::string> audiences;
    std::int64_t user, chat;
    bool allowed;
  };
  const Case cases[] = {
      {"", "", {}, 111, 111, false},  // an empty list admits no one
      {"*", "", {}, 999, 999, true},
      {" 111 , x, 333", "", {}, 333, 333, true},
      {"111,333", "", {}, 222, 222, false},
      {"111", "", {}, 111, -100, true},  // every group while the group list is empty
      {"111", "-200", {}, 111, -100, false},
      {"111", "-200, -100", {}, 111, -100, true},
      {"", "", {{"222", "everyone"}}, 5, 222, true},  // an open chat admits every user
      {"", "-200", {{"-100", "everyone"}}, 5, -100, false},  // a group still needs its list
      {"", "", {{"222", "Everyone"}}, 5, 222, false},
  };
  for (const Case& c : cases) {
    ConfigScope scope([&](Config& cfg) {
      cfg.telegramAllowedUsers = c.users;
      cfg.telegramAllowedGroups = c.groups;
      cfg.telegramChatAudiences = c.audiences;
    });
    EXPECT_EQ(isTGAllowed(c.user, c.chat), c.allowed) << "users=" << c.users << " groups=" << c.groups
                                                      << " user=" << c.user << " chat=" << c.chat;
  }
}

TEST(TelegramMention, TextEntitiesAndReplies) {
  auto msg = [](std::string text, std::vector<TGEntity> entities = {}) {
    TGMessage m;
    m.text = std::move(text);
    m.entities = std::move(entities);
    return m;
  };
  TGMessage reply = msg("hi");
  reply.replyTo = TGReplyTo{TGUser{7001, "KELTO_test_bot", "", true}};
  TGMessage replyToPerson = msg("hi");
  replyToPerson.replyTo = TGReplyTo{TGUser{5, "kelto_test_bot", "", false}};
  TGMessage textMention = msg("hey you", {{"text_mention", 4, 3, TGUser{7001, "Kelto_Test_Bot", "", true}}});

  struct Case {
    const char* name;
    TGMessage m;
    bool addressed;
  };
  const Case cases[] = {
      {"plain", msg("hello"), false},
      {"handle in text", msg("@kelto_test_bot hello"), true},
      {"handle in other case, no entity", msg("@Kelto_Test_Bot hello"), false},
      // 😀 is two UTF-16 units: the entity starts at unit 3, byte 5.
      {"entity after emoji", msg("😀 @Kelto_Test_Bot hi", {{"mention", 3, 15, std::nullopt}}), true},
      {"entity with the space after it", msg("😀 @Kelto_Test_Bot hi", {{"mention", 3, 16, std::nullopt}}), true},
      {"entity counted in bytes", msg("😀 @Kelto_Test_Bot hi", {{"mention", 5, 16, std::nullopt}}), false},
      {"entity after Hebrew", msg("שלום @KELTO_TEST_BOT", {{"mention", 5, 15, std::nullopt}}), true},
      {"entity past the text", msg("hi @Kelto_Test_Bo", {{"mention", 3, 16, std::nullopt}}), false},
      {"entity inside a surrogate pair", msg("😀@Kelto_Test_Bot", {{"mention", 1, 16, std::nullopt}}), false},
      {"entity over another name", msg("@someone_else hi", {{"mention", 0, 13, std::nullopt}}), false},
      {"text mention", textMention, true},
      {"reply to the bot", reply, true},
      {"reply to a person of that name", replyToPerson, false},
  };
  for (const Case& c : cases) EXPECT_EQ(tgAddressesBot(c.m, "kelto_test_bot"), c.addressed) << c.name;
  EXPECT_FALSE(tgAddressesBot(msg("@ hi"), "")) << "no bot name yet";
}

TEST(TelegramReplyChunks, CutBetweenCharactersWithinTheLimit) {
  const std::string hebrew(3999, 'a');
  struct Case {
    std::string text;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"", {}},
      {std::string(4000, 'x'), {4000}},
      {std::string(4001, 'x'), {4000, 1}},
      {hebrew + "ש" + "b", {3999, 3}},              // a two-byte letter never straddles the cut
      {std::string(3998, 'a') + "😀😀", {3998, 8}},  // nor a four-byte emoji
      {std::string(3999, 'a') + "\xff\xfe", {4000, 1}},  // invalid bytes count one each
  };
  for (const Case& c : cases) {
    std::vector<size_t> sizes;
    std::string joined;
    for (const std::string& piece : splitReplyChunks(c.text)) {
      sizes.push_back(piece.size());
      joined += piece;
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, c.text);
  }
}

TEST(TelegramPoll, UpdatesWithoutAValidIDAreLeftOutAndTheOffsetNeverGoesBack) {
  struct Case {
    const char* name;
    std::string result;  // the answer's result array
    std::int64_t offsetBefore;
    std::vector<std::int64_t> handed;
    size_t withoutID;
    std::int64_t offsetAfter;
  };
  const Case cases[] = {
      {"in order", R"([{"update_id":7},{"update_id":8},{"update_id":9}])", 0, {7, 8, 9}, 0, 10},
      {"a missing id after a valid one", R"([{"update_id":7,"message":{"text":"a"}},{"message":{"text":"b"}}])", 0,
       {7}, 1, 8},
      {"ids of the wrong kind",
       R"([{"update_id":"9"},{"update_id":-1},{"update_id":9.5},{"update_id":null},{"update_id":true},)"
       R"({"update_id":18446744073709551615},{"update_id":9223372036854775807},5,"x",[]])",
       3, {}, 10, 3},
      {"the largest id", R"([{"update_id":9223372036854775806}])", 0, {9223372036854775806}, 0,
       9223372036854775807},
      {"handed over before, or twice", R"([{"update_id":4},{"update_id":6},{"update_id":6},{"update_id":5}])", 5, {6},
       0, 7},
      {"no list", R"("nothing")", 4, {}, 0, 4},
  };
  for (const Case& c : cases) {
    std::int64_t offset = c.offsetBefore;
    const TGPoll poll = readTGUpdates(R"({"ok":true,"result":)" + c.result + "}", offset);
    std::vector<std::int64_t> handed;
    for (const TGUpdate& u : poll.updates) handed.push_back(u.updateID);
    EXPECT_EQ(handed, c.handed) << c.name;
    EXPECT_EQ(poll.withoutID, c.withoutID) << c.name;
    EXPECT_EQ(offset, c.offsetAfter) << c.name;
  }
}

TEST(TelegramChatMemory, TitleFallsBackToTheSender) {
  rememberTelegramChat(41, "private", "", "ann_u", "Ann");
  rememberTelegramChat(42, "private", "", "bob_u", "");
  rememberTelegramChat(-43, "group", "Team", "cy", "Cy");
  EXPECT_EQ(lookupTelegramChat(41).title, "Ann");
  EXPECT_EQ(lookupTelegramChat(42).title, "bob_u");
  const TGChatMeta group = lookupTelegramChat(-43);
  EXPECT_EQ(group.title, "Team");
  EXPECT_EQ(group.type, "group");
  EXPECT_EQ(group.username, "cy");
  EXPECT_EQ(lookupTelegramChat(44).title, "");
}

TEST(TelegramTypingPulse, SendsAtOnceAndStopsOnceFromAnyTask) {
  std::atomic<int> typing{0};
  ChatSendHooks hooks;
  hooks.tgCall = [&](std::string_view method, const nlohmann::json& p) -> Result<nlohmann::json> {
    EXPECT_EQ(method, "sendChatAction");
    EXPECT_EQ(p, (nlohmann::json{{"action", "typing"}, {"chat_id", 77}}));
    ++typing;
    return nlohmann::json::object();
  };
  setChatSendHooksForTesting(std::move(hooks));
  auto pulse = startTypingPulse(77);
  EXPECT_EQ(typing.load(), 1);
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { pulse->stop(); });
  for (auto& t : stoppers) t.join();
  pulse.reset();  // the destructor stops again, harmlessly
  setChatSendHooksForTesting({});
}

}  // namespace
}  // namespace kelto
