// Speech fake answers made with espeak-ng and sox.
#include "fakes/speech_dialect.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/multipart.hpp"
#include "base/text.hpp"
#include "fakes/fake_script.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing::speech {
namespace {

// Imitates a speech service by running real command-line audio tools and by serving scripted data
// over HTTP and a WebSocket. Synthesis passes text through temporary files, from plain text to WAV
// to MP3, and a failing step ends the chain with an error. The service constructor shares one
// immutable script among its route handlers, while real-time progress is kept per connection under
// a mutex. Batch transcription only validates the uploaded form; neither it nor the real-time
// route listens to the audio, and both reply with the scripted transcript.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Status writeFile(const std::string& path, std::string_view data) {
  // A failed open needs no check of its own: writing to a failed stream does nothing and leaves it
  // failed, so the test below catches both cases.
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) return fail("cannot write " + path);
  return {};
}

// The command's standard output; paths in it are ours, so nothing needs quoting.
Result<std::string> run(const std::string& command) {
  // The tool's own error output is dropped, so a failure is reported by its command line alone.
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return fail("cannot run " + command);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The exit status is known only after the pipe is closed. A nonzero one discards whatever was
  // read, so partial output is not passed off as a result.
  const int rc = ::pclose(p);
  if (rc != 0) return fail("command failed: " + command);
  return out;
}

using json = nlohmann::json;

// One second of 16 kHz 16-bit mono audio.
constexpr std::size_t kSecondOfAudio = 32000;

// Gives the first match. A missing parameter looks the same as an empty one, so callers supply
// their own defaults.
std::string queryValue(const RecordedRequest& req, std::string_view name) {
  for (const auto& [k, v] : http::parseQuery(req.rawQuery)) {
    if (k == name) return v;
  }
  return "";
}

// The key check every route makes; nullopt when the request may go on.
std::optional<ScriptedResponse> refuseKey(const SpeechScript& script, const RecordedRequest& req) {
  if (script.key.empty() || req.header("xi-api-key") == script.key) return std::nullopt;
  return jsonAnswer(401, {{"detail", {{"status", "invalid_api_key"}, {"message", "Invalid API key"}}}});
}

// A non-empty error means that the form could not be read. Otherwise an absent model_id leaves
// modelID empty and an absent or empty file leaves fileBytes at 0, which the route turns into
// separate 400 answers.
struct FormCheck {
  std::string modelID{};
  std::size_t fileBytes = 0;
  std::string error{};
};

FormCheck readForm(const RecordedRequest& req) {
  FormCheck out;
  std::size_t at = 0;
  // The reader pulls the recorded body through this callback, which holds references to req and
  // at, so the reader must not outlive this call.
  auto reader = http::MultipartReader::open(req.header("Content-Type"), [&](std::span<char> buf) -> Result<size_t> {
    // A body of 10000 bytes read through an 8192-byte buffer comes as 8192, then 1808, then 0,
    // which marks the end.
    const std::size_t n = std::min(buf.size(), req.body.size() - at);
    std::copy_n(req.body.data() + at, n, buf.data());
    at += n;
    return n;
  });
  if (!reader) return {.error = reader.error().text()};
  if (auto st = reader->firstPart(); !st) return {.error = st.error().text()};
  char buf[8192];
  for (;;) {
    std::string value;
    for (;;) {
      auto n = reader->read(std::span<char>(buf, sizeof buf));
      if (!n) return {.error = n.error().text()};
      // Zero bytes end the current part, not the whole form.
      if (*n == 0) break;
      value.append(buf, *n);
    }
    // If a field name is repeated, the last part wins.
    if (reader->formName() == "model_id") out.modelID = value;
    if (reader->formName() == "file") out.fileBytes = value.size();
    auto more = reader->nextPart();
    if (!more) return {.error = more.error().text()};
    if (!*more) break;
  }
  return out;
}

// What each real-time connection has sent so far.
struct RealtimeState {
  // Guards both maps, which are keyed by connection. A connection not seen before starts at 0
  // bytes and uncommitted, since the map lookup creates its entry.
  std::mutex mu;
  std::map<size_t, std::size_t> audioBytes;
  std::map<size_t, bool> committed;
};

}  // namespace

std::string ttsPattern(std::string_view basePath) { return std::string(basePath) + "/v1/text-to-speech/*"; }

Result<std::string> spokenMP3(std::string_view text) {
  TempDir dir;
  // The text travels in a file and not on the command line, so quotes or dollar signs in it never
  // reach the shell.
  TRY(writeFile(dir.file("text.txt"), text));
  TRY(run("espeak-ng -f " + dir.file("text.txt") + " -w " + dir.file("speech.wav")));
  TRY(run("sox " + dir.file("speech.wav") + " -r 44100 -c 1 -C 128 " + dir.file("speech.mp3")));
  return readFile(dir.file("speech.mp3"));
}

ScriptedResponse audioAnswer(std::string bytes) {
  ScriptedResponse r{.status = 200, .body = std::move(bytes)};
  r.header("Content-Type", "audio/mpeg").header("request-id", "req_fake-1");
  return r;
}

Responder speakRequestedText() {
  return [](const RecordedRequest& req) {
    const nlohmann::json body = req.json();
    if (!body.is_object() || !body.contains("text") || !body["text"].is_string()) {
      return jsonAnswer(400, {{"detail", {{"message", "text is required"}}}});
    }
    auto mp3 = spokenMP3(body["text"].get<std::string>());
    // A tool that is missing or fails shows up as a 500 naming the command.
    if (!mp3) return jsonAnswer(500, {{"detail", {{"message", mp3.error().text()}}}});
    return audioAnswer(std::move(*mp3));
  };
}

Result<SoxInfo> soxiInfo(const std::string& mp3) {
  TempDir dir;
  TRY(writeFile(dir.file("in.mp3"), mp3));
  SoxInfo info;
  const std::string seconds = TRY(run("soxi -D " + dir.file("in.mp3")));
  // Parsing stops at the trailing newline; output that is not a number gives 0.
  info.seconds = std::strtod(seconds.c_str(), nullptr);
  // The line break has to go, or the type would not compare equal to a bare format name.
  std::string type = TRY(run("soxi -t " + dir.file("in.mp3")));
  while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
  info.type = std::move(type);
  return info;
}

FakeSpeech::FakeSpeech(FakeModelServer& server, SpeechScript script)
    : realtime_(std::make_shared<websocket::Peer>()) {
  // Copied first, because the next statement moves the script away.
  const std::string base = script.basePath;
  // Each handler shares ownership of the script, so it stays valid even if this object is
  // destroyed before the server. Being const, it is read without a lock.
  auto sc = std::make_shared<const SpeechScript>(std::move(script));
  Responder speak = speakRequestedText();
  server.route("POST", ttsPattern(base), [sc, speak](const RecordedRequest& req) {
    if (auto refused = refuseKey(*sc, req)) return *refused;
    return speak(req);
  });
  server.route("GET", base + "/v2/voices", [sc](const RecordedRequest& req) {
    if (auto refused = refuseKey(*sc, req)) return *refused;
    // Both sides are lowered, so the search is a case-insensitive substring match on the voice
    // name, not on its id.
    const std::string search = toLowerASCII(queryValue(req, "search"));
    const auto size = parseInt(queryValue(req, "page_size")).value_or(100);
    const auto from = parseInt(queryValue(req, "next_page_token")).value_or(0);
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& voice : sc->voices) {
      if (search.empty() || toLowerASCII(voice.second).find(search) != std::string::npos) found.push_back(voice);
    }
    // The page token is simply an offset into the filtered list, so it is only meaningful together
    // with the same search. A negative one counts as 0.
    const auto start = static_cast<std::size_t>(std::max<std::int64_t>(from, 0));
    // With 5 matches, page_size 2 and token 4, the page runs from 4 to 5 and is the last. A token
    // of 9 gives an empty page with has_more false, as start is already past end.
    const std::size_t end = std::min(found.size(), start + static_cast<std::size_t>(std::max<std::int64_t>(size, 1)));
    json voices = json::array();
    for (std::size_t i = start; i < end; ++i) {
      voices.push_back({{"voice_id", found[i].first}, {"name", found[i].second}, {"category", "premade"}});
    }
    const bool more = end < found.size();
    return jsonAnswer(200, {{"voices", voices},
                            {"has_more", more},
                            {"next_page_token", more ? json(std::to_string(end)) : json(nullptr)}});
  });
  server.route("POST", base + "/v1/single-use-token/realtime_scribe", [sc](const RecordedRequest& req) {
    if (auto refused = refuseKey(*sc, req)) return *refused;
    // The header has to be present and say 0; an empty body without it is refused too.
    if (req.header("Content-Length") != "0" || !req.body.empty())
      return jsonAnswer(400, {{"detail", {{"message", "the token request takes no body"}}}});
    return jsonAnswer(200, {{"token", sc->token}});
  });
  server.route("POST", base + "/v1/speech-to-text", [sc](const RecordedRequest& req) {
    if (auto refused = refuseKey(*sc, req)) return *refused;
    const FormCheck form = readForm(req);
    if (!form.error.empty()) return jsonAnswer(400, {{"detail", {{"message", form.error}}}});
    if (form.modelID != "scribe_v2") return jsonAnswer(400, {{"detail", {{"message", "model_id is required"}}}});
    if (form.fileBytes == 0) return jsonAnswer(400, {{"detail", {{"message", "file is required"}}}});
    // The added spaces are part of the answer, so a client that wants the bare transcript has to
    // trim it.
    return jsonAnswer(200, {{"text", " " + sc->transcript + " "}, {"language_code", sc->languageCode}});
  });

  auto state = std::make_shared<RealtimeState>();
  realtime_->onMessage([sc, state](websocket::Peer& peer, const websocket::Frame& f) {
    const json msg = f.json();
    if (!msg.is_object() || msg.value("message_type", "") != "input_audio_chunk") return;
    auto audio = base64Decode(msg.value("audio_base_64", ""));
    // Audio that does not decode counts as 0 bytes, but a commit flag in the same message still
    // takes effect.
    const std::size_t bytes = audio ? audio->size() : 0;
    std::string send;
    {
      std::lock_guard lk(state->mu);
      std::size_t& total = state->audioBytes[f.connection];
      const bool first = total == 0 && bytes > 0;
      total += bytes;
      bool& committed = state->committed[f.connection];
      if (first) send = dumpJSON(json{{"message_type", "partial_transcript"}, {"text", sc->partial}});
      // Two chunks of 16000 bytes give the partial text, then the committed one. If the very first
      // chunk reaches 32000 bytes or carries a commit, this overwrites the partial, so each
      // message gets at most one reply.
      if (!committed && (total >= kSecondOfAudio || msg.value("commit", false))) {
        committed = true;
        send = dumpJSON(json{{"message_type", "committed_transcript"}, {"text", sc->transcript}});
      } else if (committed && msg.value("commit", false)) {
        // Once the transcript has gone out, a further commit gets an empty one and plain audio
        // gets no reply.
        send = dumpJSON(json{{"message_type", "committed_transcript"}, {"text", ""}});
      }
    }
    // Sent after the lock is released, so the state is not blocked while the socket is written.
    if (!send.empty()) (void)peer.sendText(send, f.connection);
  });
  Responder upgrade = realtime_->upgrade();
  server.route("GET", base + "/v1/speech-to-text/realtime", [sc, upgrade](const RecordedRequest& req) {
    // This route checks the token and not the key, and refuses with plain HTTP before any upgrade.
    if (queryValue(req, "token") != sc->token)
      return jsonAnswer(401, {{"detail", {{"message", "invalid or expired token"}}}});
    return upgrade(req);
  });
}

void registerScript(ScriptLoader& loader) {
  loader.addSection("speech", [](const json& v, FakeModelServer& server) -> Status {
    if (!v.is_object()) return fail("speech must be an object");
    SpeechScript script;
    TRY(readField(v, "base_path", script.basePath));
    TRY(readField(v, "key", script.key));
    TRY(readField(v, "token", script.token));
    TRY(readField(v, "transcript", script.transcript));
    TRY(readField(v, "language_code", script.languageCode));
    TRY(readField(v, "partial", script.partial));
    // The list is optional; without it the catalogue is empty.
    if (auto it = v.find("voices"); it != v.end()) {
      if (!it->is_array()) return fail("voices must be a list");
      for (const json& voice : *it) {
        std::string id, name;
        TRY(readField(voice, "voice_id", id));
        TRY(readField(voice, "name", name));
        script.voices.emplace_back(std::move(id), std::move(name));
      }
    }
    // The service answers as long as the server serves: the tool's server lives until it exits.
    static std::vector<std::unique_ptr<FakeSpeech>> kept;
    kept.push_back(std::make_unique<FakeSpeech>(server, std::move(script)));
    return {};
  });
}

}  // namespace kelto::testing::speech
