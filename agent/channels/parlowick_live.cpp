// The live post of a team-chat turn and the verbose switch of channels.
#include "channels/parlowick_live.hpp"

#include <map>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "channels/channel_turn.hpp"
#include "channels/parlowick_connector.hpp"

namespace kelto {

struct PwLivePost::Private {};

namespace {

using SteadyClock = std::chrono::steady_clock;

struct VerboseMap {
  std::shared_mutex mu;
  std::map<std::string, bool> on;
};
VerboseMap& verboseMap() {
  static auto* m = new VerboseMap();
  return *m;
}

bool endsSentence(std::string_view text) {
  if (text.empty()) return false;
  const char last = text.back();
  return last == '.' || last == '!' || last == '?' || last == ':';
}

// At most max bytes (never inside a character), with "…" when something was cut.
std::string cutWithEllipsis(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(cutBytes(text, max)) + "…";
}

nlohmann::json newPostBody(std::string_view channelID, std::string_view rootID, std::string_view text) {
  nlohmann::json body = {{"channel_id", channelID}, {"message", text}};
  if (!rootID.empty()) body["root_id"] = rootID;
  return body;
}

// The id of a post the service created.
Result<std::string> postIDOf(std::string_view answer) {
  auto j = TRY(parseJSON(answer));
  if (j.is_object()) {
    auto id = j.find("id");
    if (id != j.end() && id->is_string() && !id->get<std::string>().empty()) return id->get<std::string>();
  }
  return fail("the created post has no id");
}

}  // namespace

bool pwVerboseEnabled(const std::string& channelID) {
  VerboseMap& m = verboseMap();
  std::shared_lock lk(m.mu);
  auto it = m.on.find(channelID);
  return it != m.on.end() && it->second;
}

void pwSetVerbose(const std::string& channelID, bool on) {
  VerboseMap& m = verboseMap();
  std::unique_lock lk(m.mu);
  m.on[channelID] = on;
}

std::string escapeInline(std::string_view text) {
  std::string out = replaceAll(replaceAll(text, "\r", " "), "\n", " ");
  while (out.find("  ") != std::string::npos) out = replaceAll(out, "  ", " ");
  return out;
}

std::string escapeInlineCode(std::string_view text) { return replaceAll(escapeInline(text), "`", "´"); }

PwLivePost::PwLivePost(ParlowickState* state, std::string channelID, std::string rootID, bool verbose,
                       std::string postID, const Private&)
    : st_(state),
      channelID_(std::move(channelID)),
      rootID_(std::move(rootID)),
      verbose_(verbose),
      postID_(std::move(postID)),
      lastFlush_(SteadyClock::now()) {}

std::shared_ptr<PwLivePost> PwLivePost::create(ParlowickState* state, std::string channelID, std::string rootID) {
  if (!state) return nullptr;
  const bool verbose = pwVerboseEnabled(channelID);
  const nlohmann::json body = newPostBody(channelID, rootID, kPwPlaceholder);
  auto created = state->pwHTTPCall("POST", "/api/v4/posts", &body);
  if (!created) {
    KLOG("[parlowick-live] create placeholder failed: {} — disabling live UI", created.error().text());
    return nullptr;
  }
  auto id = postIDOf(*created);
  if (!id) {
    KLOG("[parlowick-live] could not parse post id: {} — disabling live UI", id.error().text());
    return nullptr;
  }
  return std::make_shared<PwLivePost>(state, std::move(channelID), std::move(rootID), verbose, std::move(*id),
                                      Private{});
}

Status PwLivePost::patch(const std::string& postID, std::string_view text) {
  nlohmann::json body = {{"message", text}};
  TRY(st_->pwHTTPCall("PUT", "/api/v4/posts/" + postID + "/patch", &body));
  return {};
}

void PwLivePost::appendParagraphLocked(std::string_view text) {
  if (!buffer_.empty()) buffer_ += "\n\n";
  buffer_ += "💭 ";
  buffer_ += text;
  if (endsSentence(text) && buffer_.size() >= kPwRolloverBytes) rolloverPending_ = true;
}

void PwLivePost::appendReasoning(std::string_view text) {
  {
    std::lock_guard lk(mu_);
    if (goneLocked() || !verbose_) return;
  }
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return;
  flushStreamBuf();
  {
    std::lock_guard lk(mu_);
    if (goneLocked()) return;
    appendParagraphLocked(cutWithEllipsis(trimmed, kPwParagraphBytes));
  }
  maybeFlush(false);
}

void PwLivePost::appendStreamingText(std::string_view delta) {
  if (delta.empty()) return;
  std::uint64_t replaced = 0;
  bool moved = false;
  {
    std::lock_guard lk(mu_);
    if (goneLocked() || !verbose_) return;
    streamBuf_ += delta;
    const bool boundary = streamBuf_.ends_with("\n\n") || endsSentence(streamBuf_);
    if (streamBuf_.size() >= kPwParagraphBytes || boundary) {
      replaced = streamTimer_;
      streamTimer_ = 0;
      (void)flushStreamBufLocked();  // the flush below shows whatever the trail holds
      moved = true;
    } else {
      replaced = armIdleFlushLocked();
    }
  }
  if (replaced != 0) TimerService::instance().cancel(replaced);
  if (moved) maybeFlush(false);
}

std::uint64_t PwLivePost::armIdleFlushLocked() {
  const std::uint64_t old = streamTimer_;
  const std::uint64_t gen = ++streamGen_;
  std::weak_ptr<PwLivePost> weak = weak_from_this();
  // The timer thread must stay quick: the flush, with its network call, runs on a task.
  streamTimer_ = TimerService::instance().schedule(SteadyClock::now() + kPwStreamIdle, [weak, gen] {
    launchChannelTask("parlowick-live", "pw-idle-flush", [weak, gen] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lk(self->mu_);
        if (gen != self->streamGen_) return;  // more text came, or the buffer was moved already
      }
      self->flushStreamBuf();
    });
  });
  return old;
}

bool PwLivePost::flushStreamBufLocked() {
  if (streamBuf_.empty()) return false;
  const std::string text(trimSpace(streamBuf_));
  streamBuf_.clear();
  ++streamGen_;
  streamTimer_ = 0;
  if (text.empty()) return false;
  appendParagraphLocked(cutWithEllipsis(text, kPwParagraphBytes));
  return true;
}

void PwLivePost::flushStreamBuf() {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    if (goneLocked()) return;
    changed = flushStreamBufLocked();
  }
  if (changed) maybeFlush(false);
}

void PwLivePost::appendToolStart(std::string_view tool) {
  {
    std::lock_guard lk(mu_);
    if (goneLocked()) return;
  }
  flushStreamBuf();
  {
    std::lock_guard lk(mu_);
    if (goneLocked()) return;
    if (!buffer_.empty()) buffer_ += "\n\n";
    buffer_ += "🔧 `";
    buffer_ += tool;
    buffer_ += "`";
  }
  maybeFlush(false);
}

void PwLivePost::appendToolResult(std::string_view, std::string_view result, bool failed) {
  {
    std::lock_guard lk(mu_);
    if (goneLocked()) return;
  }
  flushStreamBuf();
  std::string summary;
  for (const std::string& line : split(result, "\n")) {
    if (std::string_view trimmed = trimSpace(line); !trimmed.empty()) {
      summary = trimmed;
      break;
    }
  }
  summary = cutWithEllipsis(summary, kPwSummaryBytes);
  {
    std::lock_guard lk(mu_);
    if (goneLocked()) return;
    buffer_ += " → ";
    buffer_ += failed ? "⚠️" : "✅";
    if (!summary.empty()) buffer_ += " `" + escapeInlineCode(summary) + "`";
    if (buffer_.size() >= kPwRolloverBytes) rolloverPending_ = true;
  }
  maybeFlush(false);
}

void PwLivePost::maybeFlush(bool force) {
  {
    std::lock_guard lk(mu_);
    if (goneLocked()) return;
  }
  std::lock_guard flushing(flushMu_);
  std::string trail;
  std::string id;
  bool rollover = false;
  {
    std::lock_guard lk(mu_);
    if (goneLocked()) return;
    const bool due = SteadyClock::now() - lastFlush_ >= kPwFlushEvery;
    if (buffer_.empty() || !(force || due || rolloverPending_)) return;
    trail = buffer_;
    id = postID_;
    rollover = rolloverPending_;
  }
  if (Status edited = patch(id, trail + " " + std::string(kPwCursor)); !edited) {
    KLOG("[parlowick-live] intermediate patch failed: {} — disabling live updates", edited.error().text());
    std::lock_guard lk(mu_);
    failed_ = true;
    return;
  }
  if (rollover) {
    rollToFreshPost(trail);
    return;
  }
  std::lock_guard lk(mu_);
  lastFlush_ = SteadyClock::now();
}

void PwLivePost::rollToFreshPost(const std::string& text) {
  std::string id;
  {
    std::lock_guard lk(mu_);
    id = postID_;
  }
  if (Status stripped = patch(id, text); !stripped) {
    KLOG("[parlowick-live] rollover cursor-strip patch failed: {} — disabling live updates", stripped.error().text());
    std::lock_guard lk(mu_);
    failed_ = true;
    return;
  }
  const nlohmann::json body = newPostBody(channelID_, rootID_, kPwContinuing);
  auto created = st_->pwHTTPCall("POST", "/api/v4/posts", &body);
  if (!created) {
    KLOG("[parlowick-live] rollover create failed: {} — disabling live updates", created.error().text());
    std::lock_guard lk(mu_);
    failed_ = true;
    return;
  }
  auto fresh = postIDOf(*created);
  if (!fresh) {
    KLOG("[parlowick-live] rollover post id parse failed: {} — disabling live updates", fresh.error().text());
    std::lock_guard lk(mu_);
    failed_ = true;
    return;
  }
  int index = 0;
  {
    std::lock_guard lk(mu_);
    postID_ = *fresh;
    // What was appended while the rollover ran stays for the fresh post.
    buffer_.erase(0, std::min(text.size(), buffer_.size()));
    if (buffer_.starts_with("\n\n")) buffer_.erase(0, 2);
    rolloverPending_ = false;
    lastFlush_ = SteadyClock::now();
    index = ++chunkIndex_;
  }
  KLOG("[parlowick-live] rolled into fresh post #{} ({}) after {} chars", index, *fresh, text.size());
}

std::pair<std::string, bool> PwLivePost::finalize(std::string_view answer) {
  std::lock_guard flushing(flushMu_);
  std::lock_guard lk(mu_);
  if (closed_) return {postID_, false};
  closed_ = true;
  (void)flushStreamBufLocked();  // whatever it held is part of the trail now
  if (failed_) return {postID_, false};
  const std::string trail(trimSpace(buffer_));
  if (!trail.empty()) {
    if (Status edited = patch(postID_, trail); !edited) {
      KLOG("[parlowick-live] final reasoning patch failed: {} — caller will fall back", edited.error().text());
      failed_ = true;
      return {postID_, false};
    }
  } else if (answer.size() <= kPwInPlaceAnswerBytes) {
    if (Status edited = patch(postID_, answer); !edited) {
      KLOG("[parlowick-live] final patch failed: {} — caller will fall back", edited.error().text());
      failed_ = true;
      return {postID_, false};
    }
    return {postID_, true};
  }
  if (Status posted = st_->pwPostChunked(channelID_, answer, rootID_); !posted) {
    KLOG("[parlowick-live] answer post failed: {} — caller will fall back", posted.error().text());
    return {postID_, false};
  }
  return {postID_, true};
}

bool PwLivePost::abort(std::string_view note) {
  std::lock_guard flushing(flushMu_);
  std::lock_guard lk(mu_);
  if (closed_) return false;
  closed_ = true;
  if (failed_) return false;
  std::string text(trimSpace(buffer_));
  if (!note.empty()) {
    if (!text.empty()) text += "\n\n";
    text += note;
  }
  if (text.empty()) text = kPwStopped;
  if (!patch(postID_, text)) {
    failed_ = true;
    return false;
  }
  return true;
}

std::string PwLivePost::postID() const {
  std::lock_guard lk(mu_);
  return postID_;
}

int PwLivePost::chunkIndex() const {
  std::lock_guard lk(mu_);
  return chunkIndex_;
}

}  // namespace kelto
