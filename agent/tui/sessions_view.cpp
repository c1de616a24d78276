// The conversation list, selecting a conversation and the transcript document.
#include "tui/sessions_view.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "tui/layout.hpp"
#include "tui/tui_app.hpp"

namespace kelto {

namespace {

// Builds an opening style tag for the text view: tag("#64d4cc") gives "[#64d4cc]", and with bold
// set it gives "[#64d4cc::b]".
std::string tag(std::string_view colour, bool bold = false) {
  std::string t = "[";
  t.append(colour);
  if (bold) t.append("::b");
  return t.append("]");
}

constexpr std::string_view kWelcome =
    "\n Choose a conversation, or press Ctrl+N to start one.\n\n F2  Choose a model\n F3  Set thinking "
    "effort\n F4  Configure providers and Web UI\n Tab Tab  Switch conversation (then 1–9 / 0)\n\n Hebrew "
    "and English can be mixed in the message box.\n F8 or Ctrl+S sends; Enter adds a new line.";

}  // namespace

std::vector<tuiSessionRow> tuiSessionRows(std::vector<tuiSession>& sessions,
                                          const std::vector<tuiProject>& projects, const std::string& shown,
                                          bool visual) {
  // The caller's list is reordered, not a copy, so an index into it taken before this call may
  // name another conversation afterwards.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const tuiSession& a, const tuiSession& b) { return a.Last > b.Last; });
  std::vector<tuiSessionRow> rows;
  for (const tuiSession& s : sessions) {
    if (s.Archived) continue;
    // Counts listed rows, not positions in `sessions`, so an archived conversation uses up no
    // number.
    const size_t n = rows.size() + 1;
    // Rows 1 to 9 show their digit, row 10 shows 0, and later rows get two blanks so that the
    // marks stay in one column.
    const std::string number = n <= 9 ? std::to_string(n) + " " : n == 10 ? "0 " : "  ";
    // The shown conversation's mark wins over the busy one: a conversation that is both gets "› ".
    const std::string mark = s.Key == shown ? "› " : s.Busy ? "● " : "○ ";
    std::string project = "No project";
    for (const tuiProject& p : projects) {
      // A conversation with no project, or with an ID that is not in the list, keeps "No project".
      if (!s.Project.empty() && p.ID == s.Project) project = p.Name;
    }
    rows.push_back({s.Key,
                    number + mark + tuiLabel(s.Title.empty() ? "New conversation" : s.Title, 22, visual),
                    "  " + tuiLabel(project, 24, visual)});
  }
  return rows;
}

int tuiHistoryWidth(int screenWidth) {
  // From 90 columns up 34 are held back, below that only 4: 90 gives 56, while 89 gives 85. The
  // floor of 10 keeps a tiny or zero screen width from producing a useless or negative wrap width.
  return std::max(10, screenWidth >= 90 ? screenWidth - 34 : screenWidth - 4);
}

// Works in two passes: the first walks back from the newest message to find how many fit, the
// second emits those in reading order as styled parts. The live part and the request notice come
// last, so they sit at the bottom.
std::vector<tuiTranscriptPart> tuiHistoryDocument(const tuiHistory& history, const tuiLiveView& live) {
  const std::string muted = tag("#8ca1bb");
  // Newest to oldest within the budget; the first message that does not fit ends the walk.
  std::vector<std::string> texts;
  size_t budget = kTUIHistoryBudget;
  size_t first = history.Messages.size();
  while (first > 0) {
    std::string text = tuiClean(history.Messages[first - 1].Text);
    // A message is charged for at most what will be shown of it. One of 20000 code points costs
    // 12000, so eight such messages use up the 96000; after that only empty ones, which cost 0,
    // still fit.
    const size_t cost = std::min(runeCount(text), kTUIMessageBudget);
    if (cost > budget) break;
    budget -= cost;
    texts.push_back(std::move(text));
    --first;
  }
  // Back to oldest first, so that texts[i - first] belongs to Messages[i] in the loop below.
  std::reverse(texts.begin(), texts.end());

  std::vector<tuiTranscriptPart> doc;
  if (first > 0) doc.push_back({" Earlier messages are available in the Web UI (F6).\n", muted});
  for (size_t i = first; i < history.Messages.size(); ++i) {
    const tuiMessage& m = history.Messages[i];
    std::string& text = texts[i - first];
    if (m.Role == "user") {
      doc.push_back({"\n You\n", tag(kTUIUserColour, true)});
    } else if (m.Role == "event") {
      doc.push_back({"\n Event\n", tag("#8ca1bb", true)});
    } else {
      doc.push_back({"\n Kelto\n", tag("#64d4cc", true)});
    }
    // Keeps the end of a long message: of 12500 code points the first 500 go. The cut is made on
    // code points, so it can't split a UTF-8 sequence. The notice line is extra and not counted in
    // the budget.
    if (runeCount(text) > kTUIMessageBudget) {
      const std::u32string runes = tuiRunes(text);
      text = "[Earlier text is available in the Web UI (F6).]\n" +
             tuiUTF8(std::u32string_view(runes).substr(runes.size() - kTUIMessageBudget));
    }
    doc.push_back({std::move(text), ""});
    if (!m.Tools.empty())
      doc.push_back({"\n " + std::to_string(m.Tools.size()) + " tool calls · details in Web UI", muted});
    if (!m.Image.empty()) doc.push_back({"\n Image attached · F6 to view", muted});
    doc.push_back({"\n", ""});
  }
  if (history.Messages.empty()) {
    doc.push_back({"\n What are we working on?\n", tag("#64d4cc", true)});
    doc.push_back({std::string(kWelcome), ""});
  }
  if (live.running) {
    doc.push_back({"\n ● Working · " + live.status + "\n", tag("#64d4cc")});
    doc.push_back({live.text, ""});
  }
  if (tuiPendingCards(history.UserRequests, history.SecretRequests, history.ToolRoundRequests))
    doc.push_back({"\n ● Input or approval requested · F6 opens the Web UI.\n", tag(kTUIWaitingColour)});
  return doc;
}

bool tuiPendingCards(const std::vector<nlohmann::json>& user, const std::vector<nlohmann::json>& secret,
                     const std::vector<nlohmann::json>& round) {
  // Cards are loose JSON: one that is not an object never waits, and an absent or non-string
  // member reads as empty instead of throwing.
  const auto waiting = [](const nlohmann::json& card) {
    if (!card.is_object()) return false;
    const auto member = [&card](const char* name) {
      const auto it = card.find(name);
      return it != card.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string status = member("status"), state = member("state");
    // "open" counts only under `status`; under `state` only "pending" does.
    return status == "pending" || status == "open" || state == "pending";
  };
  for (const auto* list : {&user, &secret, &round}) {
    if (std::any_of(list->begin(), list->end(), waiting)) return true;
  }
  return false;
}

void terminalUI::renderSessions() {
  // The cursor is remembered by conversation key, because sorting may move rows. It has to be read
  // before listedKeys is cleared, while the old indices still match. Without focus the list
  // follows the shown conversation instead.
  std::string remembered;
  const bool listFocused = focus.current() == sessionsFrame;
  if (listFocused && sessions->current() >= 0 && sessions->current() < static_cast<int>(listedKeys.size()))
    remembered = listedKeys[static_cast<size_t>(sessions->current())];
  const int before = sessions->current();
  listedKeys.clear();
  listedRows = tuiSessionRows(snapshot.Sessions.Sessions, snapshot.Sessions.Projects, key, visual);
  std::vector<tkListItem> items;
  for (const tuiSessionRow& r : listedRows) {
    items.push_back({r.main, r.secondary});
    listedKeys.push_back(r.key);
  }
  sessions->setItems(std::move(items));
  const auto rowOf = [this](const std::string& k) {
    const auto it = std::find(listedKeys.begin(), listedKeys.end(), k);
    return it == listedKeys.end() ? -1 : static_cast<int>(it - listedKeys.begin());
  };
  // If the user's cursor was on row 3 and that conversation becomes the newest, the cursor moves
  // to row 0 with it. When the key sought is no longer listed, the old index is kept.
  int current = before;
  if (!remembered.empty()) {
    if (const int at = rowOf(remembered); at >= 0) current = at;
  } else if (const int at = rowOf(key); !key.empty() && at >= 0) {
    current = at;
  }
  sessions->setCurrent(current);
}

void terminalUI::selectSession(const std::string& next) {
  if (busy) return;
  // The draft must be stored before `key` changes, or the text would land under the conversation
  // being opened. A conversation without a draft gets an empty entry below.
  drafts[key].Text = editor->text();
  key = next;
  follow = true;
  stopStream();
  editor->setText(drafts[key].Text);
  // Otherwise undo could bring the previous conversation's text into this one.
  editor->clearUndo();
  commandDismissed = false;
  transcript->SetText("Loading conversation…");
  focusWidget(editor);
  refresh(false);
}

void terminalUI::renderHistory() {
  const tuiLiveView live{snapshot.Queue.Busy, liveText, liveStatus};
  // On false the function leaves at once and the scroll position is not touched.
  if (!transcript->setDocument(tuiHistoryDocument(snapshot.History, live), tuiHistoryWidth(width), visual))
    return;
  // The welcome text is read from its top. Otherwise the view goes to the end only while `follow`
  // is set, so a reader who has scrolled back is not pulled away.
  if (snapshot.History.Messages.empty() && liveText.empty()) {
    transcript->TextView.setScroll(0, 0);
  } else if (follow) {
    transcript->TextView.follow(true);
  }
}

}  // namespace kelto
