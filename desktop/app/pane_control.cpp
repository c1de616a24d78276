// The control API over a pane: scripts through evaluate_javascript (the page's world or the named
// isolated one), screenshots of the visible page through get_snapshot and gdk-pixbuf, the agent
// cursor before clicks and typing, and the keyboard given back after an action.
#include "desktop/app/pane_control.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>

#include "desktop/core/page_scripts.hpp"

namespace keltomac {

// ---- the keyboard keeper ----

KeyboardKeeper::KeyboardKeeper(GtkWidget* view, std::function<SystemTime()> lastUserClick)
    : lastUserClick_(std::move(lastUserClick)), startedAt_(std::chrono::system_clock::now()) {
  // A view outside a window has no root, so previous_ stays empty and restore() does nothing. The
  // references are weak because the action may destroy the window or the focused widget.
  GtkRoot* root = gtk_widget_get_root(view);
  g_weak_ref_init(&root_, root);
  g_weak_ref_init(&previous_, root != nullptr ? gtk_root_get_focus(root) : nullptr);
  g_weak_ref_init(&view_, view);
}

// GObject records the address of each GWeakRef, so all three must be cleared before this memory
// goes, and a keeper must not move while it is in use.
KeyboardKeeper::~KeyboardKeeper() {
  g_weak_ref_clear(&root_);
  g_weak_ref_clear(&previous_);
  g_weak_ref_clear(&view_);
}

// Moves the focus only if it is in the page now, began outside the page, the user has not clicked
// into the page since, and the old widget is still under the same root. Returns whether GTK took
// the focus, so false also covers having nothing to give back.
bool KeyboardKeeper::restore() {
  auto* root = static_cast<GtkRoot*>(g_weak_ref_get(&root_));
  auto* view = static_cast<GtkWidget*>(g_weak_ref_get(&view_));
  auto* previous = static_cast<GtkWidget*>(g_weak_ref_get(&previous_));
  bool restored = false;
  if (root != nullptr && view != nullptr) {
    GtkWidget* focus = gtk_root_get_focus(root);
    bool inPage = focus != nullptr && (focus == view || gtk_widget_is_ancestor(focus, view));
    bool elsewhere = previous != nullptr && previous != view && !gtk_widget_is_ancestor(previous, view);
    // The user's own click into the page during the action keeps the focus there.
    if (inPage && elsewhere && !(lastUserClick_() > startedAt_) &&
        gtk_widget_get_root(previous) == root) {
      restored = gtk_widget_grab_focus(previous);
    }
  }
  if (root != nullptr) g_object_unref(root);
  if (view != nullptr) g_object_unref(view);
  if (previous != nullptr) g_object_unref(previous);
  return restored;
}

// ---- a tab ----

class PaneControl::Tab : public ControlTab {
 public:
  Tab(std::shared_ptr<BrowserTab> tab) : tab_(std::move(tab)) {}
  BrowserTab& browser() { return *tab_; }
  TabState& state() { return tab_->state(); }

  std::string id() const override { return tab_->id(); }
  std::optional<TabOwner> owner() const override { return tab_->state().owner; }
  void setOwner(TabOwner owner) override { tab_->state().owner = std::move(owner); }
  std::string url() const override { return tab_->state().url(); }
  std::string title() const override { return tab_->title(); }
  std::optional<nlohmann::json> certificateBlock() const override { return tab_->state().certificateBlock(); }

  nlohmann::json addingMetadata(nlohmann::json answer) const override {
    auto& s = tab_->state();
    answer = s.downloads.addingMetadata(std::move(answer));
    // A page dialog the action met is answered false and named, so the agent knows.
    if (auto dialog = s.takeDialog()) answer["dialog"] = *dialog;
    // A missing ok counts as true. So {"ok": false} gains the load problem as its error, while
    // {"ok": false, "error": "x"} keeps its own and an answer without ok is left alone.
    if (answer.is_object() && answer.value("ok", true) == false && !answer.contains("error") && s.loadProblem()) {
      answer["error"] = *s.loadProblem();
    }
    return answer;
  }

  void navigate(const std::string& url, double limitSeconds, std::function<void(bool)> done) override {
    tab_->state().navigate(url, limitSeconds, std::move(done));
  }

  // Asks the page first and falls back to title() when the script fails or gives no text. The weak
  // pointer keeps a slow script from holding the tab; if the tab has gone too, done gets an empty
  // string.
  void currentTitle(std::function<void(std::string)> done) override {
    std::weak_ptr<BrowserTab> weak = tab_;
    evaluateScript(tab_->webView(), "document.title", "", [weak, done = std::move(done)](ScriptResult r) {
      if (!r.error && r.isText) return done(r.value.get<std::string>());
      auto t = weak.lock();
      done(t ? t->title() : std::string());
    });
  }

  void settle(double graceSeconds, double limitSeconds, std::function<void()> done) override {
    tab_->state().settle(graceSeconds, limitSeconds, std::move(done));
  }

  void evaluate(const std::string& script, std::string_view world, std::function<void(ScriptResult)> done) override {
    evaluateScript(tab_->webView(), script, world, std::move(done));
  }

  void goBack() override { webkit_web_view_go_back(tab_->webView()); }

  // Returns at once. The request travels to the callback in a heap-allocated Pending, which the
  // callback takes over first, so each return path below frees it.
  void snapshot(std::optional<double> width, bool jpeg, std::function<void(Snapshot)> done) override {
    struct Pending {
      std::optional<double> width;
      bool jpeg;
      std::function<void(Snapshot)> done;
    };
    webkit_web_view_get_snapshot(
        tab_->webView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* err = nullptr;
          GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
          Snapshot shot;
          if (texture == nullptr) {
            shot.error = err != nullptr ? err->message : "";
            g_clear_error(&err);
            return p->done(std::move(shot));
          }
          G_GNUC_BEGIN_IGNORE_DEPRECATIONS
          GdkPixbuf* pixbuf = gdk_pixbuf_get_from_texture(texture);
          G_GNUC_END_IGNORE_DEPRECATIONS
          g_object_unref(texture);
          if (pixbuf == nullptr) return p->done(std::move(shot));
          int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
          // Scales only when the rounded width differs from the picture's. For 1280x720 and a
          // width of 640 the height is 720 * 640 / 1280 = 360; a flat picture such as 2000x3
          // scaled to 100 would round to 0 and is held at 1.
          if (p->width && w > 0 && std::lround(*p->width) != w) {
            int sw = static_cast<int>(std::lround(*p->width));
            int sh = std::max(1, static_cast<int>(std::lround(static_cast<double>(h) * sw / w)));
            GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, sw, sh, GDK_INTERP_BILINEAR);
            // The original is released before the pointer is reused, so the single unref at the
            // end fits either picture. The scaled one may be null, hence the check before saving.
            g_object_unref(pixbuf);
            pixbuf = scaled;
          }
          gchar* buffer = nullptr;
          gsize size = 0;
          gboolean ok = pixbuf != nullptr && (p->jpeg ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &err,
                                                                                 "quality", "80", nullptr)
                                                      : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &err,
                                                                                 nullptr));
          if (ok) {
            shot.bytes.assign(buffer, size);
            shot.width = gdk_pixbuf_get_width(pixbuf);
            shot.height = gdk_pixbuf_get_height(pixbuf);
          } else {
            shot.error = err != nullptr ? err->message : "";
          }
          g_clear_error(&err);
          g_free(buffer);
          if (pixbuf != nullptr) g_object_unref(pixbuf);
          p->done(std::move(shot));
        },
        new Pending{width, jpeg, std::move(done)});
  }

  // Must run before the action touches the page, since the new keeper notes the focus and the time
  // at this moment. endAction() is its counterpart.
  void beginAction() override {
    ++state().inFlight;
    std::weak_ptr<BrowserTab> weak = tab_;
    // The click time is read when restore() runs, so clicks during the action count. A tab that
    // has gone yields the epoch, which is earlier than startedAt_ and so reads as no click.
    keepers_.push_back(std::make_unique<KeyboardKeeper>(tab_->widget(), [weak] {
      auto t = weak.lock();
      return t ? t->lastUserClick : SystemTime{};
    }));
  }

  // A call without a matching beginAction() leaves the count at 0 and moves no focus. Overlapping
  // actions unwind from the newest keeper: with two running, the first end uses the second one's
  // record.
  void endAction() override {
    auto& s = state();
    s.inFlight = std::max(0, s.inFlight - 1);
    s.lastTouched = std::chrono::system_clock::now();
    if (!keepers_.empty()) {
      keepers_.back()->restore();
      keepers_.pop_back();
    }
  }

  nlohmann::json takeUserActivity(const std::string& key) override {
    auto events = state().userActivity.take(key);
    if (events.empty()) return nullptr;
    return UserActivityLog::json(events);
  }

 private:
  std::shared_ptr<BrowserTab> tab_;
  std::vector<std::unique_ptr<KeyboardKeeper>> keepers_;
};

// ---- the pane ----

PaneControl::PaneControl(BrowserPane& pane) : pane_(pane), alive_(std::make_shared<PaneControl*>(this)) {}

// Callbacks waiting on a script hold a weak pointer to alive_. Clearing the value as well covers a
// callback that has already locked it, so they test both.
PaneControl::~PaneControl() { *alive_ = nullptr; }

// Wrappers are made on first request and reused, so their keepers last from beginAction() to
// endAction(). Each call first drops wrappers whose tab the pane no longer knows, so a returned
// pointer must not be kept after the tab closes. An unknown id gives null.
ControlTab* PaneControl::tab(const std::string& id) {
  std::erase_if(tabs_, [&](const auto& e) { return pane_.browserTab(e.first) == nullptr; });
  if (auto it = tabs_.find(id); it != tabs_.end()) return it->second.get();
  BrowserTab* bt = pane_.browserTab(id);
  if (bt == nullptr) return nullptr;
  auto& slot = tabs_[id];
  slot = std::make_unique<Tab>(bt->shared_from_this());
  return slot.get();
}

ControlTab& PaneControl::createTab(const std::optional<TabOwner>& owner) {
  TabState& t = pane_.model().createTab(std::nullopt, owner, false, false);
  return *tab(t.id);
}

// The cast is unchecked: the tab must be one that tab() or createTab() returned, here and in the
// other methods that take a ControlTab.
void PaneControl::agentTouched(ControlTab& tab, bool explicitly) {
  pane_.model().agentTouched(static_cast<Tab&>(tab).state(), explicitly);
}

Presentation PaneControl::present(ControlTab& tab) { return pane_.model().present(static_cast<Tab&>(tab).state()); }

bool PaneControl::appActive() const {
  GtkWindow* w = pane_.window();
  return w != nullptr && gtk_window_is_active(w);
}

// Locates the target by script, moves the cursor there and goes on with then. The early exits call
// then as well, so a missing target or a failed script does not stop the action.
void PaneControl::cursorApproach(ControlTab& tab, const nlohmann::json& target, bool typing, std::function<void()> then) {
  auto bt = static_cast<Tab&>(tab).browser().shared_from_this();
  std::weak_ptr<PaneControl*> alive = alive_;
  std::weak_ptr<BrowserTab> weak = bt;
  evaluateScript(bt->webView(), PageScripts::locate(target, typing), kIsolatedWorld,
                 [alive, weak, then = std::move(then)](ScriptResult r) mutable {
                   auto a = alive.lock();
                   auto t = weak.lock();
                   if (!a || !*a || !t || r.error || !r.isText) return then();
                   // With exceptions off, bad JSON gives a discarded value, which is not an object
                   // and so takes the exit below.
                   auto j = nlohmann::json::parse(r.value.get<std::string>(), nullptr, false);
                   if (!j.is_object() || j.value("ok", false) != true || !j.contains("x") || !j["x"].is_number() ||
                       !j.contains("y") || !j["y"].is_number()) {
                     return then();
                   }
                   // The script's position leaves out the view's zoom: x 100 and y 40 at zoom 1.5
                   // become 150 and 60.
                   double zoom = webkit_web_view_get_zoom_level(t->webView());
                   Point p{j["x"].get<double>() * zoom, j["y"].get<double>() * zoom};
                   t->state().cursorPoint = std::make_pair(p.x, p.y);
                   BrowserPane& pane = (*a)->pane_;
                   // The cursor moves only for the current tab, in a window whose pane is wider
                   // than 40; move() is then handed the continuation. Otherwise the action goes on
                   // at once.
                   if (pane.model().current() == &t->state() && pane.window() != nullptr && pane.containerWidth() > 40) {
                     pane.cursor().move(p, std::move(then));
                     return;
                   }
                   then();
                 });
}

}  // namespace keltomac
