// Short voice messages: the schema and restart recovery, the job against the helper, speech and
// relay fakes, the reading of helper answers, and what never leaves the agent.
#include <gtest/gtest.h>

#include "voice/helper_client.hpp"
#include "voice/push_relay.hpp"
#include "voice/short_voice_job.hpp"
#include "voice/tests/short_voice_fixture.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;

// The texts hold no quotes, backslashes or line breaks, so tests can paste them into expected JSON
// without escaping.
constexpr std::string_view kAnswer =
    "The deploy finished: all three services are up and the smoke tests passed.";
constexpr std::string_view kSpoken = "The deploy finished and every service is up. Want the details?";

TEST_F(ShortVoiceTest, SchemaColumnsDefaultsAndRestartRecovery) {
  std::map<std::string, std::string> defaults;
  for (const std::string& row :
       rows("SELECT name, COALESCE(dflt_value,'') FROM pragma_table_info('conversations')")) {
    // A row's columns come joined by a bar, such as "voice_choice|-1". Splitting at the first bar
    // gives the name, and the rest is the default as SQL text.
    defaults[row.substr(0, row.find('|'))] = row.substr(row.find('|') + 1);
  }
  for (const char* c :
       {"read_aloud_key", "read_aloud_audio", "voice_status", "voice_request", "voice_settings",
        "voice_payload", "voice_error", "voice_audio", "voice_played", "voice_choice", "push_attempted"}) {
    EXPECT_TRUE(defaults.contains(c)) << c;
  }
  // No choice is -1 because 0 is already the first choice.
  EXPECT_EQ(defaults["voice_choice"], "-1");
  EXPECT_EQ(defaults["push_attempted"], "0");
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type='index' AND name='push_device_identity'").size(),
            1u);

  setMode("webui:m", "prepare");
  // This row is made without a mode and so has the column's default; a session without any row
  // must read as off too.
  exec("INSERT INTO session_meta(session_key) VALUES('webui:fresh')");
  EXPECT_EQ(shortVoiceMode("webui:fresh"), "off");
  EXPECT_EQ(shortVoiceMode("webui:m"), "prepare");
  EXPECT_EQ(shortVoiceMode("webui:nobody"), "off");

  // Pending belongs to a job thread, and no such thread survives a restart. Without recovery the
  // row would stay pending for good.
  const std::int64_t pending = add("webui:m", "assistant", "a");
  const std::int64_t ready = add("webui:m", "assistant", "b");
  exec("UPDATE conversations SET voice_status='pending' WHERE id=?", dbArgs(pending));
  exec("UPDATE conversations SET voice_status='ready',voice_choice=2 WHERE id=?", dbArgs(ready));
  // The next start prepares the schema again: columns already there, the pending row recovered.
  ASSERT_TRUE(ensureShortVoice(*agentDB()));
  // Both schema steps have already run in SetUp, so this also shows that they can be repeated on a
  // database that has their columns.
  ASSERT_TRUE(ensurePush(*agentDB()));
  EXPECT_EQ(rows("SELECT voice_status, voice_error FROM conversations WHERE id=?", dbArgs(pending)),
            std::vector<std::string>{"failed|Preparation interrupted. Retry to prepare the voice message."});
  // Recovery must touch pending rows only; a finished message keeps its status and the chosen
  // reply.
  EXPECT_EQ(rows("SELECT voice_status, voice_choice FROM conversations WHERE id=?", dbArgs(ready)),
            std::vector<std::string>{"ready|2"});
}

TEST_F(ShortVoiceTest, AnAnswerBecomesSpokenMP3) {
  helper_->route("POST", "/v1/chat/completions", {summary(std::string(kSpoken), {"Show the details"})});
  // The fake speaks the text it is sent, so the stored audio is a real MP3 that soxi can examine.
  speech_->route("POST", speech::ttsPattern("/elevenlabs"), speech::speakRequestedText());
  const std::int64_t id = answered("webui:v1", std::string(kAnswer));
  // The returned id must be that of the stored answer, since the result is written to that row and
  // not to a new one.
  ASSERT_EQ(start("webui:v1", std::string(kAnswer)), id);
  ASSERT_EQ(settled(id), "ready") << column("voice_error", id);

  // Compared as text, which pins the order of the fields: spoken_text before choices, not
  // alphabetical.
  EXPECT_EQ(column("voice_payload", id),
            R"({"spoken_text":")" + std::string(kSpoken) + R"(","choices":["Show the details"]})");
  // The saved helper request is emptied once the message is ready.
  EXPECT_EQ(column("voice_request", id), "");
  auto info = speech::soxiInfo(audio(id));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->type, "mp3");

  const auto helperSent = openai::chatRequests(*helper_);
  ASSERT_EQ(helperSent.size(), 1u);
  EXPECT_EQ(helperSent[0].body["max_tokens"], 1600);
  EXPECT_EQ(helperSent[0].body["messages"][0]["content"], kShortVoicePrompt);
  EXPECT_EQ(helperSent[0].authorization, "Bearer " + std::string(kPlimboKey));

  const auto spoken = speech_->requests("POST", speech::ttsPattern("/elevenlabs"));
  ASSERT_EQ(spoken.size(), 1u);
  // No voice was chosen, so this is the voice the job uses by default, with the default speed and
  // stability below.
  EXPECT_EQ(spoken[0].path, "/elevenlabs/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb");
  EXPECT_EQ(spoken[0].rawQuery, "output_format=mp3_44100_128");
  // The body is compared as text too, so the order of the fields and the form of the numbers
  // count: a speed of 1, not 1.0.
  EXPECT_EQ(spoken[0].body, R"({"text":")" + std::string(kSpoken) +
                                R"(","model_id":"eleven_v3","voice_settings":{"stability":0.5,"speed":1}})");
  EXPECT_EQ(spoken[0].header("xi-api-key"), kPlimboKey);
  // The helper was called as well, but only the speech request leaves a line with this tag.
  const auto lines = logsContaining("[voice-http]");
  ASSERT_EQ(lines.size(), 1u);
  // The host is logged without its port, and an empty failure field goes with a completed request.
  EXPECT_NE(
      lines[0].find(R"([voice-http] workflow="short-voice" host="127.0.0.1" method=POST )"
                    R"(path="/elevenlabs/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb" stage=complete status=200 )"
                    R"(failure="" )"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"(provider_request_id="req_fake-1")"), std::string::npos) << lines[0];

  // The same answer again finds its message and starts nothing new.
  EXPECT_EQ(start("webui:v1", std::string(kAnswer)), id);
  EXPECT_EQ(openai::chatRequests(*helper_).size(), 1u);
}

// This checks the speech generator of the fakes themselves, because other tests take its audio as
// proof that the requested text was spoken.
TEST_F(ShortVoiceTest, LongerTextsMakeLongerAudio) {
  auto brief = speech::spokenMP3("Done.");
  auto longer =
      speech::spokenMP3("The deploy finished, every service answers, and the smoke tests passed twice.");
  ASSERT_TRUE(brief && longer);
  auto a = speech::soxiInfo(*brief);
  auto b = speech::soxiInfo(*longer);
  ASSERT_TRUE(a && b);
  EXPECT_GT(b->seconds, a->seconds * 2);
}

TEST_F(ShortVoiceTest, AnswersThatGetNoVoiceMessage) {
  // A case that gets no message must return 0 and leave the status empty, not pending or failed.
  struct Case {
    std::string name, key, mode, outcome;
    bool newerRow;
    bool gets;
  };
  // The refused cases each differ in one respect from a plain answer in mode prepare. A turn that
  // waits for input does get a message, so its outcome passes just as "answer" does.
  const Case cases[] = {
      {"mode off", "webui:c1", "off", "answer", false, false},
      {"child conversation", "subagent:c2", "prepare", "answer", false, false},
      {"stopped turn", "webui:c3", "prepare", "stopped", false, false},
      {"empty outcome", "webui:c4", "prepare", "", false, false},
      {"a newer row", "webui:c5", "prepare", "answer", true, false},
      {"needs input", "webui:c6", "prepare", "needs_input", false, true},
  };
  // A single scripted response is repeated for later calls, so it would serve the other cases as
  // well if one of them wrongly started a job.
  helper_->route("POST", "/v1/chat/completions", {summary("Waiting for your answer on the card.")});
  speech_->route("POST", speech::ttsPattern("/elevenlabs"), {speech::audioAnswer("ID3 fake mp3")});
  for (const Case& c : cases) {
    const std::int64_t id = answered(c.key, std::string(kAnswer));
    // answered() has set prepare, so the mode of the case has to be written after it.
    setMode(c.key, c.mode);
    // The row goes in between the answer and the start, so the answer is no longer the newest of
    // its conversation.
    if (c.newerRow) add(c.key, "user", "and another thing");
    const std::int64_t got = start(c.key, std::string(kAnswer), c.outcome);
    EXPECT_EQ(got, c.gets ? id : 0) << c.name;
    // Waiting makes sense only where a job was started; for the others the status is read at once.
    EXPECT_EQ(c.gets ? settled(id) : status(id), c.gets ? "ready" : "") << c.name;
  }
  // Without the Plimbo provider there is no voice key, so nothing starts.
  Config other = *config();
  // The key stays in place but now belongs to a different service, so it must not be used for
  // speech.
  other.openaiCompatURL = "https://models.example.test/v1";
  publishConfig(other);
  const std::int64_t id = answered("webui:c7", std::string(kAnswer));
  EXPECT_EQ(start("webui:c7", std::string(kAnswer)), 0);
  EXPECT_EQ(status(id), "");
}

TEST_F(ShortVoiceTest, FormatFailuresAreRepairedAndUnsafeTextsRetriedUnchanged) {
  // The value has to be in the vault before the job starts, since a summary is compared with the
  // stored values.
  putVault("deploy_token", "vault-sekrit-4471");
  // The four answers use up the attempts one by one: a spoken text that is a number, a choice that
  // is a number, a summary that contains the vault value, and a good one in a code fence.
  helper_->route(
      "POST", "/v1/chat/completions",
      {helperSays(R"({"spoken_text":7,"choices":[]})"),
       helperSays(R"(Sure: {"spoken_text":"ok","choices":[1]})"), summary("The token is vault-sekrit-4471."),
       helperSays("```json\n{\"spoken_text\":\"All done {really}.\",\"choices\":[\"Yes\"]}\n```")});
  speech_->route("POST", speech::ttsPattern("/elevenlabs"), {speech::audioAnswer("ID3 fake mp3")});
  const std::int64_t id = answered("webui:r", std::string(kAnswer));
  ASSERT_EQ(start("webui:r", std::string(kAnswer)), id);
  ASSERT_EQ(settled(id), "ready") << column("voice_error", id);

  const auto sent = openai::chatRequests(*helper_);
  ASSERT_EQ(sent.size(), 4u);
  // The size of the first request is taken as the base, so the checks below don't depend on how
  // many messages the context needs.
  const std::size_t base = sent[0].body["messages"].size();
  // The repair is an extra system message after the original ones, and it names the reason for the
  // failure.
  ASSERT_EQ(sent[1].body["messages"].size(), base + 1);
  const std::string repair = sent[1].body["messages"][base]["content"];
  EXPECT_EQ(sent[1].body["messages"][base]["role"], "system");
  EXPECT_TRUE(repair.starts_with("The previous voice summary failed validation (spoken_text_not_string)."))
      << repair;
  // Repairs add up: the third request holds both the first repair and the one for the second
  // failure.
  ASSERT_EQ(sent[2].body["messages"].size(), base + 2);
  EXPECT_NE(dumpJSON(sent[2].body["messages"][base + 1]).find("choices_not_string_array"), std::string::npos);
  // The unsafe summary is asked again with the very same request.
  EXPECT_EQ(sent[3].body, sent[2].body);
  // The code fence is gone, and the braces inside the spoken text have not confused the search for
  // the end of the object.
  EXPECT_EQ(column("voice_payload", id), R"({"spoken_text":"All done {really}.","choices":["Yes"]})");
  // Format failures and unsafe texts share one count of attempts, so the unsafe summary is logged
  // as the third of four.
  EXPECT_EQ(logsContaining("helper attempt=3/4: Helper returned an unsafe voice summary").size(), 1u);
  // Repair messages are never stored.
  EXPECT_EQ(column("voice_request", id), "");
}

TEST_F(ShortVoiceTest, FailuresEndFailedWithTheirText) {
  struct Case {
    std::string name;
    std::vector<ScriptedResponse> helper;
    std::vector<ScriptedResponse> speech;
    std::string errorPrefix;
    std::size_t helperCalls;
  };
  // The status is 200, so only the kind of content shows that this is no audio.
  ScriptedResponse jsonSpeech = jsonAnswer(200, {{"voices", json::array()}});
  ScriptedResponse refused = jsonAnswer(401, {{"detail", "bad key"}});
  // Helper failures differ by status: 400 ends the job after one call, whereas 503 uses up all
  // four attempts and says so in the error. In the speech cases the helper has succeeded, so it is
  // called once.
  const Case cases[] = {
      {"helper 400 is final",
       {openai::errorResponse(400, {.message = "bad request"})},
       {speech::audioAnswer("x")},
       "kelto-helper returned HTTP 400",
       1},
      {"helper 503 is tried four times",
       {openai::errorResponse(503, {.message = "busy"})},
       {speech::audioAnswer("x")},
       "Voice summary preparation failed after 4 attempts: kelto-helper returned HTTP 503",
       4},
      {"speech answers JSON", {summary("Done.")}, {jsonSpeech}, "Voice service did not return audio", 1},
      {"speech answers empty",
       {summary("Done.")},
       {speech::audioAnswer("")},
       "Invalid or oversized voice response",
       1},
      {"speech refuses the key",
       {summary("Done.")},
       {refused},
       "Plimbo rejected the main key for ElevenLabs. Enable /elevenlabs access for this key",
       1},
  };
  int n = 0;
  for (const Case& c : cases) {
    helper_->route("POST", "/v1/chat/completions", c.helper);
    speech_->route("POST", speech::ttsPattern("/elevenlabs"), c.speech);
    // Each case gets its own conversation, so no case meets the rows or status of an earlier one.
    const std::string key = "webui:f" + std::to_string(n++);
    const std::int64_t id = answered(key, std::string(kAnswer));
    ASSERT_EQ(start(key, std::string(kAnswer)), id) << c.name;
    EXPECT_EQ(settled(id), "failed") << c.name;
    // Only the start is compared, so text after the prefix doesn't matter.
    EXPECT_TRUE(column("voice_error", id).starts_with(c.errorPrefix))
        << c.name << ": " << column("voice_error", id);
    EXPECT_EQ(openai::chatRequests(*helper_).size(), c.helperCalls) << c.name;
    EXPECT_EQ(audio(id), "") << c.name;
    // The fake is shared by the cases, so its requests are dropped before the next count.
    helper_->clearRequests();
  }
  // An empty search text matches every log line. The key must appear neither there nor in the
  // stored errors, not even after the service refused it.
  for (const std::string& line : logsContaining(""))
    EXPECT_EQ(line.find(kPlimboKey), std::string::npos) << line;
  for (const std::string& e : rows("SELECT voice_error FROM conversations"))
    EXPECT_EQ(e.find(kPlimboKey), std::string::npos);
}

TEST_F(ShortVoiceTest, ARetryAfterASpeechFailureOnlySpeaksAgain) {
  helper_->route("POST", "/v1/chat/completions", {summary(std::string(kSpoken))});
  // The helper succeeds and only the speech call fails, so the row keeps a good summary when the
  // job ends as failed.
  speech_->route("POST", speech::ttsPattern("/elevenlabs"),
                 {openai::errorResponse(500, {.message = "down"})});
  const std::int64_t id = answered("webui:retry", std::string(kAnswer));
  ASSERT_EQ(start("webui:retry", std::string(kAnswer)), id);
  ASSERT_EQ(settled(id), "failed");
  EXPECT_EQ(column("voice_error", id), "Voice service returned HTTP 500");

  // The route is replaced before the retry, because the new job may call the service at once.
  speech_->route("POST", speech::ttsPattern("/elevenlabs"), speech::speakRequestedText());
  ASSERT_TRUE(retryShortVoice("webui:retry", id));
  EXPECT_EQ(settled(id), "ready");
  // Still one helper request in all: the retry reused the stored summary and went straight to
  // speech.
  EXPECT_EQ(openai::chatRequests(*helper_).size(), 1u);
  // A ready message is no failed one: nothing to retry.
  EXPECT_FALSE(retryShortVoice("webui:retry", id));
}

TEST_F(ShortVoiceTest, AVaultValueInTheAnswerReachesNeitherSpeechNorRelay) {
  constexpr std::string_view kSecret = "vault-sekrit-4471";
  putVault("deploy_token", std::string(kSecret));
  // With a registered device the finished message is also pushed, which puts the relay under the
  // same check as the other fakes.
  exec(
      "INSERT INTO push_tokens(token,platform,bundle,origin,created_at,last_seen,device_id) "
      "VALUES(?,?,?,?,?,?,?)",
      dbArgs(relayToken(std::string(64, 'a')), "ios", "com.example.app", "https://agent.test", "t", "t",
             "d1"));
  const std::string answer = "Deployed with token " + std::string(kSecret) + "; all services are up.";
  // A helper that first offers the value as a reply choice (it may know it from elsewhere), then
  // repeats the answer as the context document gave it.
  helper_->route("POST", "/v1/chat/completions", [&](const RecordedRequest& req) {
    // Calls count from 0. The first answer hides the value in a reply choice and not in the spoken
    // text, so the choices must be checked too.
    if (req.call == 0) return summary("Deployed.", {"Use " + std::string(kSecret)});
    const json body = req.json();
    const std::string context = body["messages"][1]["content"][0]["text"];
    // The context is a fixed prefix followed by JSON, so the prefix is cut off before parsing. The
    // last message in it is the answer as the helper was allowed to see it.
    const json doc = json::parse(context.substr(kHelperContextPrefix.size()));
    return summary(doc["messages"].back()["content"].get<std::string>());
  });
  speech_->route("POST", speech::ttsPattern("/elevenlabs"), {speech::audioAnswer("ID3 fake mp3")});
  const std::int64_t id = answered("webui:vault", answer);
  ASSERT_EQ(start("webui:vault", answer), id);
  ASSERT_EQ(settled(id), "ready") << column("voice_error", id);
  EXPECT_EQ(logsContaining("helper attempt=1/4: Helper returned unsafe reply choices").size(), 1u);
  // The push may go out after the status has turned to ready, so the test waits for it before
  // reading the relay's requests.
  ASSERT_TRUE(relay_->waitForRequests(1, std::chrono::seconds(10)));

  // The helper is included: the value must already be gone from the context it is given, not only
  // from what is spoken.
  for (const auto* fake : {helper_.get(), speech_.get(), relay_.get()}) {
    for (const RecordedRequest& r : fake->requests())
      EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.path;
  }
  // One speech request shows that the rejected first summary was not spoken. The marker in its
  // body shows that the value was replaced before the helper saw it.
  EXPECT_EQ(speech_->requests().size(), 1u);
  EXPECT_NE(speech_->requests()[0].body.find("[VAULT VALUE REDACTED]"), std::string::npos);
  for (const std::string& line : logsContaining("")) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

TEST(ShortVoiceParse, HelperAnswersAreReadStrictly) {
  // A case fits either outcome: the wanted text is the payload JSON when the answer is accepted
  // and the error when it is not.
  struct Case {
    std::string answer;
    std::string want;  // the payload JSON, or the error text
  };
  // Ninety characters are too many for a reply choice, so this one is dropped while the rest of
  // the answer is kept.
  const std::string longChoice(90, 'x');
  // Text around the object and unknown fields are ignored, field names match without case, and
  // only the first object counts. In the last case the repeat, the slash command, the empty and
  // the long choice are dropped, "A\nB" becomes "A B", and the list ends at three, so "D" is left
  // out.
  const Case cases[] = {
      {"", "Helper returned an invalid voice summary: empty_content"},
      {"no object here", "Helper returned an invalid voice summary: missing_json_object"},
      {R"({"spoken_text":"open)", "Helper returned an invalid voice summary: incomplete_json_object"},
      {R"({"spoken_text":"a",})", "Helper returned an invalid voice summary: malformed_json"},
      {R"({"spoken_text":7})", "Helper returned an invalid voice summary: spoken_text_not_string"},
      {R"({"spoken_text":"a","choices":"yes"})",
       "Helper returned an invalid voice summary: choices_not_string_array"},
      {R"({"choices":[],"spoken_text":" `` "})",
       "Helper returned an invalid voice summary: missing_or_empty_spoken_text"},
      {"```json\n{\"spoken_text\":\"Hi.\",\"choices\":[]}\n```", R"({"spoken_text":"Hi.","choices":[]})"},
      {"```text\n{\"spoken_text\":\"Hi.\"}\n```", R"({"spoken_text":"Hi.","choices":[]})"},
      {R"(Here: {"spoken_text":"a } b {","x":{"y":1}} and after {"spoken_text":"no"})",
       R"({"spoken_text":"a } b {","choices":[]})"},
      {R"({"Spoken_Text":"case folded","choices":null})", R"({"spoken_text":"case folded","choices":[]})"},
      {R"({"spoken_text":"S","choices":["Yes","Yes","/compact","",")" + longChoice + R"(","A\nB","C","D"]})",
       R"({"spoken_text":"S","choices":["Yes","A B","C"]})"},
  };
  for (const Case& c : cases) {
    auto got = parseShortVoice("webui:p", c.answer);
    EXPECT_EQ(got ? shortVoicePayloadJSON(*got) : got.error().text(), c.want) << c.answer;
  }
}

TEST(ShortVoiceParse, SpokenTextIsCutAtASentenceOrAWord) {
  // 300 + 2 + 149 make 451, one more than allowed. The cut falls after the full stop, and a
  // finished sentence gets no ellipsis.
  const std::string sentence = std::string(300, 'a') + ". " + std::string(149, 'b');  // 451 code points
  EXPECT_EQ(truncateSpoken(sentence, 450), std::string(300, 'a') + ".");
  // Again 451, but without a full stop, so the cut falls at the space and an ellipsis replaces the
  // rest.
  const std::string words = std::string(300, 'a') + " " + std::string(150, 'b');
  EXPECT_EQ(truncateSpoken(words, 450), std::string(300, 'a') + "…");
  // With no break at all the text is cut inside the word at 449, which leaves room for the
  // ellipsis within 450.
  const std::string solid(451, 'a');
  EXPECT_EQ(truncateSpoken(solid, 450), std::string(449, 'a') + "…");
  // Code points, not bytes.
  std::string hebrew;
  // Each letter takes two bytes in UTF-8, so 449 of them are 898 bytes; a cut counted in bytes
  // would keep only about half of the text.
  for (int i = 0; i < 451; ++i) hebrew += "ש";
  EXPECT_EQ(truncateSpoken(hebrew, 450), hebrew.substr(0, 449 * 2) + "…");
}

TEST(ShortVoiceParse, TheStoredRequestGetsThePromptAndOneSuggestion) {
  // The marker at the start of the content is what identifies an earlier suggestion among the user
  // messages.
  const std::string marked = std::string(kComposerSuggestionMarker) + R"({"composer_suggestion":"old"})";
  const json stored = {{"model", "kelto-helper"},
                       {"messages", json::array({{{"role", "system"}, {"content", "an older prompt"}},
                                                 {{"role", "user"}, {"content", json::array()}},
                                                 {{"role", "user"}, {"content", marked}}})}};
  auto got = shortVoiceRequestWithSuggestion(dumpJSON(stored), "Show the <logs>");
  ASSERT_TRUE(got) << got.error().text();
  const json j = json::parse(*got);
  // Three before and three after: the old prompt is replaced in its place, the old suggestion is
  // removed, and the new one goes to the end.
  ASSERT_EQ(j["messages"].size(), 3u);
  EXPECT_EQ(j["messages"][0]["content"], kShortVoicePrompt);
  EXPECT_EQ(j["messages"][2]["content"], std::string(kComposerSuggestionMarker) +
                                             R"({"composer_suggestion":"Show the \u003clogs\u003e"})");
  EXPECT_EQ(j["model"], "kelto-helper");
  EXPECT_EQ(kComposerSuggestionMarker.size(), 75u);

  // An empty suggestion still removes the old one but adds none, which leaves the prompt and the
  // context.
  auto none = shortVoiceRequestWithSuggestion(dumpJSON(stored), "");
  ASSERT_TRUE(none);
  EXPECT_EQ(json::parse(*none)["messages"].size(), 2u);
  // An array is valid JSON but no request, while an object whose only message is empty fails
  // later, with the error about its context.
  EXPECT_EQ(shortVoiceRequestWithSuggestion("[1]", "").error().text(), "Invalid saved voice request");
  EXPECT_EQ(shortVoiceRequestWithSuggestion(R"({"messages":[{}]})", "").error().text(),
            "Invalid saved voice context");
  // A request that can't be parsed comes back unchanged, so building a repair has no failure of
  // its own to handle.
  EXPECT_EQ(shortVoiceRepairRequest("not json", "malformed_json"), "not json");
}

}  // namespace
}  // namespace kelto::testing
