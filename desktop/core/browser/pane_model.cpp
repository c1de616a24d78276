// The pane's model; random draws by rejection, so no character is likelier than another.
#include "desktop/core/browser/pane_model.hpp"

#include <glib.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

// Holds the tabs in pane order plus one current tab, and derives the menu, status line and agent
// summaries from them on request. Creating, selecting and closing a tab changes the list first and
// then tells the widgets through the callbacks, ending in onChange. A new agent tab triggers the
// limit, which picks victims with a pure function and closes them by the ordinary closing path.
// Agent activity either brings a tab forward or leaves a timed note, depending on the conversation
// being viewed. The small text, search and zoom helpers keep no state of their own. The id drawn
// here has nine characters and is not checked against existing tabs.
std::string newTabID() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // 252 is the largest multiple of 36 below 256: bytes at or above it are drawn again.
  constexpr uint8_t kLimit = 252;
  std::string id = "klt";
  while (id.size() < 9) {
    std::array<uint8_t, 8> bytes{};
    kelto::randomBytes(bytes);
    for (uint8_t b : bytes) {
      if (b >= kLimit || id.size() == 9) continue;
      id += kAlphabet[b % kAlphabet.size()];
    }
  }
  return id;
}

std::string duration(double seconds) {
  // Written as a negated comparison so that NaN becomes 0 too, since casting NaN to an integer is
  // undefined.
  if (!(seconds >= 0)) seconds = 0;
  // Each unit runs to one and a half of the next: 89.9 gives "89 s", 90 gives "1 min", 5399 gives
  // "89 min" and 5400 gives "1 h".
  if (seconds < 90) return fmt::format("{} s", static_cast<long long>(seconds));
  if (seconds < 5400) return fmt::format("{} min", static_cast<long long>(seconds / 60));
  return fmt::format("{} h", static_cast<long long>(seconds / 3600));
}

std::string menuLabel(std::string_view text, size_t n) {
  std::string kept;
  for (size_t pos = 0; pos < text.size();) {
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (len <= 0) {  // not UTF-8: dropped like a control character
      ++pos;
      continue;
    }
    auto cat = utf8proc_category(cp);
    if (cat != UTF8PROC_CATEGORY_CC && cat != UTF8PROC_CATEGORY_CF) kept.append(text.substr(pos, static_cast<size_t>(len)));
    pos += static_cast<size_t>(len);
  }
  // Cut after the filtering, so dropped characters do not use up any of the n.
  return Settings::graphemePrefix(kept, n);
}

// Works in two passes over the agent tabs that are neither current, busy nor the one to keep,
// least recently active first. The first pass closes idle tabs until the limit is met; the second
// ignores idleness but only brings the count down to twice the limit. Protected tabs still count
// towards the excess, so the result can stay above either bound when too few candidates remain.
std::vector<std::string> TabLimit::evictions(const std::vector<Tab>& tabs, int limit, SystemTime now,
                                             const std::optional<std::string>& keep) {
  std::vector<const Tab*> agents;
  for (const auto& t : tabs) {
    if (t.agent) agents.push_back(&t);
  }
  long excess = static_cast<long>(agents.size()) - limit;
  if (excess < 1) return {};
  std::vector<const Tab*> candidates;
  for (const Tab* t : agents) {
    if (!t->current && !t->busy && (!keep || t->id != *keep)) candidates.push_back(t);
  }
  // Stable, so tabs with equal times go in pane order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Tab* a, const Tab* b) { return a->lastActivity < b->lastActivity; });
  std::vector<std::string> chosen;
  std::vector<bool> taken(candidates.size(), false);
  for (size_t i = 0; i < candidates.size() && excess > 0; ++i) {
    if (now - candidates[i]->lastActivity >= kIdle) {
      chosen.push_back(candidates[i]->id);
      taken[i] = true;
      --excess;
    }
  }
  // With limit 3, nine agent tabs and one idle candidate, the first pass takes one and hard is 9 -
  // 1 - 6 = 2, so the two oldest remaining candidates go as well.
  long hard = static_cast<long>(agents.size()) - static_cast<long>(chosen.size()) - 2L * limit;
  for (size_t i = 0; i < candidates.size() && hard > 0; ++i) {
    if (taken[i]) continue;
    chosen.push_back(candidates[i]->id);
    --hard;
  }
  return chosen;
}

std::optional<std::string> addressFieldTarget(std::string_view text, std::string_view host) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // A line break alone is no address either, though it is not trimmed.
  if (text.empty() || text.find_first_not_of("\r\n") == std::string_view::npos) return std::nullopt;
  // "weather" and "what is example.com" are searched; "example.com", "localhost:3000" and anything
  // containing "://" are returned as typed, without a scheme being added.
  bool search = (text.find('.') == std::string_view::npos || text.find(' ') != std::string_view::npos) &&
                !text.starts_with("http") && !text.starts_with("about:") && !text.starts_with("localhost") &&
                text.find("://") == std::string_view::npos;
  if (!search) return std::string(text);
  std::string value(text);
  // GLib needs a terminated string, which a string_view does not promise, hence the copy. With
  // these arguments spaces become %20 and non-ASCII bytes are percent-encoded too. The result is
  // ours to free.
  gchar* escaped = g_uri_escape_string(value.c_str(), nullptr, FALSE);
  std::string q = escaped != nullptr ? escaped : value;
  g_free(escaped);
  return "https://" + std::string(host) + "/search?q=" + q;
}

std::string searchHost() {
  auto h = defaults().string("browserSearchHost");
  return h && !h->empty() ? *h : std::string(kSearchHost);
}

// ---- zoom ----

double PaneZoom::stored() {
  auto v = defaults().number("browserZoom");
  if (!v || !std::isfinite(*v) || *v <= 0) return 0;
  // Relies on kChoices being in ascending order, so its last entry is the largest zoom.
  return std::min(*v, std::prev(std::end(kChoices))->zoom);
}

double PaneZoom::layoutWidth() {
  auto v = defaults().number("browserLayoutWidth");
  return v && std::isfinite(*v) && *v >= 600 ? *v : 1280;
}

// A stored zoom wins. Otherwise the layout width is fitted into the container without enlarging:
// 640 wide for a 1280 layout gives 0.5, 1600 gives 1. Containers up to 50 wide give 1 instead of a
// tiny zoom.
double PaneZoom::effective(double storedZoom, double containerWidth, double layout) {
  if (storedZoom > 0) return storedZoom;
  if (containerWidth <= 50) return 1;
  return std::min(1.0, containerWidth / layout);
}

int PaneZoom::viewportWidth(double containerWidth, double zoom) {
  // The floor of 0.1 prevents a division by zero; 640 wide at zoom 0.5 reports 1280.
  return static_cast<int>(std::lround(containerWidth / std::max(zoom, 0.1)));
}

size_t PaneZoom::selectedIndex(double storedZoom) {
  for (size_t i = 0; i < std::size(kChoices); ++i) {
    // The tolerance absorbs rounding in the stored number. A zoom between choices, such as 0.8,
    // matches none and falls through to index 0, Fit.
    if (std::abs(kChoices[i].zoom - storedZoom) <= 0.001) return i;
  }
  return 0;
}

double PaneZoom::step(double zoomInForce, int step) {
  std::vector<double> steps;
  for (const auto& c : kChoices) {
    // Fit is left out because its 0 marks a mode, not a size one can step to.
    if (c.zoom > 0) steps.push_back(c.zoom);
  }
  return Settings::nextZoom(zoomInForce, step > 0 ? 1 : -1, steps);
}

// ---- the limit's notification ----

namespace {
std::map<unsigned long, std::function<void()>>& tabLimitObservers() {
  static auto* m = new std::map<unsigned long, std::function<void()>>();  // lives as long as the process
  return *m;
}
}  // namespace

// Tokens start at 1 and are not reused, so removing with an old token cannot hit a later observer.
unsigned long addTabLimitObserver(std::function<void()> fn) {
  static unsigned long next = 1;
  tabLimitObservers()[next] = std::move(fn);
  return next++;
}

void removeTabLimitObserver(unsigned long token) { tabLimitObservers().erase(token); }

void postTabLimitChanged() {
  auto copy = tabLimitObservers();  // an observer may remove itself
  for (auto& [_, fn] : copy) fn();
}

// ---- the window's memory ----

bool BrowserPaneMemory::agentBrowsed(const std::string& key, bool explicitly) {
  // The first visit of a conversation, or an explicit request, opens the pane. Later implicit
  // calls leave the entry alone, so one set to false stays false.
  if (explicitly || !shownIn.contains(key)) {
    open[key] = true;
    shownIn.insert(key);
  }
  auto it = open.find(key);
  return it != open.end() && it->second;
}

// ---- the pane ----

TabState* PaneModel::tab(const std::string& id) const {
  for (const auto& t : tabs_) {
    if (t->id == id) return t.get();
  }
  return nullptr;
}

int PaneModel::agentTabCount() const {
  return static_cast<int>(std::ranges::count_if(tabs_, [](const auto& t) { return isAgentTab(*t); }));
}

// Differs from agentTabCount for a tab the user opened that has an owner: it counts there but not
// here.
int PaneModel::limitedTabCount() const {
  return static_cast<int>(std::ranges::count_if(tabs_, [](const auto& t) { return !t->userOpened; }));
}

std::string PaneModel::title(const TabState& t) const { return t.title(); }

TabState& PaneModel::createTab(const std::optional<std::string>& url, const std::optional<TabOwner>& owner,
                               bool select, bool userOpened) {
  auto t = make_(newTabID());
  t->owner = owner;
  t->userOpened = userOpened;
  t->lastTouched = clock_.now();
  // Listed before the callbacks run, so they can already find the tab by its id.
  tabs_.push_back(t);
  if (onCreated) onCreated(*t);
  if (onStack) onStack(*t, select);
  if (select) this->select(*t);
  if (url && *url != "about:blank") t->navigate(*url, kLoadLimitSeconds, [](bool) {});
  // A user's tab never closes another.
  if (isAgentTab(*t)) enforceTabLimit(t->id);
  changed();
  return *t;
}

void PaneModel::select(TabState& tab) {
  for (const auto& t : tabs_) {
    // Only a reference comes in, so shared ownership is taken from the list entry; the tab must be
    // one of this pane's.
    if (t.get() == &tab) current_ = t;
  }
  if (onSelect) onSelect(tab);
  changed();
}

void PaneModel::closeTab(const std::string& id) {
  auto it = std::ranges::find_if(tabs_, [&](const auto& t) { return t->id == id; });
  if (it == tabs_.end()) return;
  // This copy keeps the tab alive after the erase, through close and onRemove. It also keeps id
  // valid when the caller passed the tab's own id string.
  auto gone = *it;
  tabs_.erase(it);
  gone->close();
  if (onRemove) onRemove(*gone);
  if (current_ == gone) {
    current_.reset();
    if (!tabs_.empty()) select(*tabs_.back());
  }
  // The pane is not left empty: a blank user tab replaces the last one. Having no owner and being
  // user-opened, it does not start the limit check again.
  if (tabs_.empty()) createTab(std::nullopt, std::nullopt, true, true);
  changed();
}

void PaneModel::shutdown() {
  if (shut_) return;
  shut_ = true;
  // The tabs are closed in place, not through closeTab, which would create a replacement for the
  // last one.
  for (const auto& t : tabs_) t->close();
}

// Conversations appear in the order of their first tab and are matched by owner key; tabs without
// an owner come last. The pointers are borrowed and hold only while the tabs stay in the list.
std::vector<PaneModel::Group> PaneModel::groupedTabs() const {
  std::vector<Group> groups;
  Group ownerless;
  for (const auto& t : tabs_) {
    if (!t->owner) {
      ownerless.tabs.push_back(t.get());
      continue;
    }
    auto g = std::ranges::find_if(groups, [&](const Group& g) { return g.owner->key == t->owner->key; });
    if (g == groups.end()) {
      groups.push_back({t->owner, {t.get()}});
    } else {
      g->tabs.push_back(t.get());
    }
  }
  if (!ownerless.tabs.empty()) groups.push_back(std::move(ownerless));
  return groups;
}

nlohmann::json PaneModel::sessionSummaries(const std::optional<std::string>& key) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tabs_) {
    nlohmann::json j = {{"session_id", t->id},
                        {"url", t->url()},
                        {"title", title(*t)},
                        {"active", t.get() == current_.get()},
                        {"owner", t->owner ? t->owner->key : ""},
                        {"owner_title", t->owner ? t->owner->displayName() : ""}};
    // User activity goes only to the conversation that owns the tab; a call without a key takes
    // none.
    if (key && t->owner && t->owner->key == *key) {
      auto events = t->userActivity.take(*key);
      if (!events.empty()) j["user_activity"] = UserActivityLog::json(events);
    }
    if (const auto& block = t->certificateBlock()) {
      // Fields of the block replace summary fields of the same name.
      for (auto& [k, v] : block->items()) j[k] = v;
    }
    out.push_back(std::move(j));
  }
  return out;
}

void PaneModel::enforceTabLimit(const std::optional<std::string>& keep) {
  auto now = clock_.now();
  int lim = limit();
  std::vector<TabLimit::Tab> records;
  for (const auto& t : tabs_) {
    // An action in flight protects its tab only for 120 s after the last touch, so one that hangs
    // does not hold the tab forever. An active download protects it without a time limit.
    bool acting = t->inFlight >= 1 && now - t->lastTouched < TabLimit::kIdle;
    records.push_back({t->id, !t->userOpened, t.get() == current_.get(),
                       acting || t->downloads.hasActive(), t->lastTouched});
  }
  auto chosen = TabLimit::evictions(records, lim, now, keep);
  if (chosen.empty()) return;
  for (const auto& id : chosen) {
    // Looked up afresh for each id, because closing a tab runs callbacks that may change the list.
    TabState* t = tab(id);
    if (t == nullptr) continue;
    double idle = std::chrono::duration<double>(now - t->lastTouched).count();
    // Recorded before closing, while the tab's data is at hand, so that a later request for this
    // id can be told why it is gone.
    closedByLimit_[id] = {now, idle, lim};
    if (log) {
      log("[tabs] closed " + id + " (" + (t->owner ? t->owner->displayName() : std::string("no conversation")) +
          ", idle " + duration(idle) + ", " + Settings::graphemePrefix(t->url(), 80) + ") — over the limit of " +
          std::to_string(lim) + " agent tabs");
    }
    closeTab(id);
  }
  // Pruning starts above 300 entries and removes those at least an hour old; younger ones stay
  // even if the map remains larger.
  if (closedByLimit_.size() > 300) {
    std::erase_if(closedByLimit_, [&](const auto& e) { return now - e.second.at >= std::chrono::hours(1); });
  }
  size_t n = chosen.size();
  limitNote = TimedNote{"closed " + std::to_string(n) + " agent tab" + (n == 1 ? "" : "s") + " (limit " +
                            std::to_string(lim) + ")",
                        now + std::chrono::seconds(30)};
  // closeTab has already signalled changes, but before the note existed, so the controls need one
  // more refresh to show it.
  changed();
}

std::optional<std::string> PaneModel::closedByLimitNote(const std::string& id) const {
  auto it = closedByLimit_.find(id);
  if (it == closedByLimit_.end()) return std::nullopt;
  return "no such session " + id + ": this tab was closed automatically — the browser keeps at most " +
         std::to_string(it->second.limit) + " agent tabs and it had been idle for " + duration(it->second.idle) +
         ". Open the page again with navigate (omit session_id), and close tabs you no longer need.";
}

std::vector<TabMenuItem> PaneModel::menuItems() const {
  auto groups = groupedTabs();
  // A pane holding only ownerless tabs gets a flat list; a single conversation already gets a
  // header and indented items.
  bool headers = groups.size() >= 2 || (groups.size() == 1 && groups[0].owner);
  std::vector<TabMenuItem> items;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (headers) {
      if (g > 0) items.push_back({"", "", false, true});
      items.push_back(
          {groups[g].owner ? menuLabel(groups[g].owner->displayName(), 34) : std::string("Your tabs"), "", true, false});
    }
    for (TabState* t : groups[g].tabs) {
      std::string label = title(*t);
      // Falls back from title to address, and from a blank page to "New tab".
      if (label.empty()) label = t->url() != "about:blank" ? t->url() : std::string("New tab");
      items.push_back({(headers ? "   " : "") + menuLabel(label, 28) + "  [" + t->id + "]", t->id, false, false});
    }
  }
  return items;
}

std::string PaneModel::statusLine(int viewportWidth, double zoom) {
  auto now = clock_.now();
  std::string line = std::to_string(tabs_.size()) + " tab(s)";
  size_t owned = 0;
  for (const auto& g : groupedTabs()) owned += g.owner ? 1 : 0;
  if (owned > 0) line += " in " + std::to_string(owned) + " conversation(s)";
  if (int agents = limitedTabCount(); agents > 0) {
    line += " · agent tabs " + std::to_string(agents) + "/" + std::to_string(limit());
  }
  line += " · viewport " + std::to_string(viewportWidth) + " px wide at " +
          std::to_string(static_cast<long>(std::lround(zoom * 100))) + "% · type a URL above to drive it yourself";
  if (current_ && !current_->downloads.records().empty()) {
    const auto& last = *current_->downloads.records().back();
    line = "↓ " + (last.filename.empty() ? std::string("Download") : last.filename) + ": " + last.state + " · " + line;
  }
  // Each note is put in front of the line, so the limit note ends up leftmost, then the foreign
  // note, then the latest download, then the counts. Dropping expired notes is why this method is
  // not const.
  for (auto* note : {&foreignNote, &limitNote}) {
    if (!*note) continue;
    if ((*note)->until > now) {
      line = (*note)->text + " · " + line;
    } else {
      note->reset();
    }
  }
  return line;
}

bool PaneModel::navigateFromField(std::string_view text, std::string_view host) {
  if (!current_) return false;
  auto target = addressFieldTarget(text, host);
  if (!target) return false;
  // Typing an address counts as activity and restarts the tab's idle time.
  current_->lastTouched = clock_.now();
  current_->userNavigate(*target);
  return true;
}

// ---- presentation ----

void PaneModel::agentTouched(TabState& tab, bool explicitly) {
  tab.lastTouched = clock_.now();
  std::optional<std::string> key = tab.owner ? std::optional(tab.owner->key) : std::nullopt;
  bool shownByWindow = onAgentActivity && onAgentActivity(key, explicitly);
  // The outer optional says whether there is a current tab, the inner one whether that tab has an
  // owner; mayShow gets both cases apart.
  std::optional<std::optional<TabOwner>> cur;
  if (current_) cur = current_->owner;
  if (shownByWindow || mayShow(viewed_, tab.owner, current_.get() == &tab, cur)) {
    if (current_.get() != &tab) select(tab);
    return;
  }
  // The tab may not come forward here, so the current one stays and the status line mentions the
  // activity for 20 s.
  foreignNote = TimedNote{browsingNote(tab.owner, tab.id), clock_.now() + std::chrono::seconds(20)};
  changed();
}

// Unlike agentTouched, this selects the tab whichever conversation is being viewed, and the answer
// tells the agent what the user can see. A tab without an owner, or a pane with no viewed
// conversation, counts as viewed.
Presentation PaneModel::present(TabState& tab) {
  tab.lastTouched = clock_.now();
  std::optional<std::string> key = tab.owner ? std::optional(tab.owner->key) : std::nullopt;
  Presentation p;
  p.paneVisible = onPresentRequest ? onPresentRequest(key) : inWindow();
  if (current_.get() != &tab) select(tab);
  p.viewed = !viewed_ || !tab.owner || tab.owner->key == *viewed_;
  foreignNote = TimedNote{lookNote(tab.owner, tab.id), clock_.now() + std::chrono::seconds(30)};
  changed();
  if (log) {
    log("[present] tab " + tab.id + " for " + key.value_or("-") + " viewed=" + (p.viewed ? "true" : "false") +
        " pane=" + (p.paneVisible ? "true" : "false"));
  }
  // Read last, since the callbacks above may have selected another tab.
  p.shown = current_.get() == &tab;
  return p;
}

void PaneModel::showConversation(const std::string& key) {
  // Set even when the conversation has no tab to show, because agentTouched and present judge
  // later activity by it.
  viewed_ = key;
  std::vector<TouchedTab> touched;
  for (const auto& t : tabs_) touched.push_back({t->id, t->owner, t->lastTouched});
  auto pick = conversationTab(touched, key);
  if (!pick) {
    changed();
    return;
  }
  TabState* t = tab(*pick);
  if (t != nullptr && t != current_.get()) select(*t);
  if (log) log("[view] conversation " + key + " → tab " + *pick);
}

}  // namespace keltomac
