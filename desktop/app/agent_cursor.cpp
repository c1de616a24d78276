// The cursor drawn with cairo and animated on the frame clock; the geometry and timing curves are
// the core's.
#include "desktop/app/agent_cursor.hpp"

#include <glib.h>

#include <cmath>
#include <random>

namespace keltomac {
namespace {

constexpr double kFadeIn = 0.14, kFadeOut = 0.45, kFadeAfter = 6.0;
constexpr double kPressHalf = 0.08, kPressScale = 0.86, kRipple = 0.42, kArrived = 0.07;
constexpr double kBrand[] = {37 / 255.0, 99 / 255.0, 235 / 255.0};
constexpr double kBrandDeep[] = {30 / 255.0, 79 / 255.0, 194 / 255.0};
constexpr double kBrandLight[] = {59 / 255.0, 130 / 255.0, 246 / 255.0};

double frameSeconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

MoveDraws randomDraws() {
  static std::mt19937 gen(std::random_device{}());
  std::uniform_real_distribution<double> u(0, 1);
  return {u(gen), u(gen), u(gen), u(gen), u(gen)};
}

void arrowOutline(cairo_t* cr, Point tip, double scale) {
  auto pts = arrowPath(kArrowScale * scale);
  cairo_move_to(cr, tip.x + pts[0].x, tip.y + pts[0].y);
  for (size_t i = 1; i < pts.size(); ++i) cairo_line_to(cr, tip.x + pts[i].x, tip.y + pts[i].y);
  cairo_close_path(cr);
}

}  // namespace

AgentCursorView::AgentCursorView() : alive_(std::make_shared<AgentCursorView*>(this)) {
  area_ = gtk_drawing_area_new();
  g_object_ref_sink(area_);
  gtk_widget_set_can_target(area_, FALSE);
  gtk_widget_set_can_focus(area_, FALSE);
  gtk_widget_set_hexpand(area_, TRUE);
  gtk_widget_set_vexpand(area_, TRUE);
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area_), draw, this, nullptr);
}

AgentCursorView::~AgentCursorView() {
  *alive_ = nullptr;
  stopFade();
  if (tickId_ != 0) gtk_widget_remove_tick_callback(area_, tickId_);
  g_object_unref(area_);
}

Point AgentCursorView::shownPosition(double now) const {
  if (glide_) {
    double t = glide_->path.seconds > 0 ? (now - glide_->start) / glide_->path.seconds : 1;
    return glide_->path.at(easeInOut(std::clamp(t, 0.0, 1.0)));
  }
  return tip_.value_or(Point{});
}

void AgentCursorView::stopFade() {
  if (fadeTimer_ != 0) g_source_remove(fadeTimer_);
  fadeTimer_ = 0;
}

void AgentCursorView::jump(std::optional<Point> point) {
  stopFade();
  glide_.reset();
  pressStart_.reset();
  rippleStart_.reset();
  fade_.reset();
  onGlideEnd_ = nullptr;
  tip_ = point;
  opacity_ = 0;
  gtk_widget_queue_draw(area_);
}

void AgentCursorView::move(Point point, std::function<void()> arrived) {
  stopFade();
  double now = frameSeconds();
  std::optional<Point> shown;
  if (opacity_ >= 0.05 && (glide_ || tip_)) shown = shownPosition(now);
  Point start = moveStart(shown, tip_, point);
  if (opacity_ < 0.05) {
    tip_ = start;
    fade_ = Fade{0, 1, now, kFadeIn};
  }
  opacity_ = 1;
  auto plan = planMove(start, point, randomDraws());
  if (plan.seconds <= 0) {
    glide_.reset();
    press(point, std::move(arrived));
    return;
  }
  glide_ = Glide{plan, now};
  onGlideEnd_ = [this, point, arrived = std::move(arrived)]() mutable { press(point, std::move(arrived)); };
  tip_ = point;
  animate();
}

void AgentCursorView::press(Point point, std::function<void()> arrived) {
  tip_ = point;
  double now = frameSeconds();
  pressStart_ = now;
  rippleStart_ = now;
  ripplePoint_ = point;
  animate();
  struct Later {
    std::shared_ptr<AgentCursorView*> alive;
    std::function<void()> fn;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kArrived * 1000),
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Later*>(data);
        // The action goes on even when the cursor has gone with its pane.
        if (l->fn) l->fn();
        return G_SOURCE_REMOVE;
      },
      new Later{alive_, std::move(arrived)}, [](gpointer data) { delete static_cast<Later*>(data); });
  scheduleFade();
}

void AgentCursorView::scheduleFade() {
  stopFade();
  fadeTimer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kFadeAfter * 1000),
      [](gpointer data) -> gboolean {
        if (AgentCursorView* v = **static_cast<std::shared_ptr<AgentCursorView*>*>(data)) {
          v->fadeTimer_ = 0;
          v->fade_ = Fade{1, 0, frameSeconds(), kFadeOut};
          v->opacity_ = 0;
          v->animate();
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<AgentCursorView*>(alive_),
      [](gpointer data) { delete static_cast<std::shared_ptr<AgentCursorView*>*>(data); });
}

void AgentCursorView::animate() {
  if (tickId_ == 0) tickId_ = gtk_widget_add_tick_callback(area_, tick, this, nullptr);
  gtk_widget_queue_draw(area_);
}

gboolean AgentCursorView::tick(GtkWidget*, GdkFrameClock*, gpointer self) {
  auto* v = static_cast<AgentCursorView*>(self);
  double now = frameSeconds();
  if (v->glide_ && now - v->glide_->start >= v->glide_->path.seconds) {
    v->glide_.reset();
    if (auto end = std::move(v->onGlideEnd_)) {
      v->onGlideEnd_ = nullptr;
      end();
    }
  }
  if (v->pressStart_ && now - *v->pressStart_ >= 2 * kPressHalf) v->pressStart_.reset();
  if (v->rippleStart_ && now - *v->rippleStart_ >= kRipple) v->rippleStart_.reset();
  if (v->fade_ && now - v->fade_->start >= v->fade_->seconds) v->fade_.reset();
  gtk_widget_queue_draw(v->area_);
  if (v->glide_ || v->pressStart_ || v->rippleStart_ || v->fade_) return G_SOURCE_CONTINUE;
  v->tickId_ = 0;
  return G_SOURCE_REMOVE;
}

void AgentCursorView::draw(GtkDrawingArea*, cairo_t* cr, int, int, gpointer self) {
  auto* v = static_cast<AgentCursorView*>(self);
  double now = frameSeconds();
  double alpha = v->opacity_;
  if (v->fade_) {
    double t = std::clamp((now - v->fade_->start) / v->fade_->seconds, 0.0, 1.0);
    alpha = v->fade_->from + (v->fade_->to - v->fade_->from) * t;
  }
  if (v->rippleStart_) {
    double t = std::clamp((now - *v->rippleStart_) / kRipple, 0.0, 1.0);
    double e = easeOut(t);
    double r = 13 * (0.3 + 1.4 * e);
    double o = 0.9 * (1 - e);
    cairo_arc(cr, v->ripplePoint_.x, v->ripplePoint_.y, r, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, kBrand[0], kBrand[1], kBrand[2], 0.22 * o);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, kBrand[0], kBrand[1], kBrand[2], 0.85 * o);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
  }
  if (alpha <= 0.001 || !(v->glide_ || v->tip_)) return;
  Point tip = v->shownPosition(now);
  double scale = 1;
  if (v->pressStart_) {
    double t = (now - *v->pressStart_) / kPressHalf;
    scale = 1 - (1 - kPressScale) * (t <= 1 ? t : std::max(0.0, 2 - t));
  }
  cairo_push_group(cr);
  // Shadow, then the body's gradient, then the white rim.
  cairo_save(cr);
  cairo_translate(cr, 0.5, 2);
  arrowOutline(cr, tip, scale);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.32);
  cairo_fill(cr);
  cairo_restore(cr);
  double w = 11.6 * kArrowScale * scale, h = 19.3 * kArrowScale * scale;
  cairo_pattern_t* grad = cairo_pattern_create_linear(tip.x, tip.y, tip.x + 0.7 * w, tip.y + h);
  cairo_pattern_add_color_stop_rgb(grad, 0, kBrandLight[0], kBrandLight[1], kBrandLight[2]);
  cairo_pattern_add_color_stop_rgb(grad, 0.5, kBrand[0], kBrand[1], kBrand[2]);
  cairo_pattern_add_color_stop_rgb(grad, 1, kBrandDeep[0], kBrandDeep[1], kBrandDeep[2]);
  arrowOutline(cr, tip, scale);
  cairo_set_source(cr, grad);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(grad);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 2.4);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, alpha);
}

}  // namespace keltomac
