// Child conversations through the running agent: one fake model scripting parent and children by
// the message that opened each turn, the results of calls, and turns held until released.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {

inline constexpr const char* kParent = "webui:p";

// The text of a user message that opens a turn (no tool results in it); "" for any other.
inline std::string openingText(const nlohmann::json& m) {
  if (m.value("role", "") != "user") return {};
  if (m["content"].is_string()) return m["content"].get<std::string>();
  std::string text;
  for (const nlohmann::json& b : m["content"]) {
    if (b.value("type", "") == "tool_result") return {};
    if (b.value("type", "") == "text") text += b.value("text", "");
  }
  return text;
}

// A tool result without the execution lines the turn puts before it.
inline std::string blockText(const nlohmann::json& content) {
  std::string text;
  if (content.is_string()) {
    text = content.get<std::string>();
  } else if (content.is_array()) {
    for (const nlohmann::json& b : content) text += b.value("text", "");
  }
  for (std::string_view prefix : {"[tool-execution ", "[execution_id="}) {
    if (!text.starts_with(prefix)) continue;
    const std::size_t nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  }
  return text;
}

class SubagentAgentTest : public ToolAgentTest {
 protected:
  Json baseConfig() const override { return withWebUI(ToolAgentTest::baseConfig()); }

  // Each turn's answers, chosen by a phrase of the message that opened the turn: parent and
  // children run at once on one fake, so call order cannot pick the answer. The n-th model call
  // of a turn gets the n-th answer.
  using TurnScripts = std::vector<std::pair<std::string, std::vector<ScriptedResponse>>>;
  void scriptTurns(TurnScripts turns) {
    anthropic::serveModels(*fake, {{"claude-test", 8192}});
    fake->route("POST", std::string(anthropic::kMessagesPath), [turns = std::move(turns), held = held_](const RecordedRequest& r) {
      const Json body = r.json();
      std::string opening;
      std::size_t calls = 0;
      for (const Json& m : body["messages"]) {
        if (std::string text = openingText(m); !text.empty()) {
          opening = std::move(text);
          calls = 0;
        } else if (m.value("role", "") == "assistant") {
          ++calls;
        }
      }
      for (const auto& [phrase, answers] : turns) {
        if (opening.find(phrase) == std::string::npos) continue;
        held->waitWhileHeld(phrase);
        return answers[std::min(calls, answers.size() - 1)];
      }
      return answer("nothing scripted");
    });
  }

  // Model calls of turns opened by `phrase` wait until released (or the test ends).
  void hold(const std::string& phrase) { held_->hold(phrase); }
  void release(const std::string& phrase) { held_->release(phrase); }
  void TearDown() override { held_->releaseAll(); }
  // An answer that never comes: the call waits until the agent gives it up.
  static ScriptedResponse never() { return ScriptedResponse{.holdHead = true}; }

  // The result a call got, from whichever conversation made it.
  std::string resultOf(const std::string& callID) {
    for (const RecordedRequest& r : modelRequests()) {
      const Json body = r.json();
      for (const Json& m : body["messages"]) {
        if (!m["content"].is_array()) continue;
        for (const Json& b : m["content"]) {
          if (b.value("type", "") == "tool_result" && b.value("tool_use_id", "") == callID) return blockText(b["content"]);
        }
      }
    }
    return {};
  }
  std::string awaitResult(const std::string& callID) {
    std::string out;
    EXPECT_TRUE(eventually([&] { return !(out = resultOf(callID)).empty(); }, std::chrono::seconds(30)))
        << "no result for " << callID << "\n"
        << agent->log();
    return out;
  }

  // One parent turn that spawns a child with `args`; the spawn's answer.
  std::string spawn(const Json& args, const std::string& id, TurnScripts children = {}) {
    // The parent's phrase first: a child's phrase may also stand in the parent's runtime context.
    TurnScripts turns = std::move(children);
    turns.insert(turns.begin(),
                 {"parent " + id, {calls({{id, "spawn_subagent", dumpJSON(args)}}), answer("spawned")}});
    scriptTurns(std::move(turns));
    (void)chat("parent " + id, kParent);
    return resultOf(id);
  }
  static std::string keyOf(const std::string& spawned) {
    const Json j = Json::parse(spawned, nullptr, false);
    return j.is_object() ? j.value("session_key", "") : "";
  }

  std::string count(const std::string& table, const std::string& where = "") {
    return sql("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where) + ";");
  }

 private:
  // Phrases whose turns wait, shared with the fake's responder threads.
  struct HeldTurns {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> phrases;
    bool ended = false;
    void hold(const std::string& p) {
      std::lock_guard lk(mu);
      phrases.insert(p);
    }
    void release(const std::string& p) {
      {
        std::lock_guard lk(mu);
        phrases.erase(p);
      }
      cv.notify_all();
    }
    void releaseAll() {
      {
        std::lock_guard lk(mu);
        ended = true;
      }
      cv.notify_all();
    }
    // Bounded, so a test that forgets a release still ends.
    void waitWhileHeld(const std::string& p) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return ended || !phrases.contains(p); });
    }
  };
  std::shared_ptr<HeldTurns> held_ = std::make_shared<HeldTurns>();
};

}  // namespace kelto::testing
