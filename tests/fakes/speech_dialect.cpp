// Speech fake answers made with espeak-ng and sox.
#include "fakes/speech_dialect.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace kelto::testing::speech {
namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Status writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) return fail("cannot write " + path);
  return {};
}

// The command's standard output; paths in it are ours, so nothing needs quoting.
Result<std::string> run(const std::string& command) {
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return fail("cannot run " + command);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  if (rc != 0) return fail("command failed: " + command);
  return out;
}

}  // namespace

std::string ttsPattern(std::string_view basePath) { return std::string(basePath) + "/v1/text-to-speech/*"; }

Result<std::string> spokenMP3(std::string_view text) {
  TempDir dir;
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
    if (!mp3) return jsonAnswer(500, {{"detail", {{"message", mp3.error().text()}}}});
    return audioAnswer(std::move(*mp3));
  };
}

Result<SoxInfo> soxiInfo(const std::string& mp3) {
  TempDir dir;
  TRY(writeFile(dir.file("in.mp3"), mp3));
  SoxInfo info;
  const std::string seconds = TRY(run("soxi -D " + dir.file("in.mp3")));
  info.seconds = std::strtod(seconds.c_str(), nullptr);
  std::string type = TRY(run("soxi -t " + dir.file("in.mp3")));
  while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
  info.type = std::move(type);
  return info;
}

}  // namespace kelto::testing::speech
