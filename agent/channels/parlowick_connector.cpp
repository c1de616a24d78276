// The team-chat connector: REST calls, the WebSocket loop with its pinger, the intake of posts and
// the connector task with its back-off.
#include "channels/parlowick_connector.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/outside_errors.hpp"
#include "base/text.hpp"
#include "base/ws_client.hpp"
#include "channels/channel_lock.hpp"
#include "channels/channel_services.hpp"
#include "channels/channel_turn.hpp"
#include "channels/parlowick_access.hpp"
#include "channels/parlowick_queue.hpp"
#include "core/config.hpp"
#include "ops/mfa_gate.hpp"

namespace kelto {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kReplyLimit = 16u << 20;
constexpr size_t kMaxDownload = 20u << 20;
constexpr std::chrono::seconds kLongConnection{60};

std::atomic<std::shared_ptr<const PwTiming>>& timing() {
  static auto* t = new std::atomic<std::shared_ptr<const PwTiming>>(std::make_shared<const PwTiming>());
  return *t;
}

std::string str(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// A transport error as it is: it names the address, never the bearer.
std::unexpected<Error> transportError(const Error& err) { return fail(err); }

std::string jsonOf(const nlohmann::json& j) { return dumpJSON(j); }

}  // namespace

std::vector<std::string_view> pwChunkPieces(std::string_view message) {
  std::vector<std::string_view> pieces;
  if (message.size() <= kPwChunkBytes) {
    pieces.push_back(message);
    return pieces;
  }
  while (!message.empty()) {
    if (message.size() <= kPwChunkBytes) {
      pieces.push_back(message);
      break;
    }
    std::string_view window = message.substr(0, kPwChunkBytes);
    size_t end = window.size();
    const size_t from = window.size() - kPwChunkLookBack;
    const size_t cut = window.find_last_of(" \n");
    if (cut != std::string_view::npos && cut >= from) {
      end = cut + 1;
    } else {
      // Never inside a character: back off to where the last one starts.
      end = cutBytes(message, kPwChunkBytes).size();
      if (end == 0) end = window.size();
    }
    pieces.push_back(message.substr(0, end));
    message.remove_prefix(end);
  }
  return pieces;
}

Result<PwPost> parsePwPost(std::string_view text) {
  auto j = TRY(parseJSON(text));
  if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(j.type_name()) + " into a post");
  PwPost p;
  p.id = str(j, "id");
  p.userID = str(j, "user_id");
  p.channelID = str(j, "channel_id");
  p.rootID = str(j, "root_id");
  p.message = str(j, "message");
  p.type = str(j, "type");
  if (auto f = j.find("file_ids"); f != j.end() && f->is_array()) {
    for (const auto& id : *f)
      if (id.is_string()) p.fileIDs.push_back(id.get<std::string>());
  }
  return p;
}

std::optional<PwWSEvent> parsePwWSEvent(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  PwWSEvent ev;
  ev.event = str(*j, "event");
  if (auto d = j->find("data"); d != j->end() && d->is_object()) ev.data = *d;
  if (auto b = j->find("broadcast"); b != j->end() && b->is_object()) {
    ev.channelID = str(*b, "channel_id");
    ev.teamID = str(*b, "team_id");
    ev.userID = str(*b, "user_id");
  }
  if (auto s = j->find("seq"); s != j->end() && s->is_number_integer()) ev.seq = s->get<std::int64_t>();
  return ev;
}

std::string ParlowickState::serverURL() {
  std::string base(trimSpace(config()->parlowickURL));
  while (base.ends_with('/')) base.pop_back();
  return base;
}

Result<std::string> ParlowickState::pwHTTPCall(std::string_view method, std::string_view path,
                                               const nlohmann::json* body) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = serverURL() + std::string(path);
  req.headers.set("Authorization", "Bearer " + config()->parlowickBotToken);
  req.headers.set("Content-Type", "application/json");
  if (body) req.body = jsonOf(*body);
  req.options.timeout = kPwHTTPTimeout;
  auto resp = http::fetch(Context::background(), std::move(req), kReplyLimit);
  if (!resp) return transportError(resp.error());
  if (resp->status >= 400)
    return failf("parlowick {} {}: {} {}", method, path, resp->status, bodyExcerpt(resp->body));
  return std::move(resp->body);
}

Status ParlowickState::fetchSelf() {
  const std::string me = TRY(pwHTTPCall("GET", "/api/v4/users/me"));
  auto user = parseJSON(me);
  if (!user) return failWrap("decode users/me", user.error());
  if (!user->is_object()) return fail("decode users/me: not an object");
  {
    std::lock_guard lk(idMu_);
    botUserID_ = str(*user, "id");
    botUsername_ = str(*user, "username");
  }
  // Without a team the bot still answers; only the command registration needs one.
  auto teams = pwHTTPCall("GET", "/api/v4/users/me/teams");
  if (!teams) return {};
  auto list = parseJSON(*teams);
  if (!list || !list->is_array() || list->empty()) return {};
  {
    std::lock_guard lk(idMu_);
    teamID_ = str(list->front(), "id");
  }
  pwKickoffSlashRegistration(this);
  return {};
}

Result<PwChannel> ParlowickState::fetchChannel(const std::string& channelID) {
  {
    std::lock_guard lk(channelsMu_);
    if (auto it = channels_.find(channelID); it != channels_.end()) return it->second;
  }
  const std::string body = TRY(pwHTTPCall("GET", "/api/v4/channels/" + channelID));
  auto j = parseJSON(body);
  if (!j) return failWrap("decode channel", j.error());
  PwChannel ch{str(*j, "id"), str(*j, "type"), str(*j, "name"), str(*j, "team_id")};
  std::lock_guard lk(channelsMu_);
  channels_[ch.id] = ch;
  return ch;
}

Status ParlowickState::pwPostMessage(std::string_view channelID, std::string_view message, std::string_view rootID) {
  nlohmann::json body = {{"channel_id", channelID}, {"message", message}};
  if (!rootID.empty()) body["root_id"] = rootID;
  TRY(pwHTTPCall("POST", "/api/v4/posts", &body));
  return {};
}

Status ParlowickState::pwPostChunked(std::string_view channelID, std::string_view message, std::string_view rootID) {
  for (std::string_view piece : pwChunkPieces(message)) TRY(pwPostMessage(channelID, piece, rootID));
  return {};
}

Status ParlowickState::pwUploadAndPost(std::string_view channelID, std::string_view fileName, std::string_view bytes,
                                       std::string_view message, std::string_view rootID) {
  const std::string boundary = randomHex(16);
  std::string form;
  http::appendFormField(form, boundary, "channel_id", channelID);
  http::appendFormFile(form, boundary, "files", fileName, bytes);
  form += fmt::format("--{}--\r\n", boundary);
  http::ClientRequest req;
  req.method = "POST";
  req.url = serverURL() + "/api/v4/files";
  req.headers.set("Authorization", "Bearer " + config()->parlowickBotToken);
  req.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = std::move(form);
  req.options.timeout = kPwHTTPTimeout;
  auto resp = http::fetch(Context::background(), std::move(req), kReplyLimit);
  if (!resp) return transportError(resp.error());
  if (resp->status >= 400) return failf("upload: {} {}", resp->status, bodyExcerpt(resp->body));
  auto answer = parseJSON(resp->body);
  if (!answer) return failWrap("decode upload", answer.error());
  nlohmann::json ids = nlohmann::json::array();
  if (answer->is_object()) {
    if (auto infos = answer->find("file_infos"); infos != answer->end() && infos->is_array()) {
      for (const auto& info : *infos) ids.push_back(str(info, "id"));
    }
  }
  nlohmann::json post = {{"channel_id", channelID}, {"message", message}, {"file_ids", ids}};
  if (!rootID.empty()) post["root_id"] = rootID;
  TRY(pwHTTPCall("POST", "/api/v4/posts", &post));
  return {};
}

Result<PwDownload> ParlowickState::pwDownloadFile(std::string_view fileID) {
  http::ClientRequest req;
  req.url = serverURL() + "/api/v4/files/" + std::string(fileID);
  req.headers.set("Authorization", "Bearer " + config()->parlowickBotToken);
  req.options.timeout = kPwHTTPTimeout;
  auto resp = http::fetch(Context::background(), std::move(req), kMaxDownload);
  if (!resp) return transportError(resp.error());
  if (resp->status >= 400) return failf("download file {}: {}", fileID, resp->status);
  return PwDownload{std::move(resp->body), resp->headers.get("Content-Type")};
}

std::optional<ImageData> ParlowickState::pwExtractImage(const PwPost&, const nlohmann::json& fileIDs) {
  if (!fileIDs.is_array()) return std::nullopt;
  for (const auto& entry : fileIDs) {
    if (!entry.is_string() || entry.get<std::string>().empty()) continue;
    const std::string id = entry.get<std::string>();
    auto info = pwHTTPCall("GET", "/api/v4/files/" + id + "/info");
    if (!info) continue;
    auto j = parseJSON(*info);
    if (!j) continue;
    const std::string mime = str(*j, "mime_type");
    if (!mime.starts_with("image/")) continue;
    auto file = pwDownloadFile(id);
    if (!file) continue;
    return ImageData{base64Encode(file->bytes), mime};
  }
  return std::nullopt;
}

Status ParlowickState::runWebSocket(const Context& ctx) {
  const auto t = timing().load();
  std::string url = serverURL() + "/api/v4/websocket";
  if (url.starts_with("https://")) {
    url = "wss://" + url.substr(8);
  } else if (url.starts_with("http://")) {
    url = "ws://" + url.substr(7);
  }
  // Every pong moves the read deadline on; the connection it refers to outlives the dial's options.
  std::atomic<ws::Conn*> live{nullptr};
  ws::DialOptions opt;
  opt.handshakeTimeout = kPwHandshakeTimeout;
  opt.readMessageMax = kPwReadLimit;
  opt.onPong = [&live, wait = t->pongWait] {
    if (ws::Conn* c = live.load()) c->setReadDeadline(SteadyClock::now() + wait);
  };
  auto dialed = ws::Conn::dial(ctx, url, std::move(opt));
  if (!dialed) return failWrap("ws dial", dialed.error());
  std::unique_ptr<ws::Conn> conn = std::move(*dialed);
  live = conn.get();
  {
    std::lock_guard lk(wsMu_);
    status_.connected = true;
    status_.lastConnectAt = std::chrono::system_clock::now();
    status_.lastError.clear();
  }

  // The pinger ends with the connection, which waits for it.
  std::mutex pingMu;
  std::condition_variable pingCv;
  bool ending = false;
  std::thread pinger;
  auto finish = [&] {
    {
      std::lock_guard lk(pingMu);
      ending = true;
    }
    pingCv.notify_all();
    if (pinger.joinable()) pinger.join();
    {
      std::lock_guard lk(wsMu_);
      status_.connected = false;
    }
    live = nullptr;
    conn->close(kPwCloseLimit);
  };

  nlohmann::json challenge = {
      {"seq", 1}, {"action", "authentication_challenge"}, {"data", {{"token", config()->parlowickBotToken}}}};
  if (Status sent = conn->writeText(jsonOf(challenge), t->pingWriteTimeout); !sent) {
    finish();
    return failWrap("ws auth send", sent.error());
  }
  conn->setReadDeadline(SteadyClock::now() + t->pongWait);
  pinger = std::thread([&, c = conn.get(), every = t->pingEvery, limit = t->pingWriteTimeout] {
    std::unique_lock lk(pingMu);
    while (!pingCv.wait_for(lk, every, [&] { return ending; })) {
      lk.unlock();
      const bool sent = c->ping({}, limit).has_value();
      lk.lock();
      if (!sent) return;
    }
  });

  for (;;) {
    auto msg = conn->read(ctx);
    if (!msg) {
      finish();
      if (ctx.done()) return fail(*ctx.err());
      return failWrap("ws read", msg.error());
    }
    conn->setReadDeadline(SteadyClock::now() + t->pongWait);
    std::optional<PwWSEvent> ev = parsePwWSEvent(*msg);
    if (!ev) continue;
    {
      std::lock_guard lk(wsMu_);
      ++status_.eventsReceived;
      status_.lastEventAt = std::chrono::system_clock::now();
      status_.lastEventType = ev->event;
      if (ev->event == "posted") ++status_.postsReceived;
    }
    if (ev->event == "hello") {
      KLOG("[parlowick] websocket hello received");
    } else if (ev->event == "posted") {
      launchChannelTask("parlowick", "pw-post", [this, ev = std::move(*ev)] { handlePostedEventTraced(ev); });
    }
  }
}

void ParlowickState::handlePostedEventTraced(const PwWSEvent& ev) {
  KLOG("[parlowick] posted event arrived, channel={}", ev.channelID);
  {
    std::lock_guard lk(wsMu_);
    ++status_.postsDispatched;
  }
  handlePostedEvent(ev);
}

void ParlowickState::handlePostedEvent(const PwWSEvent& ev) {
  auto raw = ev.data.find("post");
  if (raw == ev.data.end() || !raw->is_string() || raw->get<std::string>().empty()) return;
  auto decoded = parsePwPost(raw->get<std::string>());
  if (!decoded) {
    KLOG("[parlowick] cannot decode posted event: {}", decoded.error().text());
    return;
  }
  const PwPost& post = *decoded;
  const std::string me = botUserID();
  if (!me.empty() && post.userID == me) return;
  if (post.type.starts_with("system_") || blank(post.message)) return;
  if (!isAllowedOn("parlowick", post.userID, post.channelID)) return;
  auto channel = fetchChannel(post.channelID);
  if (!channel) {
    KLOG("[parlowick] cannot fetch channel {}: {}", post.channelID, channel.error().text());
    return;
  }
  const bool direct = channel->type == "D" || channel->type == "G";
  const std::string name = botUsername();
  const std::string handle = "@" + name;
  if (config()->parlowickMentionOnly && !direct && (name.empty() || post.message.find(handle) == std::string::npos))
    return;
  const std::string text(trimSpace(name.empty() ? post.message : replaceAll(post.message, handle, "")));
  if (text.empty()) return;

  std::string root = post.rootID;
  if (root.empty() && !direct && channel->type != "P") root = post.id;

  MFAChannelVerdict gate = mfaChannelGate("parlowick-user:" + post.userID, text, channel->type == "D");
  if (gate.consumed) {
    if (toLowerASCII(text).starts_with("/2fa")) {
      // The code must not stay readable in the channel.
      (void)pwHTTPCall("DELETE", "/api/v4/posts/" + post.id);
      if (root == post.id) root.clear();
    }
    if (!gate.reply.empty()) {
      if (Status sent = pwPostMessage(post.channelID, gate.reply, root); !sent)
        KLOG("[parlowick] post failed: {}", sent.error().text());
    }
    return;
  }
  if (lockParlowickGate(this, post.channelID, text, root)) return;
  if (text.starts_with("/") && handleSlashCommand(this, post, text)) return;

  nlohmann::json fileIDs = nlohmann::json::array();
  if (auto f = ev.data.find("file_ids"); f != ev.data.end() && f->is_array()) fileIDs = *f;
  if (fileIDs.empty() && !post.fileIDs.empty()) {
    fileIDs = post.fileIDs;
    KLOG("[parlowick] post {} has {} file_ids in post payload (ev.Data missing) — using post.file_ids", post.id,
         post.fileIDs.size());
  }
  std::optional<ImageData> image;
  if (!fileIDs.empty()) {
    image = pwExtractImage(post, fileIDs);
    if (image) KLOG("[parlowick] attached image to turn (post={}, {} bytes)", post.id, image->data.size());
  }
  runParlowickTurnQueued(this, "parlowick:" + post.channelID, text, post.channelID, post.userID, root,
                         std::move(image));
}

std::string ParlowickState::botUserID() const {
  std::lock_guard lk(idMu_);
  return botUserID_;
}
std::string ParlowickState::botUsername() const {
  std::lock_guard lk(idMu_);
  return botUsername_;
}
std::string ParlowickState::teamID() const {
  std::lock_guard lk(idMu_);
  return teamID_;
}
PwStatus ParlowickState::status() const {
  std::lock_guard lk(wsMu_);
  return status_;
}
void ParlowickState::setLastError(std::string error) {
  std::lock_guard lk(wsMu_);
  status_.lastError = std::move(error);
}

namespace {

std::mutex& stateMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::atomic<ParlowickState*>& stateSlot() {
  static auto* slot = new std::atomic<ParlowickState*>(nullptr);
  return *slot;
}

}  // namespace

ParlowickState* parlowickState() { return stateSlot().load(); }

void startParlowick(const Context& ctx) {
  const auto cfg = config();
  if (cfg->parlowickBotToken.empty() || cfg->parlowickURL.empty()) return;
  KLOG("[parlowick] starting connector for {}", ParlowickState::serverURL());
  ParlowickState* st = nullptr;
  {
    std::lock_guard lk(stateMu());
    if (stateSlot().load()) return;  // a connector runs already
    st = new ParlowickState();       // lives as long as the process: post tasks hold it
    stateSlot().store(st);
  }
  if (parlowickAnswersNoOne())
    KLOG("[parlowick] no allowed users or channels: the bot answers no one (list ids, or * for everyone)");

  std::chrono::seconds wait{1};
  for (;;) {
    Status self = st->fetchSelf();
    if (self) break;
    KLOG("[parlowick] cannot identify self: {} — retry in {}", self.error().text(), formatDuration(wait));
    st->setLastError("fetchSelf: " + self.error().text());
    if (!sleepFor(ctx, wait)) return;
    wait = std::min(wait * 2, std::chrono::seconds(kPwMaxBackoff));
  }
  st->setLastError("");
  KLOG("[parlowick] bot @{} (id={}) ready", st->botUsername(), st->botUserID());

  wait = std::chrono::seconds(1);
  while (!ctx.done()) {
    const auto started = SteadyClock::now();
    Status ended = st->runWebSocket(ctx);
    if (ctx.done()) return;
    if (SteadyClock::now() - started > kLongConnection) wait = std::chrono::seconds(1);
    if (!ended) {
      KLOG("[parlowick] websocket disconnected: {} — retry in {}", ended.error().text(), formatDuration(wait));
      st->setLastError(ended.error().text());
    }
    if (!sleepFor(ctx, wait)) return;
    wait = std::min(wait * 2, std::chrono::seconds(kPwMaxBackoff));
  }
}

void setParlowickTimingForTesting(PwTiming t) { timing().store(std::make_shared<const PwTiming>(t)); }

}  // namespace kelto
