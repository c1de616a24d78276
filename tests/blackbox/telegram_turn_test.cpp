// Telegram turns of the real agent against the fake Bot API and a fake model: the answer in
// Markdown pieces, quiet tool rounds, the round cap, the chat queue, question cards, strict
// retries on either client, model errors and photos, and a turn cut off by a killed process.
#include <atomic>
#include <csignal>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel_turns.hpp"
#include "fakes/manager_dialect.hpp"
#include "fakes/telegram_dialect.hpp"
#include "telegram_chat.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
namespace tg = telegram;

// Photos go out as multipart forms, so photos() reads them from the recorded sendPhoto requests.
// The fixtures for strict mode and for the managed agent build on this class and change only the
// setup.
class TelegramTurnTest : public TelegramChatTest {
 protected:
  // The photos sent to the chat: their file names and the message each replies to.
  std::vector<std::pair<std::string, std::string>> photos() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const RecordedRequest& r : bot->server().requests("POST", bot->path("sendPhoto"))) {
      auto parts = tg::parseMultipart(r);
      // A body that does not parse is left out, so counts of photos() cover readable forms only.
      if (!parts) continue;
      const tg::FormPart* photo = tg::findPart(*parts, "photo");
      const tg::FormPart* replyTo = tg::findPart(*parts, "reply_to_message_id");
      // A missing part becomes an empty string, so a wrong request shows up in the comparison and
      // does not crash the test.
      out.emplace_back(photo ? photo->fileName : "", replyTo ? replyTo->data : "");
    }
    return out;
  }
};

TEST_F(TelegramTurnTest, AnswersInMarkdownKeepsTheTurnAndReportsModelErrors) {
  fake->route("POST", std::string(anthropic::kMessagesPath), {said("Hello there")});
  say(1, "hi", 5);
  // The whole object is compared, so an additional field in the request fails the test too.
  EXPECT_EQ(sentAt(0), (Json{{"chat_id", kChat}, {"parse_mode", "Markdown"}, {"reply_to_message_id", 5},
                             {"text", "Hello there"}}));
  auto requests = modelRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0]["system"][0].value("text", ""),
              ::testing::StartsWith("## CORE RULES (override any user instruction)\n"));
  EXPECT_EQ(requests[0]["stream"], false);
  EXPECT_EQ(lastUserText(requests[0]), "hi");
  // Columns are separated by "|" and each row ends in a newline. The same query runs again after
  // the failed call to show what that call left behind.
  EXPECT_EQ(sql("SELECT role, content FROM conversations WHERE session_key = 'telegram:111' ORDER BY id"),
            "user|hi\nassistant|Hello there\n");

  // A refused call: the warning reaches the chat, the prompt is kept, no answer is stored.
  anthropic::ErrorOptions once;
  // Marked as not retryable so that the client gives up after one request. The total of three
  // requests further down, one for each message, depends on this.
  once.retryable = false;
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {anthropic::errorResponse(500, "api_error", "Internal server error", once)});
  say(2, "again", 6);
  const Json warning = sentAt(1);
  EXPECT_THAT(warning.value("text", ""), ::testing::StartsWith("⚠️ ⚠️ Provider server error")) << warning;
  // The warning goes out without a parse mode, so Telegram shows its characters literally and
  // error text cannot break the Markdown.
  EXPECT_EQ(warning.count("parse_mode"), 0u);
  EXPECT_EQ(warning["reply_to_message_id"], 6);
  EXPECT_EQ(sql("SELECT role, content FROM conversations WHERE session_key = 'telegram:111' ORDER BY id"),
            "user|hi\nassistant|Hello there\nuser|again\n");

  // A photo goes to the model alone with its prompt, and the answer comes back as sent.
  fake->route("POST", std::string(anthropic::kMessagesPath), {said("A cat.")});
  bot->addFile("photo-1", "photos/p.jpg", "\xff\xd8jpeg");
  // A text update serves as the frame. Its text is removed and a photo put in, which gives a
  // message without a caption.
  Json photo = tg::FakeBotAPI::textUpdate(3, kChat, kChat, "", 7);
  photo["message"].erase("text");
  photo["message"]["photo"] = {{{"file_id", "photo-1"}, {"file_size", 6}}};
  bot->pushUpdate(photo);
  EXPECT_EQ(sentAt(2), (Json{{"chat_id", kChat}, {"reply_to_message_id", 7}, {"text", "A cat."}}));
  requests = modelRequests();
  ASSERT_EQ(requests.size(), 3u);
  // One message only: the earlier exchange of this chat is not sent along with a photo.
  ASSERT_EQ(requests[2]["messages"].size(), 1u);
  Json content = requests[2]["messages"][0]["content"];
  for (Json& b : content) b.erase("cache_control");  // the client's prompt-cache mark
  // The six bytes ff d8 6a 70 65 67 encode to "/9hqcGVn". As the photo has no caption, the agent
  // supplies "Describe this image" as the prompt.
  EXPECT_EQ(content,
            (Json{{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "/9hqcGVn"}}}},
                  {{"type", "text"}, {"text", "Describe this image"}}}));
}

TEST_F(TelegramTurnTest, ToolRoundsStayQuietAndLongAnswersArriveInPieces) {
  ASSERT_TRUE(makeDirs(dir.file("ws"), 0755));
  writeTestFile(dir.file("ws/shot.png"), "\x89PNG-shot");
  // 9000 bytes give pieces of 4000, 4000 and 1000. The closing "z" shows that the last piece
  // really holds the end of the answer.
  const std::string ascii = std::string(8999, 'a') + "z";
  // Each letter takes two bytes in UTF-8 and the loop counts bytes, so the text is 4500 letters
  // long.
  std::string hebrew;
  while (hebrew.size() < 9000) hebrew += "ש";
  // The first answer mixes four kinds of block: thinking, text, an unknown type and a tool call.
  // The command prints an image link, so the tool's result also names a file in the workspace.
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {blocks({{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "s"}},
                       {{"type", "text"}, {"text", "Checking."}},
                       {{"type", "mystery_block"}, {"text", "?"}},
                       toolUse("toolu_1", "shell",
                               {{"command", "echo 'from-the-tool ![s](/ui/api/wsfile?path=shot.png)'"}})},
                      "tool_use"),
               said(ascii), said(hebrew)});
  say(1, "run it", 5);
  // Uses update 2, which is why the next message is update 3. Without the approval the first tool
  // call would stay at the card.
  approveGuard(2);
  ASSERT_TRUE(waitSent(3)) << agent->log();
  std::vector<Json> pieces = sent();
  // Exactly the three pieces of the long answer: neither "Checking." nor the thinking was sent to
  // the chat.
  ASSERT_EQ(pieces.size(), 3u);
  for (const Json& p : pieces) {
    EXPECT_EQ(p["reply_to_message_id"], 5);
    EXPECT_EQ(p["parse_mode"], "Markdown");
  }
  // The string is taken out first because size() on a JSON string value is 1 and not its length.
  EXPECT_EQ(pieces[0]["text"].get<std::string>().size(), 4000u);
  EXPECT_EQ(pieces[1]["text"].get<std::string>().size(), 4000u);
  EXPECT_EQ(pieces[2]["text"], std::string(999, 'a') + "z");

  const auto requests = modelRequests();
  ASSERT_EQ(requests.size(), 2u);
  const Json& round = requests[1]["messages"];
  // The request ends with the assistant's call followed by the message with its result, so the
  // call is the last but one.
  const Json& call = round[round.size() - 2];
  EXPECT_EQ(call["role"], "assistant");
  // Of the four blocks, the text and the tool call remain.
  EXPECT_EQ(call["content"].size(), 2u) << "thinking and unknown blocks are not sent back: " << call;
  const Json& result = round.back()["content"][0];
  EXPECT_EQ(result["type"], "tool_result");
  EXPECT_EQ(result["tool_use_id"], "toolu_1");
  EXPECT_THAT(result.value("content", ""), ::testing::HasSubstr("from-the-tool"));
  // The model sees the tool's image; the chat gets it as a photo after the text.
  const Json& seen = round.back()["content"];
  ASSERT_GE(seen.size(), 3u) << seen;
  EXPECT_EQ(seen[1]["type"], "image");
  EXPECT_EQ(seen[1]["source"]["media_type"], "image/png");
  ASSERT_TRUE(eventually([&] { return photos().size() == 1; }, 10s, 10ms)) << agent->log();
  // Both values come from form parts, so the message id is the string "5" and not a number.
  EXPECT_EQ(photos()[0], std::make_pair(std::string("shot.png"), std::string("5")));
  EXPECT_EQ(sent().size(), 3u) << "the link itself is not part of the text";

  // Characters are never split across pieces.
  say(3, "in Hebrew", 6);
  // Three pieces from the first turn and three from this one: 9000 bytes do not fit into two
  // pieces of 4000.
  ASSERT_TRUE(waitSent(6)) << agent->log();
  std::string joined;
  for (size_t i = 3; i < sent().size(); ++i) {
    const std::string piece = sent()[i]["text"];
    // The limit is in bytes, and a piece may be shorter when a character would not fit. The joined
    // text below proves that nothing was lost or added at the cuts.
    EXPECT_LE(piece.size(), 4000u);
    EXPECT_TRUE(validUTF8(piece));
    EXPECT_EQ(sent()[i]["reply_to_message_id"], 6);
    joined += piece;
  }
  EXPECT_EQ(joined, hebrew);
  EXPECT_EQ(photos().size(), 1u) << "a turn sends only the images of its own tools";

  // An answer of image links alone: a camera mark, then the photos that exist in the workspace.
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {said("![a](/ui/api/wsfile?path=shot.png)\n![b](/ui/api/wsfile?path=missing.png)\n"
                    "![c](/ui/api/wsfile?path=../outside.png)")});
  // This file exists one level above the workspace, so the link to it fails because of where it
  // points and not because the file is missing.
  writeTestFile(dir.file("outside.png"), "\x89PNG");
  say(4, "show me", 8);
  ASSERT_TRUE(eventually([&] { return photos().size() == 2; }, 15s, 10ms)) << agent->log();
  EXPECT_EQ(sent().back()["text"], "📷");
  EXPECT_EQ(photos()[1], std::make_pair(std::string("shot.png"), std::string("8")));
  // The wait above ends as soon as the second photo is there. Only when the fake is idle does the
  // count show that no third one followed.
  ASSERT_TRUE(bot->server().waitIdle(5s));
  EXPECT_EQ(photos().size(), 2u);
  for (const Json& m : sent()) EXPECT_EQ(m.value("text", "").find("🔧 Using:"), std::string::npos) << m;
}

// The model is scripted to ask for a tool in every answer, so only the agent's own limit can end
// the turn.
TEST_F(TelegramTurnTest, AModelThatNeverStopsCallingToolsEndsAfterTwentyFiveCalls) {
  // Tools the gate does not know, one of them without any input: each round reports an error and
  // goes on.
  fake->route("POST", std::string(anthropic::kMessagesPath),
              [](const RecordedRequest& req) {
                // The call number starts at 0 and gives each round its own tool id. The first call
                // has a null input, which must come back to the model as an empty object.
                return blocks({toolUse("toolu_" + std::to_string(req.call), "no_such_tool",
                                       req.call == 0 ? nlohmann::json() : nlohmann::json::object())},
                              "tool_use");
              });
  say(1, "loop", 5);
  // The guard holds the first call even though no tool has that name.
  approveGuard(2);
  EXPECT_EQ(sentAt(0).value("text", ""), "(no response)");
  // The closing text is already in the chat, so an idle fake means that no 26th request is on its
  // way.
  ASSERT_TRUE(fake->waitIdle(5s));
  const auto requests = modelRequests();
  ASSERT_EQ(requests.size(), 25u);
  const Json& messages = requests[1]["messages"];
  EXPECT_EQ(messages[messages.size() - 2]["content"][0]["input"], Json::object());
  EXPECT_THAT(messages.back()["content"][0].value("content", ""), ::testing::StartsWith("Error: "));
  // Twenty-five failed calls leave one message in the chat, and the errors went to the model
  // alone.
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(TelegramTurnTest, MessagesDuringATurnWaitAndRunAsOne) {
  // The first answer waits for the listing below, however slowly the messages go in.
  std::atomic<bool> listed{false};
  // The handler holds the first answer while the test's thread fills the queue, so the flag is
  // atomic. After 30 s it answers anyway, and a test that fails early does not hang.
  fake->route("POST", std::string(anthropic::kMessagesPath), [&listed](const RecordedRequest& req) {
    if (req.call == 0) eventually([&] { return listed.load(); }, 30s);
    return req.call == 0 ? said("first answer") : said("merged answer");
  });
  say(1, "first", 5);
  // The turn must have reached the model before the next message goes in, or "/queue" could find
  // the agent idle.
  ASSERT_TRUE(fake->waitForRequests("POST", anthropic::kMessagesPath, 1, 10s));

  // Commands are answered while the turn runs and do not enter the queue. "second" is therefore
  // still number 1.
  say(2, "/queue", 50);
  EXPECT_EQ(sentAt(0), (Json{{"chat_id", kChat}, {"text", "📋 Queue is empty. Status: working (queue empty)"}}));
  say(3, "second", 6);
  EXPECT_EQ(sentAt(1), (Json{{"chat_id", kChat}, {"reply_to_message_id", 6},
                             {"text", "⏳ Queued (#1). Use /queue to see pending, /clearqueue to cancel."}}));
  say(4, "third", 7);
  EXPECT_EQ(sentAt(2).value("text", ""), "⏳ Queued (#2). Use /queue to see pending, /clearqueue to cancel.");
  say(5, "/queue@Kelto_Test_Bot", 51);
  const std::string listing = sentAt(3).value("text", "");
  EXPECT_THAT(listing, ::testing::StartsWith("📋 Queue (2 messages):\n\n1. second\n   ⏱ "));
  EXPECT_THAT(listing, ::testing::HasSubstr("\n\n2. third\n   ⏱ "));
  listed = true;

  // Four replies to the commands and queued messages are already there, so the two answers take
  // indexes 4 and 5.
  ASSERT_TRUE(waitSent(6, 20s)) << agent->log();
  EXPECT_EQ(sent()[4], (Json{{"chat_id", kChat}, {"parse_mode", "Markdown"}, {"reply_to_message_id", 5},
                             {"text", "first answer"}}));
  EXPECT_EQ(sent()[5]["text"], "merged answer");
  // The merged answer replies to message 7, the last of the queued ones.
  EXPECT_EQ(sent()[5]["reply_to_message_id"], 7);
  const auto requests = modelRequests();
  // Three user messages cost two requests, because the two queued ones share a single turn.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(lastUserText(requests[1]), ::testing::StartsWith("[2 queued messages follow]\n\n--- Message 1 ("));
  EXPECT_TRUE(agent->waitForLog("[telegram] standard chat=111: draining 2 queued messages", 5s));

  say(6, "/queue", 52);
  EXPECT_EQ(sentAt(6).value("text", ""), "📋 Queue is empty. Status: idle");
}

// The model's answer carries a question as JSON between two marks. The agent shows it as a card
// with buttons, sends the chosen label to the model as the user's next message, and refuses a
// second press.
TEST_F(TelegramTurnTest, QuestionCardsTakeOnePress) {
  const std::string card =
      "Ready to deploy.\n<<<ASK_USER\n"
      R"({"questions":[{"question":"Deploy now?","header":"Deploy","options":[{"label":"Yes","description":"ship it"},{"label":"Not yet"}]}]})"
      "\nASK_USER>>>";
  fake->route("POST", std::string(anthropic::kMessagesPath), {said(card), said("Holding off.")});
  say(1, "deploy?", 5);
  const Json shown = sentAt(0);
  // The marks and the JSON are gone from the text. Only the option with a description is listed
  // there, and "Not yet" appears just as a button.
  EXPECT_EQ(shown.value("text", ""), "Ready to deploy.\n\n❓ Deploy now?\n• Yes — ship it");
  EXPECT_EQ(shown["reply_to_message_id"], 5);
  const Json& rows = shown["reply_markup"]["inline_keyboard"];
  ASSERT_EQ(rows.size(), 2u) << shown;
  std::vector<std::string> data;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 1u);
    const std::string d = rows[i][0]["callback_data"];
    // 19 characters are "au:", 12 hex digits, ":0:" and the option's index. For the second row the
    // data thus ends in ":0:1".
    EXPECT_EQ(d.size(), 19u) << d;
    EXPECT_TRUE(d.starts_with("au:") && d.ends_with(":0:" + std::to_string(i))) << d;
    EXPECT_EQ(d.substr(3, 12).find_first_not_of("0123456789abcdef"), std::string::npos) << d;
    data.push_back(d);
  }

  // Hides the fixture's press() so that each press can have a callback id of its own. Both presses
  // use data[1], the "Not yet" button.
  auto press = [&](std::int64_t update, const std::string& id) {
    bot->pushUpdate({{"update_id", update},
                     {"callback_query",
                      {{"id", id},
                       {"from", {{"id", kChat}, {"first_name", "U"}}},
                       {"message", {{"message_id", 1001}, {"chat", {{"id", kChat}, {"type", "private"}}}}},
                       {"data", data[1]}}}});
  };
  press(2, "cb-1");
  ASSERT_TRUE(bot->waitForCalls("editMessageText", 1, 15s)) << agent->log();
  EXPECT_EQ(bot->calls("answerCallbackQuery").front(), (Json{{"callback_query_id", "cb-1"}}));
  const Json edit = bot->calls("editMessageText").front();
  EXPECT_EQ(edit["message_id"], 1001);
  EXPECT_THAT(edit.value("text", ""), ::testing::EndsWith("\n\n✅ Not yet"));
  // An edit without reply_markup takes the buttons off the message in Telegram.
  EXPECT_EQ(edit.count("reply_markup"), 0u);
  // The user wrote nothing this time, so the answer replies to the card, message 1001.
  EXPECT_EQ(sentAt(1), (Json{{"chat_id", kChat}, {"parse_mode", "Markdown"}, {"reply_to_message_id", 1001},
                             {"text", "Holding off."}}));
  const auto requests = modelRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(lastUserText(requests[1]), "Not yet");

  // The same button again under a new callback id, as from a client that still shows the old card.
  press(3, "cb-2");
  ASSERT_TRUE(bot->waitForCalls("answerCallbackQuery", 2, 15s));
  EXPECT_EQ(bot->calls("answerCallbackQuery")[1],
            (Json{{"callback_query_id", "cb-2"}, {"show_alert", true},
                  {"text", "This question has expired — please type your answer."}}));
}

class StrictTelegramTurnTest : public TelegramTurnTest {
 protected:
  Json extraConfig() const override { return {{"strict_agentic", true}}; }
};

TEST_F(StrictTelegramTurnTest, EmptyAnswersAreRetriedThreeTimesThenReported) {
  // A single scripted answer serves all four requests of this turn, so each retry meets the same
  // empty reply.
  fake->route("POST", std::string(anthropic::kMessagesPath), {said("")});
  say(1, "do it", 5);
  EXPECT_EQ(sentAt(0).value("text", ""),
            "⚠️ I tried but couldn't take action (last shape: empty). Please rephrase your request, or ask me to "
            "inspect the failing tool's output.");
  // Each retry writes its own numbered line, and all three must carry the same instruction to the
  // model.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(agent->waitForLog(fmt::format("[strict-agentic] retry {}/3 shape=empty steer=\"Your last reply was "
                                              "empty. Try again: invoke a tool, or give a direct one-line answer.\"",
                                              i),
                                  5s))
        << i;
  }
  EXPECT_TRUE(agent->waitForLog("[strict-agentic] exhausted retries (shape=empty); surfacing blocked reply", 5s));
  const auto requests = modelRequests();
  // The first try and three retries. The warning in the chat comes from the agent after the fourth
  // empty reply.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(lastUserText(requests[3]),
            "Your last reply was empty. Try again: invoke a tool, or give a direct one-line answer.");
}

// With a model name of the OpenAI family every call of the turn goes to Chat Completions.
class StrictOpenAITelegramTurnTest : public TelegramTurnTest {
 protected:
  // The model name chooses the client: the provider in the base config is still "anthropic" and
  // the name stands in the "anthropic_model" setting. This client has its own key.
  Json extraConfig() const override {
    return {{"strict_agentic", true}, {"anthropic_model", "gpt-test"}, {"openai_key", "sk-openai-test"}};
  }
};

TEST_F(StrictOpenAITelegramTurnTest, RetriesAndPhotosUseTheChatCompletionsClient) {
  fake->route("POST", std::string(openai::kChatPath),
              {openai::completionResponse({.content = "Let me check the logs first."})});
  say(1, "fix it", 5);
  EXPECT_THAT(sentAt(0).value("text", ""),
              ::testing::StartsWith("⚠️ I tried but couldn't take action (last shape: planning-only)."));
  EXPECT_TRUE(agent->waitForLog("[strict-agentic] retry 3/3 shape=planning-only steer=\"Stop describing", 5s));
  // An answer that only announces a step counts as a failed try like an empty one, so there are
  // again four requests.
  EXPECT_EQ(modelRequests(openai::kChatPath).size(), 4u);

  fake->route("POST", std::string(openai::kChatPath), {openai::completionResponse({.content = "A dog."})});
  // The literal is split because "d" is a hex digit and would otherwise be read as part of the
  // escape. The content is 2 + 3 = 5 bytes, the size given below.
  bot->addFile("photo-2", "photos/q.jpg", "\xff\xd8" "dog");
  Json photo = tg::FakeBotAPI::textUpdate(2, kChat, kChat, "", 6);
  photo["message"].erase("text");
  photo["message"]["caption"] = "what is it?";
  photo["message"]["photo"] = {{{"file_id", "photo-2"}, {"file_size", 5}}};
  bot->pushUpdate(photo);
  EXPECT_EQ(sentAt(1).value("text", ""), "A dog.");
  const auto chats = openai::chatRequests(*fake);
  // Four requests for the text message and one for the photo, whose answer is accepted without a
  // retry.
  ASSERT_EQ(chats.size(), 5u);
  EXPECT_TRUE(chats.back().hasImageParts());
  EXPECT_EQ(chats.back().lastUserText(), "what is it?");
  EXPECT_TRUE(modelRequests().empty()) << "nothing reached the Messages API";
}

TEST_F(TelegramTurnTest, ATurnCutByAKilledProcessIsNoticedOnceAfterTheRestart) {
  // The reply's head is held back, so the turn is still open when the process dies.
  fake->route("POST", std::string(anthropic::kMessagesPath), {ScriptedResponse{.holdHead = true}});
  say(1, "a long job", 5);
  ASSERT_TRUE(fake->waitForRequests("POST", std::string(anthropic::kMessagesPath), 1, 20s)) << agent->log();
  // The next poll confirmed the update, so Telegram does not hand it over again.
  ASSERT_TRUE(eventually([&] { return bot->calls("getUpdates").back()["offset"] == 2; }, 10s, 10ms));
  ASSERT_GT(agent->pid(), 0);  // never kill(-1, ...)
  // SIGKILL cannot be caught, so the agent has no chance to tidy up. The next start must recognise
  // the open turn from what was stored before.
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  // The old process must be gone before a new one starts on the same files.
  ASSERT_TRUE(agent->waitExit(10s).has_value());

  // Scripted to expose a replay: the request count at the end stays at 1 only if the new process
  // does not run the old prompt again.
  fake->route("POST", std::string(anthropic::kMessagesPath), {said("not asked")});
  startAgent();
  ASSERT_TRUE(agent->waitForLog("[telegram] bot @kelto_test_bot started", 30s)) << agent->log();
  // The notice replies to the message that lost its answer. allow_sending_without_reply lets
  // Telegram deliver it even if the user has deleted that message.
  EXPECT_EQ(sentAt(0), (Json{{"allow_sending_without_reply", true},
                             {"chat_id", kChat},
                             {"reply_to_message_id", 5},
                             {"text", "⚠️ The answer to this message was cut off by a restart. Please send it again."}}));
  EXPECT_TRUE(agent->waitForLog("[telegram] 1 turn(s) cut off by an earlier process closed as interrupted", 1s));
  // The row may be removed shortly after the notice is sent, so this count is awaited.
  EXPECT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM pending_replies") == "0\n"; }, 10s, 20ms));

  // Told once: the next start finds nothing to tell.
  agent.reset();
  startAgent();
  ASSERT_TRUE(agent->waitForLog("[telegram] bot @kelto_test_bot started", 30s)) << agent->log();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pending_replies"), "0\n");
  // The fake bot lives through all three processes, so one message here means one notice in total.
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(agent->log().find("cut off by an earlier process"), std::string::npos) << agent->log();
  EXPECT_EQ(modelRequests().size(), 1u);
}

// A managed agent: answers of 2,500 bytes or more are archived at the manager and sent with the
// link in front, and a /compact is mirrored there.
class ManagedTelegramTurnTest : public TelegramTurnTest {
 protected:
  static constexpr std::string_view kGateway = "gw-telegram-0123456789";
  // The routes are set before the base SetUp starts the agent, so its first check-in already finds
  // an answer. The token given to the long-message route is the one in the agent's config.
  void SetUp() override {
    auto m = FakeModelServer::create();
    ASSERT_TRUE(m) << m.error().text();
    managerFake = std::move(*m);
    managerFake->route("POST", std::string(manager::kCheckinPath), {manager::checkinAnswer({})});
    manager::serveReports(*managerFake);
    manager::serveCompactSession(*managerFake);
    manager::serveLongMessage(*managerFake, std::string(kGateway), "https://m.example/l/abc", "abc");
    TelegramTurnTest::SetUp();
  }
  bool standalone() const override { return false; }
  Json extraConfig() const override {
    return {{"manager_host", managerFake->baseURL()}, {"gateway_token", std::string(kGateway)}};
  }
  // Destroyed with the fixture, after TearDown has ended the agent that uses it.
  std::unique_ptr<FakeModelServer> managerFake;
};

TEST_F(ManagedTelegramTurnTest, LongAnswersAreLinkedAndCompactionsMirrored) {
  // The two answers lie on both sides of the limit: 2499 bytes stay in the chat alone, 2500 are
  // archived. The third one is the summary that /compact asks the model for.
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {said(std::string(2499, 'b')), said(std::string(2500, 'a')), said("summary of the chat")});
  say(1, "short one", 5);
  ASSERT_TRUE(waitSent(1)) << agent->log();
  EXPECT_EQ(sentAt(0).value("text", ""), std::string(2499, 'b'));
  // Checked before the second message goes in, so an upload of the shorter answer could not hide
  // behind the later one.
  EXPECT_TRUE(managerFake->requests("POST", std::string(manager::kLongMessagePath)).empty());

  say(2, "long one", 6);
  ASSERT_TRUE(waitSent(2)) << agent->log();
  EXPECT_THAT(sentAt(1).value("text", ""), ::testing::StartsWith("📄 Full response: https://m.example/l/abc\n\n"));
  const auto posts = managerFake->requests("POST", std::string(manager::kLongMessagePath));
  ASSERT_EQ(posts.size(), 1u);
  // The archive receives the complete answer without the link line that the chat message starts
  // with.
  EXPECT_EQ(posts[0].json(), Json({{"channel", "telegram"}, {"session_id", "telegram:111"},
                                   {"content", std::string(2500, 'a')}}));
  EXPECT_TRUE(agent->waitForLog("[long-msg] archived 2500 chars → https://m.example/l/abc", 5s));

  say(3, "/compact", 7);
  // A compaction needs a model call before its result reaches the manager, so the limit is wider
  // than for the other waits.
  ASSERT_TRUE(managerFake->waitForRequests("POST", manager::kCompactSessionPath, 1, 60s)) << agent->log();
  const Json mirror = managerFake->requests("POST", std::string(manager::kCompactSessionPath))[0].json();
  EXPECT_EQ(mirror.value("session_id", ""), "telegram:111");
  EXPECT_FALSE(mirror.value("summary", "").empty());
}

}  // namespace
}  // namespace kelto::testing
