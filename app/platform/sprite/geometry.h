#pragma once

namespace tumbix::sprite {

// Scene coordinates are y-up with the origin at the bottom-left, in points.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Vector {
  double dx = 0;
  double dy = 0;
  bool operator==(const Vector&) const = default;
};

struct Rect {
  Point origin;
  Size size;

  double minX() const { return origin.x; }
  double midX() const { return origin.x + size.width * 0.5; }
  double maxX() const { return origin.x + size.width; }
  double minY() const { return origin.y; }
  double midY() const { return origin.y + size.height * 0.5; }
  double maxY() const { return origin.y + size.height; }

  bool operator==(const Rect&) const = default;
};

// Components from 0 to 1, not premultiplied.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 0;

  static constexpr Color clear() { return {}; }
  bool operator==(const Color&) const = default;
};

}  // namespace tumbix::sprite
