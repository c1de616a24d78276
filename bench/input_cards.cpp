// The card paths beside bare work on the same rows: an answer POST to its queued steer row beside
// the same queue insert through the queue route; listUserInputRequests of 100 cards beside its bare
// query; and a vault_request save from the POST to the tool's return beside one vaultPutLocked.
// Pairs run back to back; medians of 41.
//
//   input_cards_bench
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/schema_steps.hpp"
#include "base/memory_writer.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "session/secret_requests.hpp"
#include "session/user_inputs.hpp"
#include "session/vault_store.hpp"
#include "support/recording_writer.hpp"
#include "turns/queue_api.hpp"

namespace {

namespace fs = std::filesystem;
using kelto::bench::die;

// Runs three comparisons in one process on a temporary database: answering a card, listing cards,
// and saving a requested secret, each next to plainer work of the same kind. The handlers are
// called directly, without a socket. The second comparison first deletes the cards left by the
// first, and the third relies on the publisher hook to learn the id of a card whose tool call is
// still waiting on another thread.
constexpr const char* kProgram = "input_cards_bench";
constexpr const char* kSession = "webui:bench";
constexpr int kRounds = 41;

void exec(kelto::Database& db, const std::string& sql) {
  if (auto r = db.exec(kelto::Context::background(), sql); !r) die(kProgram, sql + ": " + r.error().text());
}

// Any status but 200 ends the program, so a refused request is never counted as a fast one, and
// the returned value is just 200 for the sink. The headers mark the call as JSON from the page's
// own origin.
int post(void (*handler)(kelto::http::ResponseWriter&, kelto::http::Request&), const std::string& path,
         const std::string& body) {
  kelto::http::MemoryResponseWriter w;
  kelto::http::Request r = kelto::testing::makeRequest(
      "POST", path, body, {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}});
  handler(w, r);
  if (w.status() != 200) die(kProgram, path + ": " + std::to_string(w.status()) + " " + w.body());
  return w.status();
}

// mu guards lastID, which the publisher can write from the tool's thread while main polls it.
struct Hook {
  std::mutex mu;
  std::string lastID;
};

}  // namespace

int main() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/cards-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die(kProgram, "mkdtemp failed");
  const std::string base = tmpl;
  kelto::Config cfg = *kelto::config();
  cfg.dataDir = base;
  cfg.standalone = true;
  kelto::publishConfig(cfg);
  auto opened = kelto::openSQLiteDatabase(base + "/agent.db");
  if (!opened) die(kProgram, opened.error().text());
  kelto::setAgentDB(*opened);
  kelto::Database& db = **opened;
  if (auto st = kelto::initializeDatabaseSchema(db, kelto::agentSchemaSteps()); !st) die(kProgram, st.error().text());
  exec(db, "INSERT INTO conversations(session_key, role, content) VALUES('webui:bench', 'user', 'hi')");

  static const kelto::ContextKey<bool> hookKey{"bench card hook"};
  Hook hook;
  kelto::setUserInputHooks({.cardPublisher = [&](const kelto::Context& ctx) -> kelto::CardPublisher {
    if (!ctx.value(hookKey)) return {};
    return [&](std::string_view, const kelto::CardJSON& card) {
      std::lock_guard lock(hook.mu);
      hook.lastID = card.value("id", "");
    };
  }});
  const kelto::Context turn = kelto::withValue(kelto::withSessionKeyValue(kelto::Context::background(), kSession),
                                               hookKey, true);
  volatile std::size_t sink = 0;

  // An answer to a fresh card each round; the queue is emptied between rounds, untimed.
  int serial = 0;
  std::vector<double> answers, inserts;
  for (int i = 0; i < kRounds; ++i) {
    // A new request_id in each round (q0, q1 and so on) gives the POST a card that is not answered
    // yet. The doubled braces are fmt's escape for plain JSON braces.
    auto asked = kelto::executeUserInput(
        turn, fmt::format(R"({{"action":"ask","request_id":"q{}","question":"Pick","options":[{{"id":"a","label":"A"}},{{"id":"b","label":"B"}}]}})",
                          serial++));
    if (!asked) die(kProgram, asked.error().text());
    const std::string id = nlohmann::json::parse(*asked).value("id", "");
    // One sample per call, so the answer and the insert alternate and a change in machine load
    // touches both lists alike.
    answers.push_back(kelto::bench::medianUs(1, [&] {
      sink = post(kelto::uiHandleUserInputRequests, "/ui/api/user-requests",
                  nlohmann::json{{"id", id}, {"session_key", kSession}, {"action", "reply"}, {"option_id", "a"}}.dump());
    }));
    inserts.push_back(kelto::bench::medianUs(1, [&] {
      sink = post(kelto::uiHandleMessageQueue, "/ui/api/message-queue",
                  nlohmann::json{{"session_key", kSession}, {"id", fmt::format("bench-{}", i)},
                                 {"text", "[Reply to user request]\nPick\n\nA"}, {"mode", "steer"}}
                      .dump());
    }));
    // Lets each round start on an empty queue; otherwise later samples would work on a table that
    // grew with every round.
    exec(db, "DELETE FROM chat_message_queue");
  }
  const double answerUs = kelto::bench::median(answers), insertUs = kelto::bench::median(inserts);

  // 100 cards of the conversation, 89 of them answered.
  exec(db, "DELETE FROM user_input_requests");
  for (int i = 0; i < 100; ++i) {
    auto asked = kelto::executeUserInput(
        turn, fmt::format(R"({{"action":"ask","request_id":"l{}","question":"Question {}","options":[{{"id":"a","label":"A"}}]}})",
                          i, i));
    if (!asked) die(kProgram, asked.error().text());
    // Cards l0 to l10 stay pending and l11 to l99 become answered. The direct UPDATE goes around
    // the answer handler, so no reply is posted for them.
    if (i >= 11) exec(db, fmt::format("UPDATE user_input_requests SET status='answered', answer='A', decision='reply:a' "
                                      "WHERE request_key='l{}'", i));
  }
  std::vector<double> lists, bares;
  for (int i = 0; i < kRounds; ++i) {
    lists.push_back(kelto::bench::medianUs(1, [&] {
      auto l = kelto::listUserInputRequests(kSession, false);
      // Getting exactly 100 also shows that answered cards are listed, as only 11 are pending.
      if (!l || l->size() != 100) die(kProgram, "list");
      sink = l->size();
    }));
    bares.push_back(kelto::bench::medianUs(1, [&] {
      auto rows = db.query(kelto::Context::background(),
                           "SELECT spec,status,answer,decision FROM user_input_requests WHERE session_key=? "
                           "ORDER BY status='pending' DESC, created_at DESC, id DESC LIMIT 100",
                           kelto::dbArgs(std::string(kSession)));
      if (!rows) die(kProgram, rows.error().text());
      std::size_t n = 0;
      while (rows->next()) {
        std::string spec, status, answer, decision;
        if (rows->scan(spec, status, answer, decision)) n += spec.size();
      }
      sink = n;
    }));
  }
  const double listUs = kelto::bench::median(lists), bareUs = kelto::bench::median(bares);

  // A waiting vault_request answered with a save, timed from the POST to the tool's return.
  std::vector<double> saves, puts;
  for (int i = 0; i < kRounds; ++i) {
    {
      // Cleared before the tool starts, or the wait below could pick up the last round's id. The
      // inner block releases the lock before the publisher needs it.
      std::lock_guard lock(hook.mu);
      hook.lastID.clear();
    }
    // A name not used before in this run, so no round meets the entry of an earlier one.
    const std::string name = fmt::format("bench.token{}", i);
    // The tool call waits for its card to be answered, so it runs on its own thread while main
    // sends the answer.
    auto call = std::async(std::launch::async, [&] {
      return kelto::executeSecretRequest(turn, nlohmann::json{{"name", name}, {"title", "Token"}, {"description", "bench"}}.dump());
    });
    std::string id;
    // The lock lasts for one pass, which lets the publisher in between polls.
    while (id.empty()) {
      std::lock_guard lock(hook.mu);
      id = hook.lastID;
    }
    saves.push_back(kelto::bench::medianUs(1, [&] {
      (void)post(kelto::uiHandleSecretRequests, "/ui/api/secret-requests",
                 nlohmann::json{{"id", id}, {"session_key", kSession}, {"action", "save"}, {"value", "bench-value-1"}}.dump());
      // get waits for the tool to return, so the sample covers the save and the waking of the
      // waiting call; the making of the card falls before it.
      auto r = call.get();
      if (!r) die(kProgram, r.error().text());
      sink = r->size();
    }));
    puts.push_back(kelto::bench::medianUs(1, [&] {
      // The caller takes the vault lock for vaultPutLocked, and the time to get it is part of the
      // sample.
      std::unique_lock lock(kelto::vaultLock());
      auto r = kelto::vaultPutLocked(name + ".bare", "bench-value-1", "bench", std::nullopt);
      if (!r) die(kProgram, r.error().text());
      sink = *r;
    }));
  }
  const double saveUs = kelto::bench::median(saves), putUs = kelto::bench::median(puts);
  (void)sink;

  // The aims are only printed, and missing one does not change the exit code: 300 us against 200
  // us would show 1.50x, right at the first aim.
  std::printf("answer POST to its queued row:        %8.1f us  (queue route insert %.1f us, %.2fx; aim within 1.5x)\n",
              answerUs, insertUs, answerUs / insertUs);
  std::printf("listUserInputRequests, 100 cards:     %8.1f us  (bare query %.1f us, %.2fx; aim within 2x)\n", listUs,
              bareUs, listUs / bareUs);
  std::printf("vault_request save, POST to return:   %8.1f us  (one vaultPutLocked %.1f us, added %.1f us)\n", saveUs,
              putUs, saveUs - putUs);
  // The publisher refers to hook, a local of main, so the hooks are taken out before it is gone.
  kelto::setUserInputHooks({});
  (void)db.close();
  kelto::setAgentDB(nullptr);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
