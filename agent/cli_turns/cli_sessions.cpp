// CLI session records in the settings table.
#include "cli_turns/cli_sessions.hpp"

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "cli_engines/cli_table.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "session/session_prefs.hpp"
#include "turns/turn_prompt.hpp"

namespace kelto {
namespace {

std::string recordKey(std::string_view engine, const std::string& key) {
  return "cli-session:" + std::string(engine) + ":" + key;
}

}  // namespace

std::string cliSessionScope(const std::string& key) {
  std::string data = getSessionPrefs(key).project;
  data += '\0';
  data += effectiveSoul(key);
  data += cliAccountGeneration(sessionCLIEngine(key));
  return sha256Hex(data);
}

CLISessionState cliSessionStateFor(std::string_view engine, const std::string& key) {
  std::shared_ptr<Database> db = agentDB();
  if (!db) return {};
  const Context bg = Context::background();
  std::string value;
  if (!db->queryRow(bg, "SELECT value FROM settings WHERE key=?", dbArgs(recordKey(engine, key)), value)) return {};
  Result<nlohmann::json> j = parseJSON(value);
  if (!j || !j->is_object()) return {};
  CLISessionState s;
  try {
    s.id = j->value("id", "");
    s.messageID = j->value("message_id", std::int64_t{0});
    s.scope = j->value("scope", "");
    s.promptVersion = j->value("prompt_version", 0);
  } catch (const nlohmann::json::exception&) {
    return {};  // fields of the wrong type: a damaged record
  }
  if (s.scope != cliSessionScope(key)) return {};
  bool exists = false;
  if (!db->queryRow(bg, "SELECT EXISTS(SELECT 1 FROM conversations WHERE session_key=? AND id=?)",
                    dbArgs(key, s.messageID), exists) ||
      !exists) {
    return {};
  }
  return s;
}

std::string cliSessionForTurn(std::string_view engine, const std::string& key) {
  CLISessionState s = cliSessionStateFor(engine, key);
  if (s.id.empty()) return "";
  std::shared_ptr<Database> db = agentDB();
  if (!db) return "";
  std::int64_t previous = 0;
  if (!db->queryRow(Context::background(),
                    "SELECT COALESCE(MAX(id),0) FROM conversations WHERE session_key=? AND id<(SELECT MAX(id) FROM "
                    "conversations WHERE session_key=?)",
                    dbArgs(key, key), previous)) {
    return "";
  }
  return s.messageID == previous ? s.id : "";
}

Status storeCLISessionPromptVersion(std::string_view engine, const std::string& key, const std::string& id,
                                    int promptVersion) {
  std::shared_ptr<Database> db = agentDB();
  if (!db) return fail("history database unavailable");
  const Context bg = Context::background();
  if (id.empty()) {
    auto r = db->exec(bg, "DELETE FROM settings WHERE key=?", dbArgs(recordKey(engine, key)));
    if (!r) return fail(r.error());
    return {};
  }
  if (CLISessionState current = cliSessionStateFor(engine, key); current.id == id && current.promptVersion > promptVersion)
    promptVersion = current.promptVersion;
  std::int64_t newest = 0;
  TRY(db->queryRow(bg, "SELECT COALESCE(MAX(id),0) FROM conversations WHERE session_key=?", dbArgs(key), newest));
  nlohmann::ordered_json j = {{"id", id}, {"message_id", newest}, {"scope", cliSessionScope(key)}};
  if (promptVersion != 0) j["prompt_version"] = promptVersion;
  auto r = db->exec(bg,
                    "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                    dbArgs(recordKey(engine, key), dumpJSON(j)));
  if (!r) return fail(r.error());
  return {};
}

}  // namespace kelto
