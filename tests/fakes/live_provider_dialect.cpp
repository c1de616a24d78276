// The live voice provider fake: setup answers, scripted frames and the record of the agent's.
#include "fakes/live_provider_dialect.hpp"

#include <thread>

#include "base/crypto.hpp"
#include "base/json.hpp"

namespace kelto::testing::live {

using json = nlohmann::json;

// Both paths upgrade into the same peer, so one handler and one frame record serve them. The
// handler holds its own shared_ptr to the state, which therefore lives as long as the handler
// does.
LiveProviderFake::LiveProviderFake(FakeModelServer& server) {
  for (std::string_view path : {kProxyPath, kDirectPath})
    server.route("GET", std::string(path), peer_.upgrade());
  peer_.onMessage([state = state_](websocket::Peer& peer, const websocket::Frame& f) {
    const json j = f.json();
    if (!j.is_object() || !j.contains("setup")) return;
    Setup mode;
    std::string text;
    {
      // Mode and text are copied so that the lock is not held while sending; a later setSetup
      // applies from the next setup message.
      std::lock_guard lk(state->mu);
      mode = state->mode;
      text = state->text;
    }
    // Each answer goes to f.connection, the socket the setup came in on, even when a newer one is
    // open.
    switch (mode) {
      case Setup::kComplete: (void)peer.sendText(R"({"setupComplete":{}})", f.connection); break;
      case Setup::kError:
        (void)peer.sendText(dumpJSON(json{{"error", {{"message", text}}}}), f.connection);
        break;
      case Setup::kSilent:
        for (int i = 0; i < 5; ++i)
          (void)peer.sendText(R"({"usageMetadata":{"totalTokenCount":1}})", f.connection);
        break;
      // A close is a control frame, not text, so it is built by hand and sent raw.
      case Setup::kCloseReason:
        (void)peer.sendRaw(websocket::frame(websocket::kClose, websocket::closePayload(1008, text)),
                           f.connection);
        break;
    }
  });
}

void LiveProviderFake::setSetup(Setup mode, std::string text) {
  std::lock_guard lk(state_->mu);
  state_->mode = mode;
  state_->text = std::move(text);
}

Status LiveProviderFake::send(const json& frame, size_t connection) {
  return peer_.sendText(dumpJSON(frame), connection);
}

Status LiveProviderFake::serverContent(const json& content, size_t connection) {
  return send({{"serverContent", content}}, connection);
}

Status LiveProviderFake::toolCall(const std::string& id, const std::string& name, const json& args,
                                  size_t connection) {
  // json::array keeps functionCalls a list though it holds a single call.
  return send(
      {{"toolCall", {{"functionCalls", json::array({{{"id", id}, {"name", name}, {"args", args}}})}}}},
      connection);
}

Status LiveProviderFake::cancel(const std::vector<std::string>& ids, size_t connection) {
  return send({{"toolCallCancellation", {{"ids", ids}}}}, connection);
}

Status LiveProviderFake::audio(std::string_view pcm, size_t connection) {
  // Raw samples are not valid JSON text, hence the base64; the part then travels through
  // serverContent and send like other content.
  const json part = {{"inlineData", {{"mimeType", "audio/pcm;rate=24000"}, {"data", base64Encode(pcm)}}}};
  return serverContent({{"modelTurn", {{"parts", json::array({part})}}}}, connection);
}

std::vector<json> LiveProviderFake::received(std::string_view member) const {
  std::vector<json> out;
  for (const websocket::Frame& f : peer_.frames()) {
    // Frames that are not text are skipped before parsing. An empty member keeps every text frame,
    // even one that is no JSON object.
    if (f.opcode != websocket::kText) continue;
    json j = f.json();
    if (member.empty() || (j.is_object() && j.contains(member))) out.push_back(std::move(j));
  }
  return out;
}

std::optional<json> LiveProviderFake::waitReceived(std::string_view member, size_t n,
                                                   std::chrono::milliseconds timeout) const {
  // Looks first and checks the deadline after, so a zero timeout still finds a frame already
  // there. The predicate that accepts nothing makes waitFrame a pause of up to 20 ms between
  // looks. n = 1 needs two matching frames.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = received(member);
    if (got.size() > n) return got[n];
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    (void)peer_.waitFrame([](const websocket::Frame&) { return false; }, std::chrono::milliseconds(20));
  }
}

}  // namespace kelto::testing::live
