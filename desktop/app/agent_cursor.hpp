// The agent cursor: an arrow drawn over the pane's pages that glides to where an agent acts,
// presses with a ripple and fades after a pause. It takes no input, so clicks reach the page.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>

#include "desktop/core/browser/cursor_motion.hpp"

namespace keltomac {

class AgentCursorView {
 public:
  AgentCursorView();
  ~AgentCursorView();
  AgentCursorView(const AgentCursorView&) = delete;
  AgentCursorView& operator=(const AgentCursorView&) = delete;

  GtkWidget* widget() const { return area_; }
  // Hides the arrow at once and puts its tip at point (or forgets where it was).
  void jump(std::optional<Point> point);
  // Shows the arrow, glides to point, presses there; arrived runs 0.07 s into the press.
  void move(Point point, std::function<void()> arrived);
  bool visible() const { return opacity_ > 0.01; }

 private:
  static void draw(GtkDrawingArea*, cairo_t* cr, int, int, gpointer self);
  static gboolean tick(GtkWidget*, GdkFrameClock* clock, gpointer self);
  void press(Point point, std::function<void()> arrived);
  void scheduleFade();
  void stopFade();
  void animate();
  Point shownPosition(double now) const;

  GtkWidget* area_;
  std::optional<Point> tip_;
  double opacity_ = 0;
  // The running animations, by their start on the frame clock (seconds).
  struct Glide {
    CursorMove path;
    double start;
  };
  std::optional<Glide> glide_;
  std::optional<double> pressStart_, rippleStart_;
  Point ripplePoint_;
  struct Fade {
    double from, to, start, seconds;
  };
  std::optional<Fade> fade_;
  guint tickId_ = 0;
  guint fadeTimer_ = 0;
  std::function<void()> onGlideEnd_;
  std::shared_ptr<AgentCursorView*> alive_;
};

}  // namespace keltomac
