// Costs of the page's voice routes and AI search: a cached read-aloud part (its preparation answer
// and its audio) beside reading the same blob with sqlite3; AI search over 100,000 live and
// 100,000 archived rows with an instant helper fake beside the regular search of the same rows;
// and the batch dictation relay of a 10 MiB upload through a real agent beside a bare libcurl
// upload of the same form to the fake, with the agent's peak memory.
//
//   voice_pages_bench [folder] [read|search|dictation]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "base/allocator.hpp"
#include "base/http_common.hpp"
#include "base/json.hpp"
#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "bench_webui_agent.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "fakes/speech_dialect.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"
#include "voice/read_aloud.hpp"
#include "webui/history_archive.hpp"
#include "webui/smart_search.hpp"

namespace kelto {
namespace {

using Steady = std::chrono::steady_clock;
using json = nlohmann::json;
namespace openai = testing::openai;
constexpr const char* kProgram = "voice_pages_bench";
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

std::unique_ptr<testing::FakeModelServer> fake() {
  auto made = testing::FakeModelServer::create({.keepRequests = false});
  if (!made) die(made.error().text());
  return std::move(*made);
}

testing::RecordingWriter call(const http::Handler& h, const std::string& method, const std::string& path,
                              const std::string& query = "", const std::string& body = "") {
  http::Request r = testing::makeRequest(method, path, body,
                                         {{"Content-Type", "application/json"}, {"Origin", "http://agent.local"}});
  r.host = "agent.local";
  r.rawQuery = query;
  testing::RecordingWriter w;
  h(w, r);
  return w;
}

void readAloud(const std::string& folder) {
  auto speech = fake();
  // A 60 KB MP3 a part, as a 128 kbit/s voice gives for about four seconds.
  speech->route("POST", testing::speech::ttsPattern(), {testing::speech::audioAnswer(std::string(60 * 1024, 'm'))});
  const std::string path = bench::openAgentDB(kProgram, folder, "voice-read");
  Config c = *config();
  c.dictationProvider = "elevenlabs";
  c.dictationKey = "k";
  c.dictationBaseURL = speech->baseURL();
  publishConfig(c);
  std::string text;
  while (text.size() < 2400) text += "The harbour restaurant has a table for two at eight tomorrow evening. ";
  auto added = agentDB()->exec(Context::background(),
                               "INSERT INTO conversations(session_key, role, content) VALUES('webui:b', 'assistant', ?)",
                               dbArgs(text));
  if (!added) die(added.error().text());
  const std::int64_t id = added->lastInsertID;
  const std::size_t parts = readAloudParts(readAloudText("webui:b", text)).size();
  std::string key, url;
  for (std::size_t p = 0; p < parts; ++p) {
    auto w = call(uiHandleReadAloud, "POST", "/ui/api/read-aloud", "",
                  dumpJSON(json{{"session_key", "webui:b"}, {"message_id", id}, {"part", p}, {"cache_key", key}}));
    if (w.status() != 200) die("prepare: " + w.body());
    const json j = json::parse(w.body());
    key = j["cache_key"];
    if (p == 0) url = j["audio_url"];
  }
  const std::string prepareBody =
      dumpJSON(json{{"session_key", "webui:b"}, {"message_id", id}, {"part", 0}, {"cache_key", key}});
  const double prepare = bench::medianUs(200, [&] {
    if (call(uiHandleReadAloud, "POST", "/ui/api/read-aloud", "", prepareBody).status() != 200) die("cached prepare");
  });
  const std::string query = url.substr(url.find('?') + 1);
  std::size_t served = 0;
  const double audio = bench::medianUs(200, [&] {
    auto w = call(uiHandleReadAloudAudio, "GET", "/ui/api/read-aloud/audio", query);
    if (w.status() != 200) die("audio: " + w.body());
    served = w.body().size();
  });
  const double textUs = bench::medianUs(200, [&] { (void)readAloudText("webui:b", text); });
  const double dbUs = bench::medianUs(200, [&] {
    std::string a, b2;
    DBBlob blob;
    if (!agentDB()->queryRow(Context::background(),
                             "SELECT content,read_aloud_key,read_aloud_audio FROM conversations WHERE id=?", dbArgs(id),
                             a, b2, blob))
      die("db");
  });
  const double smallUs = bench::medianUs(200, [&] {
    std::string k;
    if (!agentDB()->queryRow(Context::background(), "SELECT read_aloud_key FROM conversations WHERE id=?", dbArgs(id), k))
      die("db");
  });
  std::printf("  (pieces: speakable text %.0f us, our database read of the row %.0f us, of its key alone %.0f us)\n",
              textUs, dbUs, smallUs);
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("sqlite3 open");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw,
                     "SELECT read_aloud_audio FROM conversations WHERE id=? AND session_key=? AND read_aloud_key=?", -1,
                     &stmt, nullptr);
  std::size_t blobBytes = 0;
  const double bare = bench::medianUs(200, [&] {
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, id);
    sqlite3_bind_text(stmt, 2, "webui:b", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, key.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_ROW) die("sqlite3 step");
    blobBytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
    if (sqlite3_column_blob(stmt, 0) == nullptr) die("no blob");
  });
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  std::printf("read-aloud, %zu cached parts (cache %zu bytes of JSON), median of 200:\n", parts, blobBytes);
  std::printf("  prepare of a cached part %.0f us, its audio (%zu bytes) %.0f us; bare sqlite3 blob read %.0f us\n",
              prepare, served, audio, bare);
  std::printf("  added: prepare %.3f ms, audio %.3f ms\n", (prepare - bare) / 1000, (audio - bare) / 1000);
  bench::closeAgentDB(path);
}

void seed(Database& db) {
  const Context ctx = Context::background();
  auto tx = db.begin(ctx);
  if (!tx) die(tx.error().text());
  for (int i = 1; i <= 100'000; ++i) {
    const std::string key = "webui:s" + std::to_string(i % 200);
    const std::string text = fmt::format(
        "row {} talks about the deployment plan, the rollout checklist and the review of item {} with the team; "
        "nothing unusual happens here and the text goes on a little longer to look like a real message.",
        i, i * 7);
    auto live = tx->exec(ctx, "INSERT INTO conversations (id, session_key, role, content) VALUES (?, ?, ?, ?)",
                         dbArgs(100'000 + i, key, i % 2 ? "user" : "assistant", text));
    if (!live) die(live.error().text());
    auto archived = tx->exec(ctx,
                             "INSERT INTO conversations_deleted (id, session_key, role, content, deleted_at, reason) "
                             "VALUES (?, ?, ?, ?, '2026-01-01 00:00:00', 'clear')",
                             dbArgs(i, key, i % 2 ? "user" : "assistant", text));
    if (!archived) die(archived.error().text());
  }
  if (auto st = tx->commit(); !st) die(st.error().text());
}

void search(const std::string& folder) {
  testing::ScopedEnv env;
  env.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
  auto helper = fake();
  helper->route("POST", std::string(openai::kChatPath), [](const testing::RecordedRequest& req) {
    const json body = req.json();
    if (body["messages"][0]["content"] == kSmartSearchTermInstruction)
      return openai::completionResponse({.content = R"({"terms":["rollout checklist"]})"});
    return openai::completionResponse({.content = R"({"matches":[{"id":1,"reason":"r"},{"id":2,"reason":"r"}]})"});
  });
  const std::string path = bench::openAgentDB(kProgram, folder, "voice-search");
  Config c = *config();
  c.provider = "openai_compat";
  c.openaiCompatURL = helper->baseURL() + "/v1";
  c.openaiCompatKey = "k";
  publishConfig(c);
  seed(*agentDB());
  const std::string body = R"({"q":"rollout checklist","scope":"all"})";
  const double smart = bench::medianUs(15, [&] {
    auto w = call(uiHandleSmartSearch, "POST", "/ui/api/search/smart", "", body);
    if (w.status() != 200) die("smart search: " + w.body());
  });
  const double regular = bench::medianUs(15, [&] {
    auto w = call(uiHandleSearch, "GET", "/ui/api/search", "q=rollout%20checklist&scope=all");
    if (w.status() != 200) die("search: " + w.body());
  });
  const SmartSearchRedactor redact = smartSearchRedactor();
  const double candidates = bench::medianUs(15, [&] {
    auto found = smartSearchCandidates(Context::background(), "all", "", "", {"rollout checklist", "rollout checklist"},
                                       redact);
    if (!found) die(found.error().text());
  });
  std::printf("search over 100,000 live and 100,000 archived rows, median of 15:\n");
  std::printf("  (pieces: the candidate search of the phrase and the request %.1f ms)\n", candidates / 1000);
  std::printf("  AI search (instant helper fake, 1 phrase + the request) %.1f ms; regular search %.1f ms; %.2fx\n",
              smart / 1000, regular / 1000, smart / regular);
  bench::closeAgentDB(path);
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

double upload(CURL* h, const std::string& url, const std::string& body, const std::string& boundary,
              const std::string& cookie, const std::string& origin) {
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
  headers = curl_slist_append(headers, "Expect:");
  if (!cookie.empty()) headers = curl_slist_append(headers, ("Cookie: " + cookie).c_str());
  if (!origin.empty()) headers = curl_slist_append(headers, ("Origin: " + origin).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  const auto t0 = Steady::now();
  const CURLcode rc = curl_easy_perform(h);
  const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK || status != 200) die(fmt::format("upload to {}: curl {} status {}", url, int(rc), status));
  return ms;
}

void dictation(const std::string& folder) {
  auto speech = fake();
  speech->route("POST", "/v1/speech-to-text", {testing::jsonAnswer(200, {{"text", "ok"}, {"language_code", "eng"}})});
  bench::WebUIAgent b;
  bench::startWebUIAgent(b, kProgram, folder, "voice-dictation",
                         {{"dictation_provider", "elevenlabs"},
                          {"dictation_key", "k"},
                          {"dictation_base_url", speech->baseURL()}});
  const std::string boundary = "benchboundary";
  std::string form;
  http::appendFormFile(form, boundary, "file", "take.webm", std::string(10u << 20, 'a'));
  http::appendFormField(form, boundary, "language", "en");
  form += "--" + boundary + "--\r\n";
  // The form the agent sends on, for the bare upload.
  std::string relayed;
  http::appendFormField(relayed, boundary, "model_id", "scribe_v2");
  http::appendFormField(relayed, boundary, "language_code", "en");
  http::appendFormField(relayed, boundary, "tag_audio_events", "false");
  http::appendFormField(relayed, boundary, "diarize", "false");
  http::appendFormFile(relayed, boundary, "file", "take.webm", std::string(10u << 20, 'a'));
  relayed += "--" + boundary + "--\r\n";

  const long before = bench::procStatusKB(b.agent->pid(), "VmHWM");
  CURL* h = curl_easy_init();
  std::vector<double> ours, bare, hops;
  for (int i = 0; i < 11; ++i) {
    const double a = upload(h, b.url("/ui/api/dictation"), form, boundary, b.cookie, b.url(""));
    const double s = upload(h, speech->baseURL() + "/v1/speech-to-text", relayed, boundary, "", "");
    // Both transfers the relay makes, one after the other: the page's form, then the relayed one.
    const double first = upload(h, speech->baseURL() + "/v1/speech-to-text", form, boundary, "", "");
    if (i == 0) continue;  // the first of each warms connections and caches
    ours.push_back(a);
    bare.push_back(s);
    hops.push_back(first + s);
  }
  curl_easy_cleanup(h);
  const long after = bench::procStatusKB(b.agent->pid(), "VmHWM");
  const double upKB = static_cast<double>(form.size()) / 1024;
  std::printf("batch dictation of a %.1f MiB upload, median of 10:\n", upKB / 1024);
  std::printf("  through the agent %.1f ms; bare libcurl upload of the relayed form to the fake %.1f ms; %.2fx\n",
              bench::median(ours), bench::median(bare), bench::median(ours) / bench::median(bare));
  std::printf("  both of the relay's transfers made bare, one after the other: %.1f ms; %.2fx\n", bench::median(hops),
              bench::median(ours) / bench::median(hops));
  std::printf("  agent peak resident memory %ld kB before, %ld kB after: +%.2fx the upload\n", before, after,
              static_cast<double>(after - before) / upKB);
  b.agent.reset();
  std::filesystem::remove_all(b.dir);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  // The agent's own malloc limits, so that large buffers are reused as they are in the agent.
  kelto::tuneAllocator();
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string only = argc > 2 ? argv[2] : "";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (only.empty() || only == "read") kelto::readAloud(folder);
  if (only.empty() || only == "search") kelto::search(folder);
  if (only.empty() || only == "dictation") kelto::dictation(folder);
  return 0;
}
