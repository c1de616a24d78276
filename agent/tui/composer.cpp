// Drafts, sending through the conversation's queue and following the running turn's stream.
#include "tui/composer.hpp"

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "tui/layout.hpp"
#include "tui/tui_app.hpp"
#include "turns/turn_event.hpp"

namespace kelto {

namespace {

// Replaces the text and recounts its code points, so the running total that the chunk branch adds
// to still matches after a revision or a cut.
void setText(tuiLive& live, std::string text) {
  live.text = std::move(text);
  live.runes = runeCount(live.text);
}

// 62 code points that count toward the limit: after a cut the text holds 60,062, so another 3,939
// must arrive before the next one. That cut drops the old marker with the head, so markers never
// pile up.
constexpr std::string_view kOmitted = "[Earlier live text omitted; saved history remains available.]\n";

}  // namespace

bool tuiLiveApply(const SSEEvent& ev, tuiLive& live) {
  // Rejected before the text or status is touched, which also makes syncStream skip the flush.
  if (ev.legacyOnly) return false;
  const std::string& t = ev.type;
  if (t == "chunk") {
    const std::string add = tuiClean(ev.content);
    live.text += add;
    live.runes += runeCount(add);
    live.status = "responding";
  } else if (t == "done") {
    live.status = "finished";
  } else if (t == "error") {
    live.status = "response interrupted · see saved history";
  } else if (t == "tool_use") {
    live.status = "tool: " + tuiClean(ev.tool);
  } else if (t == "permission" || t == "user_request" || t == "secret_request" || t == "tool_round_request") {
    live.status = "input requested · F6 opens the Web UI";
  } else if (t == "model_retry") {
    live.status = ev.status == "waiting" ? tuiClean(ev.content) : "waiting for response";
  } else if (t == "answer_revision") {
    // The status stays as it was; later chunks build the new answer from nothing.
    setText(live, "");
  } else if (t == "model_retry_revision") {
    setText(live, tuiClean(ev.content));
  }
  // Cut by code points rather than bytes, so a multi-byte character is never split.
  if (live.runes > kTUILiveLimit) {
    const std::u32string runes = tuiRunes(live.text);
    setText(live,
            std::string(kOmitted) + tuiUTF8(std::u32string_view(runes).substr(runes.size() - kTUILiveKeep)));
  }
  return true;
}

bool tuiLiveUrgent(std::string_view type) {
  return type == "done" || type == "error" || type == "model_retry";
}

bool tuiSendable(std::string_view text) { return !trimSpace(text).empty(); }

void terminalUI::composerChanged() {
  tuiDraft& d = drafts[key];
  d.Text = editor->text();
  d.ID.clear();  // an edited text is a new message
  commandDismissed = false;
}

void terminalUI::send() {
  const std::string text = editor->text();
  // Commands come first, so they are tried even without a conversation or a connection.
  if (handleCommand(text)) return;
  if (key.empty()) return hint("Create a conversation with Ctrl+N first. Your draft is kept.");
  if (!online) return hint("Not connected. F5 reconnects; your draft is kept.");
  if (busy) return;
  tuiDraft& d = drafts[key];
  d.Text = text;
  // Trimming only decides whether there is anything to send; the text goes out as typed.
  if (!tuiSendable(d.Text)) return;
  // Kept until the next edit: a repeat of an unchanged text is the same message to the queue.
  if (d.ID.empty()) d.ID = uuidV4();
  const nlohmann::json body = {
      {"action", "add"}, {"mode", "next"}, {"session_key", key}, {"id", d.ID}, {"text", d.Text}};
  // Filled by the request callback and read by the completion callback; shared ownership keeps it
  // alive for both.
  auto reply = std::make_shared<nlohmann::json>();
  job(
      "Sending…",
      [c = client, body, reply](const Context& life) {
        return c->call(life, "POST", "message-queue", &body, [reply](const nlohmann::json& j) {
          *reply = j;
          return true;
        });
      },
      [this, sentKey = key, sent = d.Text, reply] {
        // A reply with "handled" true ends here: the draft and its ID stay, and no refresh
        // follows. The type checks keep an unexpected reply shape from throwing.
        if (reply->is_object()) {
          const auto handled = reply->find("handled");
          if (handled != reply->end() && handled->is_boolean() && handled->get<bool>()) {
            const auto notice = reply->find("notice");
            hint(notice != reply->end() && notice->is_string() ? notice->get<std::string>() : std::string());
            return;
          }
        }
        // Clears only what was sent: if "hello" went out and the draft has since become "hello
        // there", it stays. The editor is emptied only while that conversation is still shown.
        if (auto it = drafts.find(sentKey); it != drafts.end() && it->second.Text == sent) {
          it->second = {};
          if (key == sentKey) {
            editor->setText("");
            editor->clearUndo();
          }
        }
        refresh(false);
      });
}

void terminalUI::stopStream() {
  if (streamCancel) streamCancel();
  streamCancel = nullptr;
  streamTurnID.clear();
  liveText.clear();
  liveStatus.clear();
}

// Keeps at most one current reader, tied to the running turn; repeated calls for the same turn
// change nothing.
void terminalUI::syncStream() {
  if (!snapshot.Queue.Busy || snapshot.Queue.TurnID.empty()) return stopStream();
  if (snapshot.Queue.TurnID == streamTurnID) return;
  stopStream();
  CancelableContext sub = withCancel(ctx);
  streamCancel = sub.cancel;
  streamTurnID = snapshot.Queue.TurnID;
  liveStatus = "waiting for response";
  spawn([this, c = client, k = key, turn = streamTurnID, rctx = sub.ctx] {
    tuiLive live;
    live.status = "waiting for response";
    std::optional<std::chrono::steady_clock::time_point> last;
    // Posts copies of the text and status, because the reader goes on changing `live` while the
    // update waits.
    const auto flush = [&] {
      last = std::chrono::steady_clock::now();
      if (rctx.done()) return;
      app->post([this, k, turn, text = live.text, status = live.status, rctx] {
        // A conversation or turn no longer shown drops the update.
        if (rctx.done() || key != k || streamTurnID != turn) return;
        liveText = text;
        liveStatus = status;
        renderHistory();
      });
    };
    const Status st = c->stream(rctx, k, [&](const SSEEvent& ev) {
      if (!tuiLiveApply(ev, live)) return;
      // With events at 0, 40 and 120 ms, the first is shown, the second held, and the third brings
      // both texts.
      if (last && std::chrono::steady_clock::now() - *last <= kTUIFlushSpacing && !tuiLiveUrgent(ev.type))
        return;
      flush();
    });
    if (rctx.done()) return;
    if (!st) live.status = "live display disconnected · saved history refreshes";
    // Shows whatever the spacing held back; after a normal end the last status remains.
    flush();
  });
}

}  // namespace kelto
