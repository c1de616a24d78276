// Costs of short voice messages: one speech request of a 60 KB MP3 beside a bare libcurl POST to
// the same fake; a whole voice job with instant fakes beside its helper call and synthesis made
// directly; and the notifications of one answer to 10 devices beside 10 bare relay sends.
//
//   voice_messages_bench [folder] [speech|job|push]
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "bench_agent_db.hpp"
#include "bench_util.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "fakes/speech_dialect.hpp"
#include "models/plimbo_meta.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "voice/helper_client.hpp"
#include "voice/push_relay.hpp"
#include "voice/short_voice_job.hpp"
#include "voice/speech_synthesis.hpp"

namespace kelto {
namespace {

using bench::median;
using Steady = std::chrono::steady_clock;
namespace openai = testing::openai;
[[noreturn]] void die(const std::string& what) { bench::die("voice_messages_bench", what); }

double msSince(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One bare POST with a reused handle, as a client without our checks would send it.
double barePost(CURL* h, const std::string& url, const std::string& body, const std::string& caFile = "") {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  const auto t0 = Steady::now();
  if (curl_easy_perform(h) != CURLE_OK) die("bare POST failed");
  return msSince(t0);
}

std::unique_ptr<testing::FakeModelServer> fake(testing::FakeServerOptions o = {}) {
  o.keepRequests = false;
  auto made = testing::FakeModelServer::create(std::move(o));
  if (!made) die(made.error().text());
  return std::move(*made);
}

void speechRequest() {
  auto server = fake();
  server->route("POST", testing::speech::ttsPattern(),
                {testing::speech::audioAnswer(std::string(60 * 1024, 'm'))});
  setLogDiscard(true);
  std::vector<double> ours, bare;
  CURL* h = curl_easy_init();
  const std::string body = elevenVoiceTTSBody("A sixty kilobyte answer.", "natural", 1);
  for (int i = 0; i < 200; ++i) {
    auto t0 = Steady::now();
    if (auto r = elevenVoiceHTTP(Context::background(), "POST", server->baseURL(), "/v1/text-to-speech/v",
                                 "k", body);
        !r)
      die(r.error().text());
    ours.push_back(msSince(t0));
    bare.push_back(barePost(h, server->baseURL() + "/v1/text-to-speech/v", body));
  }
  curl_easy_cleanup(h);
  std::printf("speech 60 KB MP3: elevenVoiceHTTP median %.3f ms, bare libcurl POST median %.3f ms\n",
              median(ours), median(bare));
}

void job(const std::string& folder) {
  testing::TestCA ca;
  if (!ca.ready()) die(ca.error());
  auto helper = fake();
  auto speech = fake({.tls = ca.serverConfig()});
  helper->route("POST", "/v1/chat/completions",
                {openai::completionResponse({.content = R"({"spoken_text":"Done.","choices":[]})"})});
  speech->route("POST", testing::speech::ttsPattern("/elevenlabs"),
                {testing::speech::audioAnswer("ID3 mp3")});
  testing::ScopedEnv env;
  env.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1:" + std::to_string(speech->port()));
  env.set("SSL_CERT_FILE", ca.caFile());
  Config c = *config();
  c.provider = "openai_compat";
  c.openaiCompatURL = helper->baseURL() + "/v1";
  c.openaiCompatKey = "bench-key";
  c.disablePlimboSuggestions = true;
  publishConfig(c);
  const std::string path = bench::openAgentDB("voice_messages_bench", folder, "voice-job");
  auto db = agentDB();
  (void)db->exec(Context::background(),
                 "INSERT INTO session_meta(session_key, short_voice_mode) VALUES('webui:b','prepare')");

  std::vector<double> jobs, direct;
  const Context ctx = withValue(Context::background(), plimboWorkflowKey, std::string("short-voice"));
  for (int i = 0; i < 50; ++i) {
    const std::string answer = "Answer " + std::to_string(i);
    (void)db->exec(Context::background(),
                   "INSERT INTO conversations(session_key, role, content) VALUES('webui:b','assistant',?)",
                   dbArgs(answer));
    auto t0 = Steady::now();
    const std::int64_t id = startShortVoice("webui:b", "rules", {}, answer, "answer");
    if (id == 0) die("no voice message started");
    while (shortVoiceJobRunning(id)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    jobs.push_back(msSince(t0));

    auto body =
        plimboHelperRequest("webui:b", "rules", {Message{0, "assistant", answer}}, kShortVoicePrompt, 1600);
    t0 = Steady::now();
    HelperDiagnostics diag;
    auto said =
        requestFollowupDetailed(ctx, helper->baseURL() + "/v1/chat/completions", "bench-key", *body, diag);
    if (!said) die(said.error().text());
    auto mp3 =
        synthesizeElevenVoice(ctx, "https://127.0.0.1:" + std::to_string(speech->port()) + "/elevenlabs",
                              "bench-key", "JBFqnCBsd6RMkjVDRZzb", "natural", "Done.", 1);
    if (!mp3) die(mp3.error().text());
    direct.push_back(msSince(t0));
  }
  std::printf(
      "voice job with instant fakes: median %.3f ms; helper call + synthesis directly: median %.3f ms\n",
      median(jobs), median(direct));
  bench::closeAgentDB(path);
}

void push(const std::string& folder) {
  testing::TestCA ca;
  if (!ca.ready()) die(ca.error());
  auto relay = fake({.tls = ca.serverConfig()});
  relay->route("POST", "/api/push/send", {testing::jsonAnswer(200, {{"ok", true}})});
  testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", ca.caFile());
  Config c = *config();
  c.cloudURL = relay->baseURL();
  publishConfig(c);
  const std::string path = bench::openAgentDB("voice_messages_bench", folder, "voice-push");
  auto db = agentDB();
  std::vector<std::string> tokens;
  for (int d = 0; d < 10; ++d) {
    const nlohmann::json payload = {
        {"v", 1}, {"t", std::string(64, static_cast<char>('a' + d % 6))}, {"b", "com.example.app"}};
    tokens.push_back(base64Encode(dumpJSON(payload), Base64::kRawURL) + "." + std::string(43, 's') +
                     std::to_string(d));
    (void)db->exec(Context::background(),
                   "INSERT INTO push_tokens(token,platform,bundle,origin,created_at,last_seen,device_id) "
                   "VALUES(?,'ios','com.example.app','https://a.test','t','t',?)",
                   dbArgs(tokens.back(), "d" + std::to_string(d)));
  }
  std::vector<double> ours, bare;
  CURL* h = curl_easy_init();
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  for (int i = 0; i < 30; ++i) {
    auto r = db->exec(Context::background(),
                      "INSERT INTO conversations(session_key, role, content, voice_status) "
                      "VALUES('webui:p','assistant','a','ready')");
    if (!r) die(r.error().text());
    auto t0 = Steady::now();
    pushAnswer(*db, "webui:p", r->lastInsertID, "The answer is ready.");
    ours.push_back(msSince(t0));
    t0 = Steady::now();
    for (const std::string& t : tokens) {
      (void)barePost(
          h, relay->baseURL() + "/api/push/send",
          dumpJSON(nlohmann::json{{"relay_token", t}, {"title", "Kelto"}, {"body", "The answer is ready."}}),
          ca.caFile());
    }
    bare.push_back(msSince(t0));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  std::printf("pushAnswer to 10 devices: median %.3f ms; 10 bare sends: median %.3f ms\n", median(ours),
              median(bare));
  bench::closeAgentDB(path);
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string which = argc > 2 ? argv[2] : "";
  if (which.empty() || which == "speech") kelto::speechRequest();
  if (which.empty() || which == "job") kelto::job(folder);
  if (which.empty() || which == "push") kelto::push(folder);
  return 0;
}
