// The agent cursor's geometry and timing: the arrow's outline, where a move starts, the path it
// glides along, how long it takes and the ease of its timing curve.
#pragma once

#include <array>
#include <optional>
#include <vector>

namespace keltomac {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// The arrow as a closed polygon, its tip at (0, 0), y growing downwards.
std::vector<Point> arrowPath(double scale);
inline constexpr double kArrowScale = 1.55;

// Where a move to target starts: the arrow's shown position, else the remembered tip, else 90
// right of and 70 below the target.
Point moveStart(std::optional<Point> shown, std::optional<Point> tip, Point target);

// The random draws of one move, each from [0, 1) (tests fix them).
struct MoveDraws {
  double a = 0.5, b = 0.5, c = 0.5, sign = 0.5, jitter = 0.5;
};

struct CursorMove {
  Point from, to;
  std::optional<Point> control;  // a quadratic curve; a straight line without
  double seconds = 0;            // 0: no movement, the press comes at once
  Point at(double progress) const;  // progress along the path, 0 ... 1
};
inline constexpr double kPressAtOnce = 2;   // points
inline constexpr double kStraightBelow = 40;
inline constexpr double kMinSeconds = 0.24, kMaxSeconds = 0.8;

CursorMove planMove(Point from, Point to, const MoveDraws& draws);

// The timing curve cubic-bezier(0.42, 0, 0.2, 1): the progress at time fraction t.
double easeInOut(double t);
// cubic-bezier(0, 0, 0.58, 1), the ripple's ease-out.
double easeOut(double t);

}  // namespace keltomac
