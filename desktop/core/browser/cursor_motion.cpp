// The cursor's motion math; the bezier is solved for x by Newton steps with a bisection fallback.
#include "desktop/core/browser/cursor_motion.hpp"

#include <algorithm>
#include <cmath>

namespace keltomac {
namespace {

// Works out how the pointer moves: a start point is picked, planMove turns start, target and
// random draws into a path and a duration, and CursorMove::at gives the point for a progress
// value. The easing functions map a time fraction to such a progress by solving the curve's x for
// t and then reading y at that t. Nothing is stored between calls, so equal inputs give equal
// moves.
double bezier(double p1, double p2, double t) {
  double u = 1 - t;
  return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
}

double bezierSlope(double p1, double p2, double t) {
  double u = 1 - t;
  return 3 * u * u * p1 + 6 * u * t * (p2 - p1) + 3 * t * t * (1 - p2);
}

double cubic(double x1, double y1, double x2, double y2, double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  double t = x;
  for (int i = 0; i < 8; ++i) {
    double err = bezier(x1, x2, t) - x;
    if (std::abs(err) < 1e-7) return bezier(y1, y2, t);
    double d = bezierSlope(x1, x2, t);
    if (std::abs(d) < 1e-6) break;
    t -= err / d;
  }
  // Reached when the slope was too flat to divide by or eight Newton steps did not converge;
  // halving 0 to 1 needs no slope.
  double lo = 0, hi = 1;
  t = x;
  for (int i = 0; i < 60; ++i) {
    double v = bezier(x1, x2, t);
    if (std::abs(v - x) < 1e-7) break;
    (v < x ? lo : hi) = t;
    t = (lo + hi) / 2;
  }
  return bezier(y1, y2, t);
}

}  // namespace

std::vector<Point> arrowPath(double scale) {
  static constexpr Point kShape[] = {{0, 0}, {0, 16.5}, {4, 12.8}, {6.9, 19.3}, {9.3, 18.2}, {6.5, 11.9}, {11.6, 11.9}};
  std::vector<Point> out;
  for (auto p : kShape) out.push_back({p.x * scale, p.y * scale});
  return out;
}

Point moveStart(std::optional<Point> shown, std::optional<Point> tip, Point target) {
  if (shown) return *shown;
  if (tip) return *tip;
  return {target.x + 90, target.y + 70};
}

CursorMove planMove(Point from, Point to, const MoveDraws& draws) {
  CursorMove m{from, to, std::nullopt, 0};
  double dx = to.x - from.x, dy = to.y - from.y;
  double d = std::hypot(dx, dy);
  if (d <= kPressAtOnce) return m;
  if (d >= kStraightBelow) {
    double a = 0.4 + 0.2 * draws.a, b = 0.4 + 0.2 * draws.b;
    double bend = d * (0.08 + 0.14 * draws.c) * (draws.sign < 0.5 ? -1 : 1);
    // The control point is pushed sideways from the line. From (0, 0) to (300, 0) with all draws
    // 0.5 the bend is 45, so control is (150, 45).
    m.control = Point{from.x + dx * a + (-dy / d) * bend, from.y + dy * b + (dx / d) * bend};
  }
  // That same 300-point move lasts 0.2 + 0.2 + 0.04 = 0.44 s.
  m.seconds = std::clamp(d / 1500 + 0.2 + 0.08 * draws.jitter, kMinSeconds, kMaxSeconds);
  return m;
}

Point CursorMove::at(double progress) const {
  double t = std::clamp(progress, 0.0, 1.0);
  if (!control) return {from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t};
  double u = 1 - t;
  return {u * u * from.x + 2 * u * t * control->x + t * t * to.x, u * u * from.y + 2 * u * t * control->y + t * t * to.y};
}

double easeInOut(double t) { return cubic(0.42, 0, 0.2, 1, t); }
double easeOut(double t) { return cubic(0, 0, 0.58, 1, t); }

}  // namespace keltomac
