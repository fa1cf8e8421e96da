// Draws the cat's animation frames from vector shapes and writes them as palette PNGs.
// Run by hand after changing the drawing; the PNGs it writes are committed.
//
//   cat-frames <resources-dir>
//
// Every pose is a function of a phase angle 2*pi*i/N, so each clip wraps around
// without a jump. Model space is y-down with the ground at y = 0 and the middle of
// the body at x = 0; each clip is cropped symmetrically around the middle of the
// torso so that the cat's body stays at the image centre when the scene switches clips.
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <numbers>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Pt = QPointF;
constexpr double kPi = std::numbers::pi;
constexpr double kTau = 2.0 * std::numbers::pi;

double length(Pt v) { return std::hypot(v.x(), v.y()); }
Pt unit(Pt v) {
  const double l = length(v);
  return l > 1e-9 ? v / l : Pt(1, 0);
}
// For a rightward tangent this points up the screen (y-down coordinates).
Pt upNormal(Pt tangent) { return {tangent.y(), -tangent.x()}; }
Pt rotated(Pt v, double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {v.x() * c - v.y() * s, v.x() * s + v.y() * c};
}
Pt mix(Pt a, Pt b, double t) { return a + (b - a) * t; }
double mix(double a, double b, double t) { return a + (b - a) * t; }
double smoothstep(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3 - 2 * x);
}
double bump(double x, double centre, double width) {
  const double u = (x - centre) / width;
  return std::exp(-u * u);
}
double wrap01(double x) { return x - std::floor(x); }

// A point of an outline: smooth points get Catmull-Rom tangents, corner points none,
// so the outline can mix soft curves with the sharp tips of tufts and ears.
struct Knot {
  Pt p;
  bool corner = false;
};

QPainterPath closedSpline(const std::vector<Knot>& knots, double tension = 1.0) {
  QPainterPath path;
  const std::size_t n = knots.size();
  if (n < 3) return path;
  auto tangent = [&](std::size_t i) -> Pt {
    if (knots[i].corner) return Pt(0, 0);
    const Pt prev = knots[(i + n - 1) % n].p;
    const Pt next = knots[(i + 1) % n].p;
    return (next - prev) * (0.5 * tension);
  };
  path.moveTo(knots[0].p);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = (i + 1) % n;
    path.cubicTo(knots[i].p + tangent(i) / 3.0, knots[j].p - tangent(j) / 3.0, knots[j].p);
  }
  path.closeSubpath();
  return path;
}

QPainterPath openSpline(const std::vector<Pt>& pts) {
  QPainterPath path;
  if (pts.size() < 2) return path;
  const std::size_t n = pts.size();
  auto tangent = [&](std::size_t i) -> Pt {
    const Pt prev = pts[i == 0 ? 0 : i - 1];
    const Pt next = pts[i + 1 < n ? i + 1 : n - 1];
    return (next - prev) * 0.5;
  };
  path.moveTo(pts[0]);
  for (std::size_t i = 0; i + 1 < n; ++i)
    path.cubicTo(pts[i] + tangent(i) / 3.0, pts[i + 1] - tangent(i + 1) / 3.0, pts[i + 1]);
  return path;
}

QPainterPath ellipse(Pt c, double rx, double ry) {
  QPainterPath path;
  path.addEllipse(c, rx, ry);
  return path;
}

QPainterPath polygon(const std::vector<Pt>& pts) {
  QPainterPath path;
  if (pts.empty()) return path;
  path.moveTo(pts[0]);
  for (std::size_t i = 1; i < pts.size(); ++i) path.lineTo(pts[i]);
  path.closeSubpath();
  return path;
}

// The hull between two circles along their outer tangents: with both circles it
// makes a tapered capsule, the building block of the legs.
QPainterPath capsule(Pt a, double ra, Pt b, double rb) {
  QPainterPath path = ellipse(a, ra, ra).united(ellipse(b, rb, rb));
  const double l = length(b - a);
  if (l <= std::abs(ra - rb) + 1e-6) return path;
  const Pt d = (b - a) / l;
  const Pt n = upNormal(d);
  const double s = (ra - rb) / l;
  const double c = std::sqrt(std::max(0.0, 1 - s * s));
  const Pt m1 = n * c + d * s;
  const Pt m2 = -n * c + d * s;
  return path.united(polygon({a + m1 * ra, b + m1 * rb, b + m2 * rb, a + m2 * ra}));
}

// A polyline resampled at even arc-length steps, with tangents: the backbone of the
// body and the tail, whose outlines are offsets from it.
struct Spine {
  std::vector<Pt> p;
  std::vector<Pt> t;
  double total = 0;

  static Spine from(const std::vector<Pt>& raw, int samples) {
    std::vector<double> acc{0};
    for (std::size_t i = 1; i < raw.size(); ++i) acc.push_back(acc.back() + length(raw[i] - raw[i - 1]));
    Spine s;
    s.total = acc.back();
    std::size_t seg = 1;
    for (int k = 0; k <= samples; ++k) {
      const double d = s.total * k / samples;
      while (seg + 1 < raw.size() && acc[seg] < d) ++seg;
      const double span = std::max(1e-9, acc[seg] - acc[seg - 1]);
      s.p.push_back(mix(raw[seg - 1], raw[seg], std::clamp((d - acc[seg - 1]) / span, 0.0, 1.0)));
    }
    for (std::size_t k = 0; k < s.p.size(); ++k) {
      const Pt a = s.p[k == 0 ? 0 : k - 1];
      const Pt b = s.p[k + 1 < s.p.size() ? k + 1 : k];
      s.t.push_back(unit(b - a));
    }
    return s;
  }
  Pt at(double u) const {
    const double f = std::clamp(u, 0.0, 1.0) * (p.size() - 1);
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(f), p.size() - 2);
    return mix(p[i], p[i + 1], f - i);
  }
  Pt tangentAt(double u) const {
    const double f = std::clamp(u, 0.0, 1.0) * (p.size() - 1);
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(f), p.size() - 2);
    return unit(mix(t[i], t[i + 1], f - i));
  }
};

// Fur standing on end: the outline zig-zags between its normal offset and spikes
// raised by `amplitude`, within the stretch of the side that `mask` allows.
struct Fur {
  double amplitude = 0;
  double spacing = 12;
  double lean = 0;  // spikes lean towards the spine's start by this share of their height
  double seed = 0;
  double jitter = 0.25;
  std::function<double(double)> mask = [](double) { return 1.0; };
};

using Profile = std::function<double(double)>;

// The outline around a spine: the top side at +normal * top(u), the bottom side at
// -normal * bottom(u), joined by round caps at both ends.
QPainterPath tube(const Spine& s, const Profile& top, const Profile& bottom, const Fur& topFur = {},
                  const Fur& bottomFur = {}) {
  std::vector<Pt> pts;
  auto side = [&](const Profile& r, const Fur& fur, double sign, bool forward) {
    std::vector<Pt> out;
    if (fur.amplitude > 0) {
      const int count = std::max(4, static_cast<int>(std::round(s.total / (fur.spacing / 2))));
      for (int j = 0; j <= count; ++j) {
        const double u = static_cast<double>(j) / count;
        const Pt n = upNormal(s.tangentAt(u)) * sign;
        double off = r(u);
        Pt along(0, 0);
        if (j % 2 == 1) {
          const double vary = 1 + fur.jitter * std::sin(j * 2.39 + fur.seed);
          const double h = fur.amplitude * fur.mask(u) * vary;
          off += h;
          along = -s.tangentAt(u) * (h * fur.lean);
        }
        out.push_back(s.at(u) + n * off + along);
      }
    } else {
      for (std::size_t k = 0; k < s.p.size(); ++k) {
        const double u = static_cast<double>(k) / (s.p.size() - 1);
        out.push_back(s.p[k] + upNormal(s.t[k]) * sign * r(u));
      }
    }
    if (!forward) std::reverse(out.begin(), out.end());
    pts.insert(pts.end(), out.begin(), out.end());
  };
  auto cap = [&](double u, bool atEnd) {
    const Pt t = s.tangentAt(u) * (atEnd ? 1.0 : -1.0);
    const Pt n = upNormal(s.tangentAt(u));
    const double rt = top(u), rb = bottom(u);
    const Pt centre = s.at(u) + n * ((rt - rb) / 2);
    const double radius = (rt + rb) / 2;
    const Pt from = atEnd ? n : -n;
    for (int k = 1; k < 16; ++k) {
      const double a = kPi * k / 16;
      pts.push_back(centre + (from * std::cos(a) + t * std::sin(a)) * radius);
    }
  };
  side(top, topFur, 1, true);
  cap(1, true);
  side(bottom, bottomFur, -1, false);
  cap(0, false);
  QPainterPath path;
  path.moveTo(pts[0]);
  for (std::size_t i = 1; i < pts.size(); ++i) path.lineTo(pts[i]);
  path.closeSubpath();
  path.setFillRule(Qt::WindingFill);
  return path;
}

// A band across a spine between u0 and u1, wide enough to be clipped by the shape
// it decorates (tail rings, back stripes).
QPainterPath band(const Spine& s, double u0, double u1, double reachTop, double reachBottom, double taper = 0) {
  std::vector<Pt> a, b;
  const int steps = 8;
  for (int k = 0; k <= steps; ++k) {
    const double u = mix(u0, u1, static_cast<double>(k) / steps);
    const Pt n = upNormal(s.tangentAt(u));
    a.push_back(s.at(u) + n * reachTop);
    b.push_back(s.at(u) - n * reachBottom);
  }
  if (taper > 0) {
    // Narrow the bottom end to a point so stripes fade out down the flank.
    const Pt mid = (b.front() + b.back()) / 2;
    for (auto& q : b) q = mix(q, mid, taper);
  }
  std::reverse(b.begin(), b.end());
  a.insert(a.end(), b.begin(), b.end());
  return polygon(a);
}

// An orange tabby with cream muzzle, chest and socks: orange stays bright against
// dark desktops, the dark outline carries it on light ones.

struct Colours {
  QColor outline{0x2e, 0x1c, 0x16};
  QColor fur{0xf5, 0xa1, 0x4b};
  QColor furLight{0xfb, 0xbd, 0x72};
  QColor furShade{0xe0, 0x84, 0x38};
  QColor furFar{0xd6, 0x7a, 0x31};
  QColor stripe{0xc8, 0x62, 0x26};
  QColor cream{0xff, 0xf3, 0xe0};
  QColor creamShade{0xef, 0xd8, 0xba};
  QColor pink{0xf6, 0x9f, 0xb2};
  QColor nose{0xee, 0x77, 0x95};
  QColor blush{0xff, 0x7f, 0x9a, 0x70};
  QColor iris{0xa8, 0xd4, 0x3c};
  QColor irisRim{0x6b, 0x9a, 0x22};
  QColor pupil{0x1c, 0x12, 0x0e};
  QColor white{0xff, 0xff, 0xff};
  QColor mouth{0x9c, 0x2b, 0x44};
  QColor tongue{0xf2, 0x7c, 0x96};
  QColor sweat{0x9f, 0xdc, 0xff};
};
const Colours kC;

constexpr double kLine = 4.2;  // silhouette outline width, in 2x pixels

void strokeOutline(QPainter& p, const QPainterPath& path, double width = kLine) {
  p.strokePath(path, QPen(kC.outline, 2 * width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}
void line(QPainter& p, const QPainterPath& path, double width, QColor colour = kC.outline) {
  p.strokePath(path, QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

struct Leg {
  Pt anchor;
  Pt foot;  // centre of the paw
  double upper = 30, lower = 28;
  double rTop = 11, rJoint = 8.5, rLow = 7.5;
  bool jointForward = true;  // fore legs fold at the wrist, hind legs at the hock
  double pawRx = 13, pawRy = 8;
};

enum class Eyes { content, scared };
enum class Mouth { smile, open };

struct Pose {
  // Body: a quadratic spine from hip to shoulder, `arch` lifts its middle.
  Pt hip, shoulder;
  double arch = 0;
  double top = 28, rump = 34, belly = 24, chest = 32;
  Fur backFur;

  // Tail: a chain of segments from the rump.
  std::vector<double> tailAngles;
  double tailSegment = 9.5;
  double tailRadius = 9.5, tailTipRadius = 8;
  Fur tailFur;

  // Legs: far hind, far fore, near hind, near fore.
  std::array<Leg, 4> legs;

  Pt head;
  double headTilt = 0;  // degrees
  double yaw = 0.45;    // 0 looks at the viewer, positive turns the face to the right
  // Ear turn in radians (positive leans the tip to the right), for the near (left)
  // and far (right) ear; flattened ears are shorter and sit higher so they still show.
  double earTurnNear = -0.12, earTurnFar = 0.12;
  double earFlat = 0;
  double earBack = 0;  // slides both ears' roots towards the back of the head
  // Width of the near and far ear, and how straight their sides run (1: a plain
  // pointed triangle, 0: the soft, rounded standing ear).
  double earWidthNear = 1, earWidthFar = 1;
  double earSharp = 0;
  double earLength = 1;
  Eyes eyes = Eyes::content;
  double eyeScale = 1;
  Pt look{0, 0};
  Mouth mouth = Mouth::smile;
  double mouthOpen = 0;
  double brows = 0;  // > 0 worried
  double whiskerSpread = 0;
  double backWhiskers = 1;  // length of the whiskers on the side towards the body; 0 hides them
  double cheekFur = 0;  // extra tuft length when bristling

  double sweat = 0, sweatPhase = 0;
};

Pt bodySpinePoint(const Pose& pose, double u) {
  const Pt mid = (pose.hip + pose.shoulder) / 2;
  const Pt ctrl = mid + upNormal(unit(pose.shoulder - pose.hip)) * pose.arch;
  const double v = 1 - u;
  return pose.hip * (v * v) + ctrl * (2 * u * v) + pose.shoulder * (u * u);
}

Spine bodySpine(const Pose& pose) {
  std::vector<Pt> raw;
  for (int k = 0; k <= 40; ++k) raw.push_back(bodySpinePoint(pose, k / 40.0));
  return Spine::from(raw, 60);
}

Profile bodyTop(const Pose& pose) {
  return [top = pose.top](double u) { return top * (1 + 0.08 * bump(u, 0.85, 0.2) + 0.06 * bump(u, 0.1, 0.2)); };
}
Profile bodyBottom(const Pose& pose) {
  return [&pose](double u) {
    return pose.belly + (pose.rump - pose.belly) * bump(u, 0.08, 0.26) + (pose.chest - pose.belly) * bump(u, 0.9, 0.22);
  };
}

Spine tailSpine(const Pose& pose, const Spine& body) {
  const Pt t0 = body.tangentAt(0);
  Pt at = body.at(0.04) + upNormal(t0) * (pose.top * 0.45) - t0 * (pose.rump * 0.25);
  std::vector<Pt> raw{at};
  for (double a : pose.tailAngles) {
    at += Pt(std::cos(a), std::sin(a)) * pose.tailSegment;
    raw.push_back(at);
  }
  // Round the joints of the chain before resampling.
  const QPainterPath curve = openSpline(raw);
  std::vector<Pt> fine;
  for (int k = 0; k <= 80; ++k) fine.push_back(curve.pointAtPercent(k / 80.0));
  return Spine::from(fine, 60);
}

struct LegShape {
  QPainterPath path;
  QPainterPath paw;
  Pt joint;
};

LegShape legShape(const Leg& leg) {
  const Pt a = leg.anchor;
  const Pt f = leg.foot;
  const double d = std::max(1.0, length(f - a));
  double l1 = leg.upper, l2 = leg.lower;
  // A cartoon leg may stretch a little rather than lift its paw off its mark.
  if (d > 0.995 * (l1 + l2)) {
    const double k = d / (0.995 * (l1 + l2));
    l1 *= k;
    l2 *= k;
  }
  const double cosA = std::clamp((l1 * l1 + d * d - l2 * l2) / (2 * l1 * d), -1.0, 1.0);
  const double ang = std::acos(cosA);
  const Pt dir = (f - a) / d;
  const Pt j1 = a + rotated(dir, ang) * l1;
  const Pt j2 = a + rotated(dir, -ang) * l1;
  const Pt joint = (j1.x() > j2.x()) == leg.jointForward ? j1 : j2;
  LegShape s;
  s.joint = joint;
  s.paw = ellipse(f + Pt(3, 0), leg.pawRx, leg.pawRy);
  s.path = capsule(a, leg.rTop, joint, leg.rJoint).united(capsule(joint, leg.rJoint, f, leg.rLow)).united(s.paw);
  s.path = s.path.simplified();
  return s;
}

void drawPaw(QPainter& p, const Leg& leg, const LegShape& s, QColor fill) {
  p.save();
  p.setClipPath(s.path);
  // Cream socks: everything of the leg below a line a little above the paw.
  const Pt f = leg.foot;
  QPainterPath sock = ellipse(f + Pt(3, -2), leg.pawRx + 2, leg.pawRy + 7);
  p.fillPath(sock, fill);
  line(p, sock, 2.4);
  QPainterPath toes;
  for (double dx : {2.0, 9.0}) {
    toes.moveTo(f + Pt(dx, leg.pawRy - 1));
    toes.lineTo(f + Pt(dx + 0.5, leg.pawRy - 6));
  }
  line(p, toes, 2.2);
  p.restore();
}

// Head-local shapes, drawn around (0, 0) before the head's own transform.
struct Head {
  double sphere = 48;  // radius of the sphere the facial features sit on

  double featureX(double longitude, double yaw) const { return sphere * std::sin(longitude + yaw); }
  double featureWidth(double longitude, double yaw) const { return std::max(0.3, std::cos(longitude + yaw)); }
};

QPainterPath headOutline(const Pose& pose, double tuft) {
  const double shift = pose.yaw * 14;  // the muzzle side bulges as the face turns
  auto sideKnots = [&](double sign) {
    // Top to chin on one side; the cheek tufts make the face read as furry.
    const double s = sign;
    const double bulge = sign > 0 ? shift : -shift * 0.5;
    std::vector<Knot> k{
        {{s * 24, -43}},
        {{s * 42, -33}},
        {{s * 51 + bulge * 0.2, -14}},
        {{s * 54 + bulge * 0.5, 1}},
        {{s * (62 + tuft) + bulge * 0.7, 8 + tuft * 0.3}, true},
        {{s * 53 + bulge * 0.7, 13}, true},
        {{s * (59 + tuft) + bulge * 0.8, 21 + tuft * 0.4}, true},
        {{s * 46 + bulge * 0.8, 28}},
        {{s * 26 + bulge * 0.6, 39}},
    };
    return k;
  };
  std::vector<Knot> knots{{{0, -45}}};
  auto right = sideKnots(1);
  knots.insert(knots.end(), right.begin(), right.end());
  knots.push_back({{shift * 0.45, 43}});
  auto left = sideKnots(-1);
  std::reverse(left.begin(), left.end());
  knots.insert(knots.end(), left.begin(), left.end());
  return closedSpline(knots);
}

struct EarShapes {
  QPainterPath outer, inner;
};

EarShapes earShape(const Pose& pose, double sign) {
  const Head h;
  const double lon = sign * 0.72 - pose.earBack;
  const double x = h.featureX(lon, pose.yaw);
  const double w = std::max(0.42, h.featureWidth(lon, pose.yaw));
  const double topY = -45 * std::sqrt(std::max(0.0, 1 - std::pow(x / 56, 2)));
  const Pt base(x, topY + 7 - 4 * pose.earFlat);
  const double half = 19 * w * (sign < 0 ? pose.earWidthNear : pose.earWidthFar);
  const double turn = sign < 0 ? pose.earTurnNear : pose.earTurnFar;
  const double height = 46 * (1 - 0.3 * pose.earFlat) * pose.earLength;
  auto place = [&](Pt local) { return base + rotated(local, turn); };
  const Pt b1 = place({-half, 2}), b2 = place({half, 2});
  const Pt tip = place({sign * 5 * w, -height});
  // Straight sides pull the side midpoints in onto the lines from the base to the tip.
  const double sh = pose.earSharp;
  const Pt midOut = place({sign * mix(half + 3, half * 0.5 + 3.5 * w + 1, sh), -height * 0.5});
  const Pt midIn = place({-sign * mix(half - 2, half * 0.45 - 2.5 * w, sh), -height * 0.55});
  EarShapes e;
  if (sign < 0)
    e.outer = closedSpline({{b1, true}, {midOut}, {tip, true}, {midIn}, {b2, true}}, 0.7 * (1 - 0.5 * sh));
  else
    e.outer = closedSpline({{b1, true}, {midIn}, {tip, true}, {midOut}, {b2, true}}, 0.7 * (1 - 0.5 * sh));
  const Pt c = place({0, -9});
  auto in = [&](Pt q) { return c + (q - c) * 0.7; };
  e.inner = closedSpline({{in(b1), true}, {in(tip), true}, {in(b2), true}}, 0.7);
  return e;
}

void drawEye(QPainter& p, const Pose& pose, Pt centre, double widthScale) {
  const double rx = 12.5 * std::pow(widthScale, 0.6) * pose.eyeScale;
  const double ry = 15 * pose.eyeScale;
  const QPainterPath white = ellipse(centre, rx, ry);
  p.save();
  if (pose.eyes == Eyes::content) {
    p.fillPath(white, kC.irisRim);
    p.setClipPath(white);
    p.fillPath(ellipse(centre + Pt(0, 2), rx * 0.86, ry * 0.86), kC.iris);
    const Pt pc = centre + pose.look;
    p.fillPath(ellipse(pc, rx * 0.55, ry * 0.74), kC.pupil);
    p.fillPath(ellipse(pc + Pt(-rx * 0.28, -ry * 0.35), 4.0, 4.4), kC.white);
    p.fillPath(ellipse(pc + Pt(rx * 0.3, ry * 0.32), 1.9, 1.9), kC.white);
  } else {
    p.fillPath(white, kC.white);
    p.setClipPath(white);
    const Pt pc = centre + pose.look;
    p.fillPath(ellipse(pc, 6.2, 6.8), kC.irisRim);
    p.fillPath(ellipse(pc, 4.6, 5.2), kC.iris);
    p.fillPath(ellipse(pc, 2.6, 3.4), kC.pupil);
    p.fillPath(ellipse(pc + Pt(-2.2, -2.6), 1.5, 1.5), kC.white);
  }
  p.restore();
  line(p, white, 3.0);
  // A heavier upper lid gives the eye its shape at small sizes.
  QPainterPath lid;
  lid.arcMoveTo(centre.x() - rx, centre.y() - ry, 2 * rx, 2 * ry, 170);
  lid.arcTo(centre.x() - rx, centre.y() - ry, 2 * rx, 2 * ry, 170, -160);
  line(p, lid, 4.6);
}

void drawHead(QPainter& p, const Pose& pose) {
  const Head h;
  p.save();
  p.translate(pose.head);
  p.rotate(pose.headTilt);

  const QPainterPath outline = headOutline(pose, pose.cheekFur);
  const EarShapes left = earShape(pose, -1), right = earShape(pose, 1);
  strokeOutline(p, left.outer);
  strokeOutline(p, right.outer);
  strokeOutline(p, outline);
  p.fillPath(left.outer, kC.fur);
  p.fillPath(right.outer, kC.fur);
  p.fillPath(left.inner, kC.pink);
  p.fillPath(right.inner, kC.pink);
  p.fillPath(outline, kC.fur);

  const double yaw = pose.yaw;
  const double noseX = h.featureX(0, yaw);
  const double noseW = h.featureWidth(0, yaw);

  p.save();
  p.setClipPath(outline);
  // A soft cel highlight on the crown gives the head some roundness.
  p.fillPath(ellipse(Pt(-14 + 10 * yaw, -30), 30, 13).subtracted(ellipse(Pt(-6 + 10 * yaw, -18), 38, 18)), kC.furLight);
  for (int k = -1; k <= 1; ++k) {
    const double lon = k * 0.26;
    const double x = h.featureX(lon, yaw);
    const double w = 4.2 * h.featureWidth(lon, yaw);
    const double bottom = k == 0 ? -23 : -29;
    p.fillPath(closedSpline({{{x - w, -50}},
                             {{x + w, -50}},
                             {{x + w * 0.3, bottom + 2}},
                             {{x, bottom}, true},
                             {{x - w * 0.3, bottom + 2}}}),
               kC.stripe);
  }
  // Cheek stripes run in from the edges.
  for (double sign : {-1.0, 1.0}) {
    const double edge = sign * 56 + (sign > 0 ? yaw * 10 : 0);
    for (double y : {-4.0, 6.0}) {
      const double len = 13 * (sign > 0 ? std::max(0.5, 1 - yaw) : 1.0);
      p.fillPath(closedSpline({{{edge, y - 3}}, {{edge - sign * len, y + 1}, true}, {{edge, y + 3.5}}}), kC.stripe);
    }
  }
  const Pt muzzle(noseX + yaw * 4, 25);
  QPainterPath cream = ellipse(muzzle + Pt(-11 * noseW, -1), 15 * noseW + 3, 11)
                           .united(ellipse(muzzle + Pt(11 * noseW, -1), 15 * noseW + 3, 11))
                           .united(ellipse(muzzle + Pt(0, 9), 17, 11));
  p.fillPath(cream, kC.cream);
  p.restore();

  const double eyeLon = 0.43;
  const Pt eyeL(h.featureX(-eyeLon, yaw), -2), eyeR(h.featureX(eyeLon, yaw), -2);
  // Blush sits under the eyes.
  p.fillPath(ellipse(eyeL + Pt(-3, 17), 7.5 * h.featureWidth(-eyeLon, yaw), 4), kC.blush);
  p.fillPath(ellipse(eyeR + Pt(3, 17), 7.5 * h.featureWidth(eyeLon, yaw), 4), kC.blush);
  drawEye(p, pose, eyeL, h.featureWidth(-eyeLon, yaw));
  drawEye(p, pose, eyeR, h.featureWidth(eyeLon, yaw));
  if (pose.brows > 0) {
    for (double sign : {-1.0, 1.0}) {
      const Pt e = sign < 0 ? eyeL : eyeR;
      const double w = 10 * h.featureWidth(sign * eyeLon, yaw);
      QPainterPath brow;
      // Worry lifts the inner ends.
      brow.moveTo(e + Pt(-sign * w * 0.2 + sign * w, -19 * pose.eyeScale - 2));
      brow.quadTo(e + Pt(0, -22 * pose.eyeScale - 4 * pose.brows),
                  e + Pt(-sign * w, -22 * pose.eyeScale - 7 * pose.brows));
      line(p, brow, 3.4);
    }
  }

  const Pt nose(noseX, 14);
  if (pose.mouth == Mouth::smile) {
    QPainterPath m;
    m.moveTo(nose + Pt(0, 3));
    m.lineTo(nose + Pt(0, 7));
    m.cubicTo(nose + Pt(0, 12), nose + Pt(-9 * noseW, 13), nose + Pt(-11 * noseW, 8));
    m.moveTo(nose + Pt(0, 7));
    m.cubicTo(nose + Pt(0, 12), nose + Pt(9 * noseW, 13), nose + Pt(11 * noseW, 8));
    line(p, m, 2.8);
  } else {
    const double w = 12 + 3 * pose.mouthOpen;
    const double hgt = 6 + 14 * pose.mouthOpen;
    const Pt top = nose + Pt(0, 6);
    QPainterPath m;
    m.moveTo(top + Pt(-w * noseW, 1));
    m.quadTo(top + Pt(-w * 0.5 * noseW, -2), top);
    m.quadTo(top + Pt(w * 0.5 * noseW, -2), top + Pt(w * noseW, 1));
    m.cubicTo(top + Pt(w * noseW, hgt * 0.9), top + Pt(w * 0.4 * noseW, hgt * 1.25), top + Pt(0, hgt * 1.2));
    m.cubicTo(top + Pt(-w * 0.4 * noseW, hgt * 1.25), top + Pt(-w * noseW, hgt * 0.9), top + Pt(-w * noseW, 1));
    m.closeSubpath();
    p.fillPath(m, kC.mouth);
    p.save();
    p.setClipPath(m);
    p.fillPath(ellipse(top + Pt(0, hgt * 1.2), w * 0.65 * noseW, hgt * 0.45), kC.tongue);
    for (double sign : {-1.0, 1.0}) {
      const Pt f = top + Pt(sign * w * 0.55 * noseW, 0);
      p.fillPath(polygon({f + Pt(-3.2, -2), f + Pt(3.2, -2), f + Pt(0, 7)}), kC.white);
    }
    p.restore();
    line(p, m, 3.0);
  }
  const double nw = 7 * std::max(0.7, noseW);
  const QPainterPath nosePath = closedSpline({{nose + Pt(-nw, -4)}, {nose + Pt(nw, -4)}, {nose + Pt(0, 4)}}, 0.9);
  p.fillPath(nosePath, kC.nose);
  line(p, nosePath, 2.6);
  p.fillPath(ellipse(nose + Pt(-nw * 0.3, -2.2), 2.0, 1.2), QColor(255, 255, 255, 170));

  // Whiskers: cream with a dark edge so they show on light and dark desktops.
  for (double sign : {-1.0, 1.0}) {
    if (sign < 0 && pose.backWhiskers <= 0) continue;
    const double startX = sign > 0 ? 47 + yaw * 12 : -47 + yaw * 6;
    for (int k = 0; k < 3; ++k) {
      const double a = (k - 1) * (0.22 + 0.1 * pose.whiskerSpread) + 0.04;
      const Pt s(startX, 16 + k * 5);
      const double len = ((k == 1 ? 27 : 23) + 2 * pose.whiskerSpread) * (sign < 0 ? pose.backWhiskers : 1.0);
      const Pt dir = rotated(Pt(sign, 0), sign * a);
      QPainterPath w;
      w.moveTo(s - dir * 5);
      w.quadTo(s + dir * (len * 0.55) + Pt(0, -1.5), s + dir * len + Pt(0, 3));
      line(p, w, 3.3);
      line(p, w, 1.2, kC.cream);
    }
  }
  p.restore();
}

void drawTail(QPainter& p, const Pose& pose, const Spine& body) {
  const Spine t = tailSpine(pose, body);
  const double r0 = pose.tailRadius, r1 = pose.tailTipRadius;
  const Profile r = [r0, r1](double u) { return mix(r0, r1, u); };
  Fur fur = pose.tailFur;
  const QPainterPath path = tube(t, r, r, fur, fur);
  strokeOutline(p, path);
  p.fillPath(path, kC.fur);
  p.save();
  p.setClipPath(path);
  for (double u : {0.28, 0.46, 0.64, 0.82}) p.fillPath(band(t, u, u + 0.075, r0 * 2, r0 * 2), kC.stripe);
  p.fillPath(band(t, 0.95, 1.2, r0 * 2, r0 * 2), kC.stripe);
  p.restore();
}

void drawCat(QPainter& p, const Pose& pose) {
  const Spine body = bodySpine(pose);
  const Profile top = bodyTop(pose), bottom = bodyBottom(pose);

  drawTail(p, pose, body);

  // Far legs sit in shade behind the body.
  for (int k = 0; k < 2; ++k) {
    const Leg& leg = pose.legs[k];
    const LegShape s = legShape(leg);
    strokeOutline(p, s.path);
    p.fillPath(s.path, kC.furFar);
    drawPaw(p, leg, s, kC.creamShade);
  }

  const QPainterPath bodyPath = tube(body, top, bottom, pose.backFur);
  std::array<LegShape, 2> near{legShape(pose.legs[2]), legShape(pose.legs[3])};
  strokeOutline(p, bodyPath);
  for (const auto& s : near) strokeOutline(p, s.path);
  p.fillPath(bodyPath, kC.fur);

  p.save();
  p.setClipPath(bodyPath);
  // Flat cel shading rather than gradients: it reads at small sizes and keeps the
  // palette small.
  const Profile shadeTop = [&](double u) { return -bottom(u) * 0.42; };
  const Profile shadeBottom = [&](double u) { return bottom(u) + 12; };
  p.fillPath(tube(body, shadeTop, shadeBottom), kC.furShade);
  const Profile lightTop = [&](double u) { return top(u) + 10; };
  const Profile lightBottom = [&](double u) { return -top(u) * 0.72; };
  p.fillPath(tube(body, lightTop, lightBottom), kC.furLight);
  for (double u : {0.2, 0.36, 0.52, 0.68}) {
    p.fillPath(band(body, u - 0.035, u + 0.035, top(u) + 14, -top(u) * 0.1, 0.85), kC.stripe);
  }
  const Pt chestAt = body.at(0.98) - upNormal(body.tangentAt(0.98)) * (bottom(0.98) * 0.35);
  p.fillPath(ellipse(chestAt + Pt(10, 0), 20, bottom(0.98) * 0.9), kC.cream);
  p.restore();

  for (std::size_t k = 0; k < near.size(); ++k) {
    p.fillPath(near[k].path, kC.fur);
    // Where a near leg lies over the body a thin line keeps it readable as a leg.
    // Fore legs show only below the shoulder, so the line stays off the cream chest.
    p.save();
    QPainterPath clip = bodyPath;
    if (k == 1) {
      QPainterPath below;
      below.addRect(QRectF(-400, pose.legs[3].anchor.y() + 4, 800, 400));
      clip = clip.intersected(below);
    }
    p.setClipPath(clip);
    line(p, near[k].path, 2.6);
    p.restore();
    drawPaw(p, pose.legs[k + 2], near[k], kC.cream);
  }

  drawHead(p, pose);

  if (pose.sweat > 0) {
    for (int k = 0; k < 2; ++k) {
      const double ph = wrap01(pose.sweatPhase + k * 0.5);
      const Pt at = pose.head + Pt(-60 - 34 * ph - 6 * k, -44 - 14 * k + 18 * ph * ph);
      const double r = 5.5 * (1 - 0.35 * ph);
      QPainterPath drop =
          closedSpline({{at + Pt(r * 1.9, -r * 0.9), true}, {at + Pt(0, r)}, {at + Pt(-r, 0)}, {at + Pt(0, -r)}});
      strokeOutline(p, drop, 2.2);
      p.fillPath(drop, kC.sweat);
    }
  }
}

constexpr double kGround = 0;

// Where a stance paw meets the ground: the outline's bottom edge lands one pixel
// below the last row, so that row is solid.
double pawCentreY(double pawRy) { return kGround + 1 - kLine - pawRy; }

// A paw's path relative to its leg's middle: on the ground it moves back at a
// steady pace (the body travels forward), in the air it swings forward and up.
Pt footCycle(double phase, double duty, double half, double lift) {
  const double p = wrap01(phase);
  if (p < duty) return {half - 2 * half * (p / duty), 0};
  const double u = (p - duty) / (1 - duty);
  const double x = -half + 2 * half * (u - std::sin(kTau * u) / kTau);
  return {x, -lift * std::pow(std::sin(kPi * u), 0.8)};
}

Leg foreLeg() {
  Leg l;
  l.upper = 31;
  l.lower = 30;
  l.rTop = 11;
  l.rJoint = 8.5;
  l.rLow = 7.5;
  l.jointForward = true;
  return l;
}
Leg hindLeg() {
  Leg l;
  l.upper = 32;
  l.lower = 30;
  l.rTop = 16;
  l.rJoint = 8.5;
  l.rLow = 7.5;
  l.jointForward = false;
  return l;
}

Pt legAnchor(const Pose& pose, double u, double down) {
  const Spine s = bodySpine(pose);
  const Profile bottom = bodyBottom(pose);
  return s.at(u) - upNormal(s.tangentAt(u)) * (bottom(u) * down);
}

std::vector<double> tailChain(double base, double curl, double curlPower, int segments,
                              const std::function<double(int, double)>& wobble) {
  std::vector<double> a;
  for (int k = 0; k < segments; ++k) {
    const double f = static_cast<double>(k) / (segments - 1);
    a.push_back(base + curl * std::pow(f, curlPower) + wobble(k, f));
  }
  return a;
}

Pose walkPose(int i, int n) {
  const double phase = static_cast<double>(i) / n;
  const double a = kTau * phase;
  Pose pose;
  const double bob = 2.2 * std::cos(2 * a);  // lowest as the paws meet the ground
  const double y = -86 + bob;
  pose.hip = {-42, y + 1};
  pose.shoulder = {40, y - 2};
  pose.arch = 5;

  const double frontX = 50, hindX = -40;
  const double half = 20;
  const double pawY = pawCentreY(8);
  auto place = [&](Leg leg, double u, double down, double centreX, double ph, double lift, double farShift) {
    leg.anchor = legAnchor(pose, u, down) + Pt(farShift, 0);
    const Pt c = footCycle(ph, 0.5, half, lift);
    leg.foot = {centreX + farShift + c.x(), pawY + c.y()};
    return leg;
  };
  pose.legs[0] = place(hindLeg(), 0.14, 0.25, hindX, phase, 12, -8);
  pose.legs[1] = place(foreLeg(), 0.84, 0.3, frontX, phase + 0.5, 14, -8);
  pose.legs[2] = place(hindLeg(), 0.14, 0.25, hindX, phase + 0.5, 12, 0);
  pose.legs[3] = place(foreLeg(), 0.84, 0.3, frontX, phase, 14, 0);

  pose.tailAngles =
      tailChain(kPi * 1.12, kPi * 0.62, 1.6, 12, [&](int k, double f) { return 0.3 * f * std::sin(a - k * 0.45); });

  pose.head = pose.shoulder + Pt(36, -52 + 1.4 * std::cos(2 * a - 0.8));
  pose.headTilt = 2.5 * std::sin(a);
  pose.yaw = 0.45;
  pose.look = {2, 1};
  return pose;
}

// A paw's place in the gallop, relative to the body. It lands at `land` (stride phase)
// on `landAt` and stays planted for `duty` of the stride while the ground slides back
// under it by `sweep`; then it is carried through `keys` (stride phase, position) to
// its next landing, leaving and meeting the ground at the ground's own speed.
struct PawKey {
  double s;
  Pt at;
};
Pt gallopPaw(double s, double land, double duty, Pt landAt, double sweep, const std::vector<PawKey>& keys) {
  const double t = wrap01(s - land);
  if (t <= duty) return {landAt.x() - sweep * t / duty, landAt.y()};
  std::vector<double> ts{duty};
  std::vector<Pt> ps{{landAt.x() - sweep, landAt.y()}};
  for (const PawKey& k : keys) {
    ts.push_back(wrap01(k.s - land));
    ps.push_back(k.at);
  }
  ts.push_back(1);
  ps.push_back(landAt);
  const Pt ground(-sweep / duty, 0);
  auto slope = [&](std::size_t k) -> Pt {
    if (k == 0 || k + 1 == ps.size()) return ground;
    return (ps[k + 1] - ps[k - 1]) / (ts[k + 1] - ts[k - 1]);
  };
  std::size_t k = 0;
  while (k + 2 < ts.size() && t > ts[k + 1]) ++k;
  const double dt = ts[k + 1] - ts[k];
  const double u = std::clamp((t - ts[k]) / dt, 0.0, 1.0);
  const double u2 = u * u, u3 = u2 * u;
  return ps[k] * (2 * u3 - 3 * u2 + 1) + slope(k) * (dt * (u3 - 2 * u2 + u)) + ps[k + 1] * (3 * u2 - 2 * u3) +
         slope(k + 1) * (dt * (u3 - u2));
}

Pose runPose(int i, int n) {
  const double loop = static_cast<double>(i) / n;
  const double s = wrap01(2 * loop);  // two strides per loop keep the gallop quick
  const double a = kTau * s;
  Pose pose;
  // A gallop: the body stretches out as the fore paws reach and land (frames 1-2 of
  // each stride), then bunches up with a round back while the hind paws land where
  // the fore paws were (frames 4-6), and pushes off into the next stretch.
  const double ext = 0.5 + 0.5 * std::cos(kTau * (s - 0.06));
  const double halfLen = mix(41, 63, ext);
  const double pitch = 5 * std::cos(kTau * (s - 0.2));  // fore end low on the fore paws, hind end on the hind
  const double y = -77 + 2 * std::cos(kTau * (s - 0.45));
  pose.hip = {-halfLen, y - pitch};
  pose.shoulder = {halfLen, y + pitch};
  pose.arch = mix(23, -3, ext);
  pose.top = 26;
  pose.rump = 32;
  pose.belly = 21;
  pose.chest = 30;

  const double pawY = pawCentreY(8);
  // One stride (8 frames at 0.05 s) covers 171 px of ground: 214 pt/s.
  const double sweep = 72, duty = 0.42;
  const double reach = std::max(0.0, std::cos(kTau * (s - 0.88)));  // the shoulder blade swings with the reach
  auto fore = [&](double lag, double shift) {
    Leg leg = foreLeg();
    leg.anchor = legAnchor(pose, 0.82, 0.3) + Pt(shift + 9 * reach, 0);
    leg.foot = gallopPaw(s - lag, -0.02, duty, {92, pawY}, sweep,
                         {{0.5, {8, -32}}, {0.625, {28, -46}}, {0.75, {66, -48}}, {0.875, {150, -44}}}) +
               Pt(shift, 0);
    return leg;
  };
  auto hind = [&](double lag, double shift) {
    Leg leg = hindLeg();
    leg.anchor = legAnchor(pose, 0.14, 0.25) + Pt(shift, 0);
    leg.foot = gallopPaw(s - lag, 0.48, duty, {6, pawY}, sweep,
                         {{0.0, {-88, -24}}, {0.125, {-82, -44}}, {0.25, {-54, -52}}, {0.375, {-16, -32}}}) +
               Pt(shift, 0);
    return leg;
  };
  pose.legs[0] = hind(0.06, -7);
  pose.legs[1] = fore(0.06, -7);
  pose.legs[2] = hind(0, 0);
  pose.legs[3] = fore(0, 0);

  pose.tailRadius = 14;
  pose.tailTipRadius = 12.5;
  pose.tailSegment = 9;
  pose.tailFur.amplitude = 6;
  pose.tailFur.spacing = 12;
  pose.tailFur.lean = -0.8;  // streams towards the tip
  pose.tailFur.seed = loop * kTau;
  pose.tailFur.mask = [](double u) { return smoothstep(u * 4); };
  pose.tailAngles = tailChain(kPi * 1.08 + 0.12 * (1 - ext), kPi * 0.14, 1.3, 11,
                              [&](int k, double f) { return 0.14 * f * std::sin(a - k * 0.5); });

  pose.head = pose.shoulder + Pt(38 + 3 * ext, -36 + 2.5 * std::sin(a - 1.4));
  pose.headTilt = -9 + 3 * std::sin(a - 1.2);
  pose.yaw = 0.4;
  pose.earFlat = 0.6;
  pose.earBack = 0.45;
  pose.earTurnNear = -1.3 + 0.07 * std::sin(a);
  pose.earTurnFar = -1.05 + 0.05 * std::sin(a);
  pose.earWidthFar = 0.55;
  pose.earSharp = 1;
  pose.earLength = 1.1;
  pose.eyes = Eyes::scared;
  pose.eyeScale = 1.12;
  pose.look = {2.5, 0};
  pose.mouth = Mouth::open;
  pose.mouthOpen = 0.35 + 0.1 * std::sin(a);
  pose.brows = 1;
  pose.whiskerSpread = 1;
  pose.backWhiskers = 0;  // they would tangle with the fore legs
  pose.cheekFur = 3;
  pose.sweat = 1;
  pose.sweatPhase = loop * 2;
  return pose;
}

Pose cornerPose(int i, int n) {
  const double loop = static_cast<double>(i) / n;
  const double a = kTau * loop;
  const double hiss = 0.5 + 0.5 * std::cos(a);
  // Trembling: the body jumps 7 px side to side on alternate frames and shivers up and
  // down, over a slower wobble so it never looks mechanical; the paws stay planted.
  const double side = i % 2 == 0 ? -1 : 1;
  const double shake = 3.5 * side + 0.6 * std::sin(3 * a);
  const double shiver = 1.5 * std::sin(4 * a + 0.8);
  Pose pose;
  const double y = -80 + 1.2 * std::sin(a) + shiver;
  pose.hip = {-46 + shake, y};
  pose.shoulder = {40 + shake, y + 16};  // chest down: crouched in the corner
  pose.arch = 100 + 5 * hiss;
  pose.top = 27;
  pose.rump = 29;
  pose.belly = 19;
  pose.chest = 27;
  pose.backFur.amplitude = 6 + 2 * hiss;
  pose.backFur.spacing = 11;
  pose.backFur.lean = 0.3;
  pose.backFur.seed = a * 2;
  pose.backFur.jitter = 0.35;
  pose.backFur.mask = [](double u) { return bump(u, 0.45, 0.32); };

  const double pawY = pawCentreY(8);
  auto place = [&](Leg leg, double u, double down, double footX) {
    leg.anchor = legAnchor(pose, u, down);
    leg.foot = {footX, pawY};
    return leg;
  };
  pose.legs[0] = place(hindLeg(), 0.1, 0.25, -32);
  // Fore legs splayed wide, braced to spring away.
  pose.legs[1] = place(foreLeg(), 0.88, 0.3, 20);
  pose.legs[2] = place(hindLeg(), 0.1, 0.25, -48);
  pose.legs[3] = place(foreLeg(), 0.9, 0.3, 84);

  pose.tailRadius = 17;
  pose.tailTipRadius = 14;
  pose.tailSegment = 9;
  pose.tailFur.amplitude = 7 + 1.5 * hiss;
  pose.tailFur.spacing = 12;
  pose.tailFur.lean = 0.5;
  pose.tailFur.seed = a * 2;
  pose.tailFur.jitter = 0.35;
  pose.tailFur.mask = [](double u) { return smoothstep(u * 4); };
  pose.tailAngles = tailChain(kPi * 1.3, kPi * 0.32, 1.4, 12, [&](int k, double f) {
    return 0.05 * f * std::sin(4 * a - k * 0.6) + 0.03 * side * f;
  });

  pose.head = pose.shoulder + Pt(40, -16 + 1.5 * hiss);  // raised, so the splayed fore legs show
  pose.headTilt = -3 + 1.2 * side;
  pose.yaw = 0.1;
  // Pointed ears flattened out sideways, as the walk's ears laid down.
  pose.earFlat = 0.4;
  pose.earSharp = 1;
  pose.earWidthNear = 0.85;
  pose.earWidthFar = 0.85;
  pose.earLength = 1.2;
  pose.earTurnNear = -1.18 - 0.05 * hiss;
  pose.earTurnFar = 1.18 + 0.05 * hiss;
  pose.eyes = Eyes::scared;
  pose.eyeScale = 1.15;
  pose.mouth = Mouth::open;
  pose.mouthOpen = 0.55 + 0.45 * hiss;
  pose.brows = 1;
  pose.whiskerSpread = 1.2;
  pose.cheekFur = 4;
  return pose;
}

// The middle of the torso (the body without head, legs and tail), in model x: each
// clip is cropped around its average so the body sits at the same place, the frame
// centre, in every clip.
double torsoCentre(const Pose& pose) {
  const QRectF r = tube(bodySpine(pose), bodyTop(pose), bodyBottom(pose), pose.backFur).boundingRect();
  return r.center().x();
}

constexpr int kHeight = 240;
constexpr int kMargin = 6;
constexpr int kCanvas = 800;

QImage renderPose(const Pose& pose) {
  QImage img(kCanvas, kHeight, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(kCanvas / 2.0, kHeight - kGround);
  drawCat(p, pose);
  return img;
}

// Median cut over premultiplied RGBA, weighted by pixel count: the frames hold a few
// flat colours and their antialiased blends, which 255 entries cover closely.
QImage toIndexed(const QImage& src) {
  std::map<QRgb, std::uint32_t> hist;
  for (int y = 0; y < src.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(src.constScanLine(y));
    for (int x = 0; x < src.width(); ++x)
      if (qAlpha(row[x]) > 0) ++hist[row[x]];
  }
  struct Entry {
    std::array<double, 4> c;
    double w;
  };
  std::vector<Entry> entries;
  for (const auto& [rgb, count] : hist)
    entries.push_back(
        {{double(qRed(rgb)), double(qGreen(rgb)), double(qBlue(rgb)), double(qAlpha(rgb))}, double(count)});

  struct Box {
    std::size_t begin, end;
  };
  auto stats = [&](const Box& b, int& channel, double& error) {
    std::array<double, 4> sum{}, sq{};
    double w = 0;
    for (std::size_t i = b.begin; i < b.end; ++i) {
      for (int c = 0; c < 4; ++c) {
        sum[c] += entries[i].c[c] * entries[i].w;
        sq[c] += entries[i].c[c] * entries[i].c[c] * entries[i].w;
      }
      w += entries[i].w;
    }
    error = 0;
    double best = -1;
    channel = 0;
    for (int c = 0; c < 4; ++c) {
      const double var = sq[c] - sum[c] * sum[c] / w;
      error += var;
      if (var > best && b.end - b.begin > 1) {
        best = var;
        channel = c;
      }
    }
  };
  std::vector<Box> boxes{{0, entries.size()}};
  while (boxes.size() < 255) {
    std::size_t pick = boxes.size();
    double worst = 0.5;
    int channel = 0;
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      if (boxes[b].end - boxes[b].begin < 2) continue;
      int ch;
      double err;
      stats(boxes[b], ch, err);
      if (err > worst) {
        worst = err;
        pick = b;
        channel = ch;
      }
    }
    if (pick == boxes.size()) break;
    Box box = boxes[pick];
    std::sort(entries.begin() + box.begin, entries.begin() + box.end,
              [channel](const Entry& l, const Entry& r) { return l.c[channel] < r.c[channel]; });
    double total = 0;
    for (std::size_t i = box.begin; i < box.end; ++i) total += entries[i].w;
    double acc = 0;
    std::size_t cut = box.begin + 1;
    for (std::size_t i = box.begin; i < box.end - 1; ++i) {
      acc += entries[i].w;
      cut = i + 1;
      if (acc >= total / 2) break;
    }
    boxes[pick] = {box.begin, cut};
    boxes.push_back({cut, box.end});
  }

  QList<QRgb> table{qRgba(0, 0, 0, 0)};
  std::vector<std::array<double, 4>> premul{{0, 0, 0, 0}};
  for (const Box& b : boxes) {
    std::array<double, 4> m{};
    double w = 0;
    for (std::size_t i = b.begin; i < b.end; ++i) {
      for (int c = 0; c < 4; ++c) m[c] += entries[i].c[c] * entries[i].w;
      w += entries[i].w;
    }
    for (auto& v : m) v /= w;
    premul.push_back(m);
    const double alpha = m[3];
    auto un = [alpha](double v) { return std::clamp(static_cast<int>(std::lround(v * 255 / alpha)), 0, 255); };
    table.push_back(qRgba(un(m[0]), un(m[1]), un(m[2]), std::clamp(static_cast<int>(std::lround(alpha)), 0, 255)));
  }

  std::map<QRgb, int> lookup;
  auto nearest = [&](QRgb rgb) {
    const auto found = lookup.find(rgb);
    if (found != lookup.end()) return found->second;
    const std::array<double, 4> v{double(qRed(rgb)), double(qGreen(rgb)), double(qBlue(rgb)), double(qAlpha(rgb))};
    int best = 0;
    double bestD = 1e300;
    for (std::size_t k = 1; k < premul.size(); ++k) {
      double d = 0;
      for (int c = 0; c < 4; ++c) d += (v[c] - premul[k][c]) * (v[c] - premul[k][c]) * (c == 3 ? 2 : 1);
      if (d < bestD) {
        bestD = d;
        best = static_cast<int>(k);
      }
    }
    lookup[rgb] = best;
    return best;
  };

  QImage out(src.size(), QImage::Format_Indexed8);
  out.setColorTable(table);
  for (int y = 0; y < src.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(src.constScanLine(y));
    uchar* dst = out.scanLine(y);
    for (int x = 0; x < src.width(); ++x) dst[x] = static_cast<uchar>(qAlpha(row[x]) == 0 ? 0 : nearest(row[x]));
  }
  return out;
}

struct Clip {
  std::string subdir;
  std::string prefix;
  int frames;
  std::function<Pose(int, int)> pose;
};

bool writeClip(const fs::path& resources, const Clip& clip) {
  std::vector<QImage> frames;
  int minX = kCanvas, maxX = -1, minY = kHeight;
  double torso = 0;
  for (int i = 0; i < clip.frames; ++i) {
    const Pose pose = clip.pose(i, clip.frames);
    torso += torsoCentre(pose) / clip.frames;
    QImage img = renderPose(pose);
    for (int y = 0; y < img.height(); ++y) {
      const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
      for (int x = 0; x < img.width(); ++x) {
        if (qAlpha(row[x]) == 0) continue;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
      }
    }
    frames.push_back(std::move(img));
  }
  if (minY < kMargin || minX < 1 || maxX >= kCanvas - 1) {
    std::fprintf(stderr, "%s: the drawing leaves the canvas (top row %d, x %d..%d)\n", clip.prefix.c_str(), minY, minX,
                 maxX);
    return false;
  }
  // Model x = 0 falls on the pixel boundary kCanvas / 2, so a crop of 2 * half pixels
  // from `centre - half` has its middle at model x = centre - kCanvas / 2.
  const int centre = kCanvas / 2 + static_cast<int>(std::lround(torso));
  const int half = std::max(centre - minX, maxX + 1 - centre) + kMargin;
  const fs::path dir = resources / clip.subdir;
  fs::create_directories(dir);
  for (int i = 0; i < clip.frames; ++i) {
    const QImage cropped = frames[i].copy(centre - half, 0, 2 * half, kHeight).convertToFormat(QImage::Format_ARGB32);
    const QImage indexed = toIndexed(cropped.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    char name[256];
    std::snprintf(name, sizeof name, "%s_%04d.png", clip.prefix.c_str(), i + 1);
    QImageWriter writer(QString::fromStdString((dir / name).string()), "png");
    writer.setQuality(0);  // smallest file: quality maps to the zlib level in reverse
    if (!writer.write(indexed)) {
      std::fprintf(stderr, "cannot write %s: %s\n", name, qPrintable(writer.errorString()));
      return false;
    }
  }
  // The outline's reach (tail, head, paws) differs per pose, so the drawing as a whole
  // is not centred; what the scene keeps still from clip to clip is the torso.
  const double torsoOffset = torso - (centre - kCanvas / 2);
  const double extentOffset = (minX + maxX + 1) / 2.0 - centre;
  std::printf("%-16s %2d frames  %dx%d  (top margin %d px; torso centre %+.1f px, drawing's extent centre %+.1f px)\n",
              clip.prefix.c_str(), clip.frames, 2 * half, kHeight, minY, torsoOffset, extentOffset);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <app resources dir>\n", argv[0]);
    return 2;
  }
  const fs::path resources = fs::path(argv[1]) / "Characters" / "cat" / "sprites";
  const std::vector<Clip> clips{
      {"idle_walk", "cat_idle_walk", 4, walkPose},
      {"scared_run", "cat_scared_run", 16, runPose},
      {"corner_loop", "cat_corner_loop", 16, cornerPose},
  };
  bool ok = true;
  for (const Clip& clip : clips) ok = writeClip(resources, clip) && ok;
  return ok ? 0 : 1;
}
