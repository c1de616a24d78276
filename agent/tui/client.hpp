// The terminal UI's client of the local agent's web-UI API: JSON requests on loopback with the
// sign-in cookie, the two error kinds the screen understands, the live event stream, the snapshot
// the main screen draws, and the sign-in remembered in tui-session.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

struct Config;
struct SSEEvent;

inline constexpr std::string_view kTUIConnectionText =
    "Cannot reach the local agent. F4 opens setup; F5 reconnects. Your draft is kept.";
inline constexpr std::string_view kTUIAuthWarning =
    "Sign-in could not be remembered. Check write access to the agent data directory.";

// An answer of the agent other than 2xx; its error text is `Message`.
struct tuiAPIError {
  int Status = 0;
  std::string Code;
  std::string Message;
};
// The agent could not be reached (refused, time-out, TLS, cancelled).
struct tuiConnectionError {};

[[nodiscard]] Error tuiAPIFailure(int status, std::string code, std::string message);
[[nodiscard]] Error tuiConnectionFailure();

// --- the snapshot of the main screen; agent keys matched without regard to case ---

struct tuiSession {
  std::string Key, Title, Last, Model, Effort, Project;
  bool Busy = false, Archived = false;
};
struct tuiProject {
  std::string ID, Name;
};
struct tuiSessions {
  std::vector<tuiSession> Sessions;
  std::vector<tuiProject> Projects;
};
struct tuiMessage {
  std::int64_t ID = 0;
  std::string Role, Text, Image;
  std::vector<std::string> Tools;
};
struct tuiHistory {
  std::vector<tuiMessage> Messages;
  // Card lists kept as the agent sent them, for the screen to read.
  std::vector<nlohmann::json> UserRequests, SecretRequests, ToolRoundRequests;
};
struct tuiQueueItem {
  std::string ID, Text, State;
  bool Held = false;
};
struct tuiQueue {
  std::vector<tuiQueueItem> Items;
  bool Busy = false, Paused = false;
  std::string Reason;
  std::string TurnID;
};
struct reasoningLevel {
  std::string ID, Label;
  bool Default = false;
};
struct tuiEffective {
  std::string Model, Effort;
};
struct tuiContext {
  std::string Model;
  std::int64_t Window = 0;
  std::int64_t UsedEstimate = 0;
  tuiEffective Effective;
  std::vector<reasoningLevel> Levels;
};
struct tuiSnapshot {
  tuiSessions Sessions;
  tuiHistory History;
  tuiQueue Queue;
  tuiContext Context;
};

// Fill a record from a reply: false when the JSON does not fit it (not an object). Members of the
// wrong type keep their zero values; unknown members are ignored.
[[nodiscard]] bool tuiDecode(const nlohmann::json& j, tuiSessions& out);
[[nodiscard]] bool tuiDecode(const nlohmann::json& j, tuiHistory& out);
[[nodiscard]] bool tuiDecode(const nlohmann::json& j, tuiQueue& out);
[[nodiscard]] bool tuiDecode(const nlohmann::json& j, tuiContext& out);
[[nodiscard]] inline bool tuiDecode(const nlohmann::json& j, nlohmann::json& out) {
  out = j;
  return true;
}

// One Set-Cookie field of a reply as the sign-in memory reads it.
struct tuiCookie {
  std::string name, value;
  int maxAge = 0;  // 0: none given; negative: delete now
  std::optional<std::chrono::system_clock::time_point> expires;
};
// Nullopt when the field names no valid cookie.
[[nodiscard]] std::optional<tuiCookie> tuiParseSetCookie(std::string_view field);

// A stream body as it arrives: complete "data: " lines decoded as events (broken ones skipped),
// everything else ignored; the handler's true ends the stream.
class tuiStreamLines {
 public:
  static constexpr size_t kLineLimit = 2u << 20;
  explicit tuiStreamLines(std::function<bool(const SSEEvent&)> handler) : handler_(std::move(handler)) {}
  // False when the stream should end: an ending event was handled, or a line passed the limit
  // (then `overLimit` is set).
  bool feed(std::string_view bytes);
  // The end of the body: a last line without its line feed counts too.
  void finish();
  bool ended() const { return ended_; }
  bool overLimit() const { return overLimit_; }

 private:
  void line(std::string_view text);
  std::function<bool(const SSEEvent&)> handler_;
  std::string pending_;
  bool ended_ = false, overLimit_ = false;
};

// tui-session.json: one origin's sign-in cookie and its expiry, trusted only as a private regular
// file of at most 4096 bytes, written atomically with mode 0600 under a lock file.
class tuiAuthStore {
 public:
  struct Saved {
    std::string origin, cookie;
    std::optional<std::chrono::system_clock::time_point> expires;
  };
  tuiAuthStore(std::string path, std::string origin) : path_(std::move(path)), origin_(std::move(origin)) {}

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& origin() const { return origin_; }
  // The file's content; empty when it is missing or not to be trusted.
  [[nodiscard]] Saved read() const;
  // Runs one file step under the mutex and a non-blocking lock on the ".lock" file beside it; a
  // lock held elsewhere or a failed step sets the warning instead.
  void update(const std::function<Status()>& step);
  [[nodiscard]] std::string warning() const;

 private:
  std::string path_, origin_;
  mutable std::mutex mu_;
  std::string warning_;
};

// The time limits of the client's requests.
struct tuiClientLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(35)};   // a whole request
  std::chrono::milliseconds connect{std::chrono::seconds(10)};   // connection and TLS handshake
  std::chrono::milliseconds header{std::chrono::seconds(15)};    // from the start to the response head
  std::chrono::milliseconds compact{std::chrono::seconds(360)};  // a compaction, head included
};

class tuiClient {
 public:
  // Fills a record from a 2xx reply body; false when the JSON does not fit.
  using Fill = std::function<bool(const nlohmann::json&)>;
  using Handler = std::function<void(const SSEEvent&)>;

  static constexpr size_t kBodyLimit = 8u << 20;

  ~tuiClient();
  tuiClient(const tuiClient&) = delete;
  tuiClient& operator=(const tuiClient&) = delete;

  [[nodiscard]] const std::string& base() const { return base_; }

  [[nodiscard]] Status call(const Context& ctx, std::string_view method, std::string_view path,
                            const nlohmann::json* body = nullptr, const Fill& fill = {});
  template <class T>
  [[nodiscard]] Status call(const Context& ctx, std::string_view method, std::string_view path,
                            const nlohmann::json* body, T& record) {
    return call(ctx, method, path, body, [&record](const nlohmann::json& j) { return tuiDecode(j, record); });
  }
  [[nodiscard]] Status compact(const Context& ctx, const std::string& key, nlohmann::json& reply);
  [[nodiscard]] Status stream(const Context& ctx, const std::string& key, const Handler& handler);
  // The record filled as far as the requests got.
  [[nodiscard]] Status snapshot(const Context& ctx, const std::string& key, tuiSnapshot& out);
  [[nodiscard]] Status connect(const Context& ctx, const std::string& user, const std::string& password);
  [[nodiscard]] Status logout(const Context& ctx);
  [[nodiscard]] std::string authWarning() const;
  // Closes the connections kept for reuse.
  void closeIdleConnections();

  // The sign-in memory.
  [[nodiscard]] std::string authCookie() const;
  void rememberAuth(const std::vector<tuiCookie>& cookies);
  void forgetAuth(const std::string& cookie, bool all);
  [[nodiscard]] tuiAuthStore* auth() const { return auth_.get(); }

  struct Impl;

 private:
  friend std::unique_ptr<tuiClient> newTUIClient(const Config& cfg, const tuiClientLimits& limits);
  tuiClient() = default;
  void initAuth(const std::string& dataDir);
  [[nodiscard]] Status callWith(const Context& ctx, std::string_view method, std::string_view path,
                                const nlohmann::json* body, const Fill& fill, bool compacting);

  std::string base_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<tuiAuthStore> auth_;
};

// The client for a configuration: its origin on 127.0.0.1, the HTTP client and the sign-in memory
// of its data folder.
[[nodiscard]] std::unique_ptr<tuiClient> newTUIClient(const Config& cfg, const tuiClientLimits& limits = {});

}  // namespace kelto
