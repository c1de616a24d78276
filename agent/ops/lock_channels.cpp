// The web chat's lock gate and commands, and what the bot gates share of them.
#include "ops/lock_channels.hpp"

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "ops/agent_lock.hpp"

namespace kelto {
namespace {

// A lock secret waits for its first code.
bool enrollmentPending() {
  // A state that cannot be read counts as nothing pending.
  auto state = lockStateGet();
  return state && !state->secret.empty() && !state->enabled;
}

}  // namespace

// The result is a view into s, so it lives no longer than the caller's text. For " a b " the first
// kept index is 1 and the last is 3, giving "a b".
std::string_view lockTrimSpace(std::string_view s) {
  constexpr std::string_view kCut = " \t\r\n";
  const size_t b = s.find_first_not_of(kCut);
  // Blank input has to leave here, since the length below is computed from two valid positions.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kCut) - b + 1);
}

// "/unlock 12 34" gives {"12", "34"}. A line feed does not separate words here, unlike in
// lockTrimSpace, which cuts it.
std::vector<std::string> fieldsAfter(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    // Trailing blanks end the scan with start at the end of the text; the test keeps that from
    // adding an empty word.
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  if (!words.empty()) words.erase(words.begin());
  return words;
}

void writeSSESystem(http::ResponseWriter& w, std::string_view text) {
  // The headers are set before the first write, because that write sends them.
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Connection", "keep-alive");
  // A client that went away gets nothing more; there is no one left to tell.
  nlohmann::ordered_json event{{"text", text}, {"type", "text"}};
  // JSON escapes line breaks inside the text, so a reply with blank lines still fits one data
  // field; the two line feeds end the event.
  if (!w.write("data: " + dumpJSON(event) + "\n\n")) return;
  (void)w.flush();
  if (!w.write("data: " + dumpJSON(nlohmann::ordered_json{{"type", "done"}}) + "\n\n")) return;
  (void)w.flush();
}

std::optional<std::string> lockPendingEnrollmentReply(std::string_view text) {
  // The code is looked for first, so a message without one costs no read of the lock state.
  const std::string code = lockExtractCode(text);
  if (code.empty() || !enrollmentPending()) return std::nullopt;
  return LockCmdVerifyEnrollment(code).reply;
}

std::string lockUnlockCommandReply(const std::string& key, std::string_view word) {
  // A pending enrolment goes first: its secret is not enabled yet, so the code is meant to confirm
  // it and not to unlock.
  if (auto enrolled = lockPendingEnrollmentReply(word)) return *enrolled;
  return LockCmdUnlock(key, word).reply;
}

bool lockChatHandleSlash(http::ResponseWriter& w, const std::string& key, std::string_view command,
                         std::string_view text) {
  // Any command other than "lock" falls through to the unlock branch below.
  if (command == "lock") {
    auto cmd = LockCmdLock(config()->agentName, key);
    // The image travels inside the reply as a data URI, so the chat needs no second request for
    // it.
    if (cmd.png) cmd.reply += "\n\n![2FA QR](data:image/png;base64," + base64Encode(*cmd.png) + ")";
    writeSSESystem(w, cmd.reply);
    return true;
  }
  const auto words = fieldsAfter(text);
  writeSSESystem(w, lockUnlockCommandReply(key, words.empty() ? std::string_view() : words.front()));
  return true;
}

bool lockChatGateBeforeAI(http::ResponseWriter& w, const std::string& key, std::string_view text) {
  // Demo mode skips the commands as well as the gate.
  if (config()->demo) return false;
  const std::string_view trimmed = lockTrimSpace(text);
  // Prefix tests: "/lockdown" is the lock command too.
  if (trimmed.starts_with("/qv-lock") || trimmed.starts_with("/lock"))
    return lockChatHandleSlash(w, key, "lock", trimmed);
  if (trimmed.starts_with("/qv-unlock") || trimmed.starts_with("/unlock"))
    return lockChatHandleSlash(w, key, "unlock", trimmed);

  auto gate = LockGate(key, text);
  if (gate.decision == LockDecision::kPass) return false;
  // A locked chat can still finish an enrolment: a code in the message is tried and its outcome
  // follows the lock notice in the same reply.
  if (gate.decision == LockDecision::kLocked) {
    if (auto enrolled = lockPendingEnrollmentReply(text)) gate.reply += "\n\n" + *enrolled;
  }
  writeSSESystem(w, gate.reply);
  return true;
}

}  // namespace kelto
