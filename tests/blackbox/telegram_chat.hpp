// The agent with the fake Bot API and the fake Anthropic model, as user 111 in its private chat:
// what the chat was sent, button presses, and the restart guard's card that holds the first tool
// call after every start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/telegram_dialect.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {

class TelegramChatTest : public ChatAgentTest {
 protected:
  static constexpr std::int64_t kChat = 111;

  void SetUp() override {
    auto made = telegram::FakeBotAPI::create("T1", "kelto_test_bot");
    ASSERT_TRUE(made) << made.error().text();
    bot = std::move(*made);
    ChatAgentTest::SetUp();
    ASSERT_TRUE(agent->waitForLog("[telegram] bot @kelto_test_bot started", std::chrono::seconds(30)))
        << agent->log();
  }
  void TearDown() override {
    agent.reset();
    bot.reset();
  }
  Json baseConfig() const override {
    return {{"manager_token", "T"},
            {"provider", "anthropic"},
            {"anthropic_key", "test-key"},
            {"anthropic_model", "claude-test"},
            {"max_tokens", 8000},
            {"telegram_token", "T1"},
            {"telegram_allowed_users", "111"},
            {"workspace_dir", dir.file("ws")}};
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_TELEGRAM_BASE_URL", bot->baseURL()},
            {"KELTO_ANTHROPIC_BASE_URL", fake->baseURL()},
            {"KELTO_OPENAI_BASE_URL", fake->baseURL()}};
  }

  void say(std::int64_t update, std::string_view text, std::int64_t messageID, std::int64_t from = kChat) {
    bot->pushUpdate(telegram::FakeBotAPI::textUpdate(update, from, kChat, text, messageID));
  }
  void press(std::int64_t update, std::int64_t from, std::string_view data, std::int64_t messageID = 1001,
             std::string_view text = "card") {
    bot->pushUpdate({{"update_id", update},
                     {"callback_query",
                      {{"id", "cb-" + std::to_string(update)},
                       {"from", {{"id", from}, {"first_name", "U" + std::to_string(from)}}},
                       {"message",
                        {{"message_id", messageID}, {"text", text}, {"chat", {{"id", kChat}, {"type", "private"}}}}},
                       {"data", data}}}});
  }

  static bool isGuardCard(const Json& m) {
    const Json* rows = m.contains("reply_markup") ? &m["reply_markup"]["inline_keyboard"] : nullptr;
    return rows && rows->is_array() && !rows->empty() &&
           (*rows)[0][0].value("callback_data", "").starts_with("rg:");
  }
  // The restart guard's cards sent to the chat so far.
  std::vector<Json> guardCards() {
    std::vector<Json> out;
    for (const Json& c : bot->calls("sendMessage"))
      if (isGuardCard(c)) out.push_back(c);
    return out;
  }
  // Waits for the n-th card and presses its Approve button as an administrator.
  void approveGuard(std::int64_t update, size_t n = 0) {
    ASSERT_TRUE(eventually([&] { return guardCards().size() > n; }, std::chrono::seconds(20),
                           std::chrono::milliseconds(10)))
        << agent->log();
    const std::string data = guardCards()[n]["reply_markup"]["inline_keyboard"][0][0]["callback_data"];
    press(update, kChat, data);
  }

  // What the chat was sent, the guard's cards left out.
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (const Json& c : bot->calls("sendMessage"))
      if (c.value("chat_id", std::int64_t{0}) == kChat && !isGuardCard(c)) out.push_back(c);
    return out;
  }
  bool waitSent(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return sent().size() >= n; }, limit, std::chrono::milliseconds(10));
  }
  // The n-th message sent to the chat, once it is there.
  Json sentAt(size_t n) {
    if (!waitSent(n + 1)) return Json{{"text", "<nothing sent>"}};
    return sent()[n];
  }
  std::vector<Json> modelRequests(std::string_view path = anthropic::kMessagesPath) {
    std::vector<Json> out;
    for (const RecordedRequest& r : fake->requests("POST", path)) out.push_back(r.json());
    return out;
  }

  std::unique_ptr<telegram::FakeBotAPI> bot;
};

}  // namespace kelto::testing
