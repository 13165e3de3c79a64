// A generated family of parcels through the real figure, read as a land officer reads a plan:
// ordinary plots of four to seven sides, wedges at junctions, roundabout-side parcels whose front
// is an arc surveyed every 0.4 m, curved sides of 20 chords, parcels that fill the figure, and
// names of 1 to 120 characters with and without blanks. For every case: no two drawn texts meet,
// no text meets the parcel's outline or a leader it does not own, every text lies whole on the
// figure, every beacon is named on the figure or in the schedule, every leg is dimensioned on the
// figure or listed in the schedule. The texts are judged by the extents the canvas gives for what
// the figure drew, not by anything the figure's placement computed. A failing case's figure is
// written to test-output/plots/family/ for a person to look at (every case's, with
// VEKT_FAMILY_PICTURES=1 in the environment).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/numfmt.hpp"
#include "base/xy.hpp"
#include "canvas/figure.hpp"
#include "plots/figure.hpp"
#include "plots/number_text.hpp"
#include "plots/plots.hpp"

namespace vekt::plots {
namespace {

namespace fs = std::filesystem;
using base::XY;
using canvas::Quad;
using canvas::TextItem;

constexpr double kPi = std::numbers::pi;
const fs::path kOut = fs::path(VEKT_BINARY_DIR) / "test-output/plots/family";

// One generated parcel: its ring (metres, counter-clockwise), its name and its beacons' names.
struct Case {
  std::string what;
  std::vector<XY> ring;
  std::string name;
  std::vector<std::string> beacon_names;
  bool area_null = false;
};

// Draws from one fixed seed, so that every run makes the same family.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}
  double real(double a, double b) { return a + (b - a) * static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
  int whole(int a, int b) { return a + static_cast<int>(rng_() % static_cast<std::uint64_t>(b - a + 1)); }
  bool chance(double p) { return real(0, 1) < p; }

  // A parcel name of exactly `len` characters: registry words between blanks, or one run without.
  std::string parcel_name(int len) {
    static const char* const kWords[] = {"KAWO", "LAYOUT", "EXTENSION", "SCHEME", "PHASE", "III", "BLOCK", "14",
                                         "PLOT", "6", "GARKI", "DISTRICT", "ADÉBÍSÍ", "ESTATE", "RESETTLEMENT",
                                         "LKN/1204", "AREA", "C", "NORTH", "OF", "RD"};
    std::string s;
    if (chance(0.6)) {
      while (char_count(s) < static_cast<std::size_t>(len)) {
        if (!s.empty()) s += ' ';
        s += kWords[whole(0, static_cast<int>(std::size(kWords)) - 1)];
      }
    } else {
      static const std::string kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/-";
      while (s.size() < static_cast<std::size_t>(len)) s += kChars[static_cast<std::size_t>(whole(0, 37))];
    }
    while (char_count(s) > static_cast<std::size_t>(len)) {
      do s.pop_back();
      while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80);
      if (!s.empty() && (static_cast<unsigned char>(s.back()) & 0x80)) s.pop_back();
    }
    while (!s.empty() && s.back() == ' ') s.back() = 'X';
    return s;
  }

  // Beacon names as registries write them: mostly "PB12", some survey codes, a few long ones.
  std::vector<std::string> beacon_names(std::size_t n) {
    const int style = whole(0, 9);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      if (style < 7) out.push_back(fmt::format("PB{}", i + 1));
      else if (style < 9) out.push_back(fmt::format("SC/OG {}", 4000 + 7 * i));
      else out.push_back(fmt::format("BEACON {} OF THE OLD SURVEY", i + 1));
    }
    return out;
  }

 private:
  static std::size_t char_count(const std::string& s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  }
  std::mt19937_64 rng_;
};

const XY kOrigin{860000, 1000000};

XY polar(XY c, double r, double a) { return {c.x + r * std::cos(a), c.y + r * std::sin(a)}; }

// Four to seven corners about a centre, spaced round it with some play, sides about 10 to 80 m.
std::vector<XY> ordinary_ring(Draw& d, int n, double radius) {
  std::vector<XY> ring;
  const double a0 = d.real(0, 2 * kPi), step = 2 * kPi / n;
  for (int i = 0; i < n; ++i)
    ring.push_back(polar(kOrigin, radius * d.real(0.8, 1.2), a0 + i * step + d.real(-0.25, 0.25) * step));
  return ring;
}

// A wedge of `deg` degrees at its sharp corner, `len` metres long, as a triangle or cut square.
std::vector<XY> wedge_ring(Draw& d, double deg, double len) {
  const double dir = d.real(0, 2 * kPi), half = deg / 2 * kPi / 180;
  std::vector<XY> ring{kOrigin, polar(kOrigin, len, dir - half)};
  if (d.chance(0.5)) ring.push_back(polar(kOrigin, len * 1.04, dir));
  ring.push_back(polar(kOrigin, len * d.real(0.8, 1.0), dir + half));
  return ring;
}

// A parcel on the outside of a roundabout: its front an arc of 90 degrees of radius `r`, surveyed
// every `spacing` metres, its back `depth` metres further out.
std::vector<XY> arc_ring(Draw& d, double r, double spacing, double depth) {
  const double a0 = d.real(0, 2 * kPi), sweep = kPi / 2;
  const int chords = std::max(2, static_cast<int>(std::round(r * sweep / spacing)));
  std::vector<XY> ring;
  for (int i = chords; i >= 0; --i) ring.push_back(polar(kOrigin, r, a0 + sweep * i / chords));
  // The back in two straight legs, so that it stays clear of the arc however deep the parcel.
  ring.push_back(polar(kOrigin, r + depth, a0));
  ring.push_back(polar(kOrigin, r + depth, a0 + sweep / 2));
  ring.push_back(polar(kOrigin, r + depth, a0 + sweep));
  return ring;
}

// A w × h plot whose front bulges out in an arc of `chords` chords, turned by `turn` radians.
std::vector<XY> curved_side_ring(double w, double h, int chords, double bulge, double turn) {
  std::vector<XY> local{{0, 0}};
  for (int i = 0; i <= chords; ++i) {
    const double t = static_cast<double>(i) / chords;
    local.push_back({w * t, -bulge * std::sin(kPi * t)});
  }
  local.back() = {w, 0};
  local.push_back({w, h});
  local.push_back({0, h});
  local.erase(local.begin());
  std::vector<XY> ring;
  for (const XY& p : local)
    ring.push_back({kOrigin.x + p.x * std::cos(turn) - p.y * std::sin(turn),
                    kOrigin.y + p.x * std::sin(turn) + p.y * std::cos(turn)});
  return ring;
}

std::vector<XY> rectangle_ring(double w, double h, double turn) { return curved_side_ring(w, h, 1, 0, turn); }

std::vector<Case> family() {
  Draw d(34);
  std::vector<Case> out;
  const auto add = [&](std::string what, std::vector<XY> ring, int name_len) {
    Case c{std::move(what), std::move(ring), d.parcel_name(name_len), {}, d.chance(0.1)};
    c.beacon_names = d.beacon_names(c.ring.size());
    c.what += fmt::format(", {} beacons, name of {} characters", c.ring.size(), name_len);
    out.push_back(std::move(c));
  };
  const auto name_len = [&] { return d.chance(0.5) ? d.whole(1, 20) : d.whole(21, 120); };
  for (int i = 0; i < 90; ++i) {
    const int n = d.whole(4, 7);
    add(fmt::format("ordinary {}-gon", n), ordinary_ring(d, n, d.real(8, n > 4 ? 50 : 40)), name_len());
  }
  for (int i = 0; i < 30; ++i) {
    const double w = d.real(18, 24), h = d.real(28, 34);
    add(fmt::format("{:.0f} x {:.0f} m plot", w, h), rectangle_ring(w, h, d.real(0, kPi)), d.whole(40, 120));
  }
  for (int i = 0; i < 40; ++i) {
    const double deg = i < 25 ? d.real(10, 15) : d.real(15, 40);
    add(fmt::format("wedge of {:.1f} degrees", deg), wedge_ring(d, deg, d.real(30, 80)), name_len());
  }
  for (int i = 0; i < 45; ++i) {
    const double spacing = i < 30 ? 0.4 : d.real(0.8, 3);
    const double r = d.real(12, 75);
    add(fmt::format("roundabout arc of radius {:.0f} m, beacons every {:.1f} m", r, spacing),
        arc_ring(d, r, spacing, d.real(20, 40)), name_len());
  }
  for (int i = 0; i < 20; ++i) {
    const double w = d.real(25, 60);
    add("a curved front of 20 chords", curved_side_ring(w, d.real(20, 50), 20, w * d.real(0.1, 0.3), d.real(0, 2 * kPi)),
        name_len());
  }
  for (int i = 0; i < 30; ++i) {
    const int n = d.whole(4, 7);
    const double r = i % 3 == 0 ? d.real(3000, 6000) : d.real(150, 1500);
    add(fmt::format("filling the figure, {}-gon of radius {:.0f} m", n, r), ordinary_ring(d, n, r), name_len());
  }
  return out;
}

std::string polygon_json(const std::vector<XY>& ring) {
  std::string s = R"({"type": "Polygon", "coordinates": [[)";
  for (std::size_t i = 0; i <= ring.size(); ++i) {
    const XY p = ring[i % ring.size()];
    s += fmt::format("{}[{:.3f}, {:.3f}]", i ? ", " : "", p.x, p.y);
  }
  return s + "]]}";
}

// The records a registry would hold for the case: bearings and distances from the geometry.
PlotRecord record_of(const Case& c) {
  PlotRecord p;
  p.id = 1;
  p.name = c.name;
  if (c.area_null) p.area_is_null = true;
  else p.area = Number{Decimal{"1234.56"}};
  p.geometry = GeoJson{polygon_json(c.ring)};
  p.boundary.emplace();
  for (std::size_t i = 0; i < c.ring.size(); ++i) {
    const XY a = c.ring[i], b = c.ring[(i + 1) % c.ring.size()];
    const double az = std::fmod(std::atan2(b.x - a.x, b.y - a.y) * 180 / kPi + 360, 360);
    int deg = static_cast<int>(az), min = static_cast<int>(std::lround((az - deg) * 60));
    if (min == 60) deg = (deg + 1) % 360, min = 0;
    BeaconRecord r;
    r.beacon_name = c.beacon_names[i];
    r.geometry = GeoJson{fmt::format(R"({{"type": "Point", "coordinates": [{:.3f}, {:.3f}]}})", a.x, a.y)};
    r.distance_to_next = Number{Decimal{base::fixed(std::hypot(b.x - a.x, b.y - a.y), 2)}};
    r.bearing_deg_to_next = fmt::format("{:02d}°", deg);
    r.bearing_min_to_next = fmt::format("{:02d}'", min);
    p.boundary->push_back(std::move(r));
  }
  return p;
}

// Plane geometry in pixels, independent of the figure's own.
double cross(XY o, XY a, XY b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

double point_segment(XY p, XY a, XY b) {
  const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
  const double t = len2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0) : 0;
  return std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy);
}

bool segments_cross(XY a, XY b, XY c, XY d) {
  const double d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
  return ((d1 > 0) != (d2 > 0)) && ((d3 > 0) != (d4 > 0)) && d1 != 0 && d2 != 0 && d3 != 0 && d4 != 0;
}

bool in_quad(XY p, const Quad& q) {
  int sign = 0;
  for (int i = 0; i < 4; ++i) {
    const double c = cross(q[i], q[(i + 1) % 4], p);
    if (c == 0) continue;
    if (sign == 0) sign = c > 0 ? 1 : -1;
    else if ((c > 0 ? 1 : -1) != sign) return false;
  }
  return true;
}

// How far the segment keeps from the quadrilateral (0 where it enters it).
double segment_quad(XY a, XY b, const Quad& q) {
  if (in_quad(a, q) || in_quad(b, q)) return 0;
  double best = 1e300;
  for (int i = 0; i < 4; ++i) {
    const XY c = q[i], e = q[(i + 1) % 4];
    if (segments_cross(a, b, c, e)) return 0;
    best = std::min({best, point_segment(a, c, e), point_segment(b, c, e), point_segment(c, a, b),
                     point_segment(e, a, b)});
  }
  return best;
}

// The area two convex quadrilaterals share (one clipped by the other's edges).
double overlap_area(const Quad& a, const Quad& b) {
  std::vector<XY> poly(a.begin(), a.end());
  const double orient = cross(b[0], b[1], b[2]) > 0 ? 1 : -1;
  for (int i = 0; i < 4 && !poly.empty(); ++i) {
    const XY c = b[i], e = b[(i + 1) % 4];
    std::vector<XY> next;
    for (std::size_t j = 0; j < poly.size(); ++j) {
      const XY p = poly[j], q = poly[(j + 1) % poly.size()];
      const double sp = orient * cross(c, e, p), sq = orient * cross(c, e, q);
      if (sp >= 0) next.push_back(p);
      if ((sp >= 0) != (sq >= 0)) {
        const double t = sp / (sp - sq);
        next.push_back({p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)});
      }
    }
    poly = std::move(next);
  }
  double area = 0;
  for (std::size_t j = 0; j < poly.size(); ++j) area += cross({0, 0}, poly[j], poly[(j + 1) % poly.size()]);
  return std::fabs(area) / 2;
}

struct Bounds {
  double x0, y0, x1, y1;
};
Bounds bounds_of(const Quad& q) {
  Bounds b{q[0].x, q[0].y, q[0].x, q[0].y};
  for (const XY& p : q) b = {std::min(b.x0, p.x), std::min(b.y0, p.y), std::max(b.x1, p.x), std::max(b.y1, p.y)};
  return b;
}

// The parcel's outline is drawn 2.5 points wide (at 300 dpi), its corners mitred up to a miter
// of as many times half the width as the line is pixels wide. A text nearer than half the width,
// less a pixel of play, to the outline's centre line, or over a mitred corner's point, lies over
// the line as printed.
constexpr double kOutlinePx = 2.5 / 72 * 300;
constexpr double kOutlineReachPx = kOutlinePx / 2 - 1;

// The mitred corners' points beyond the beacons, from the beacon to the tip.
std::vector<std::pair<XY, XY>> miter_points(const std::vector<XY>& ring) {
  std::vector<std::pair<XY, XY>> out;
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const XY v = ring[i], a = ring[(i + n - 1) % n], b = ring[(i + 1) % n];
    const double ta = std::atan2(a.y - v.y, a.x - v.x), tb = std::atan2(b.y - v.y, b.x - v.x);
    double angle = std::fabs(ta - tb);
    if (angle > kPi) angle = 2 * kPi - angle;
    const double miter = 1 / std::sin(angle / 2);
    if (angle < 1e-9 || angle > kPi - 1e-9 || miter > kOutlinePx) continue;
    const double away = (ta + tb) / 2 + (std::fabs(ta - tb) > kPi ? 0 : kPi);
    out.emplace_back(v, XY{v.x + kOutlinePx / 2 * miter * std::cos(away), v.y + kOutlinePx / 2 * miter * std::sin(away)});
  }
  return out;
}

// What is wrong with one drawn figure, one line each.
std::vector<std::string> faults_of(const Case& c, const PlotRecord& rec, const ComposedPlot& plot) {
  std::vector<std::string> faults;
  const canvas::Figure& fig = plot.figure;
  std::vector<TextItem> texts;
  std::vector<Quad> boxes;
  for (const auto& t : fig.axes().items_of<TextItem>()) {
    if (t.text.empty()) continue;
    texts.push_back(t);
    boxes.push_back(canvas::text_box(fig, t));
  }
  std::vector<Bounds> bb;
  for (const Quad& q : boxes) bb.push_back(bounds_of(q));
  const double W = fig.width_px(), H = fig.height_px();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (bb[i].x0 < -0.5 || bb[i].y0 < -0.5 || bb[i].x1 > W + 0.5 || bb[i].y1 > H + 0.5)
      faults.push_back(fmt::format("\"{}\" is not whole on the figure", texts[i].text));
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      if (bb[i].x1 < bb[j].x0 || bb[j].x1 < bb[i].x0 || bb[i].y1 < bb[j].y0 || bb[j].y1 < bb[i].y0) continue;
      if (overlap_area(boxes[i], boxes[j]) > 1.0)
        faults.push_back(fmt::format("\"{}\" lies over \"{}\"", texts[i].text, texts[j].text));
    }
  }
  // The outline, as drawn.
  std::vector<XY> ring;
  for (const XY& p : c.ring) ring.push_back(fig.data_to_pixel(p));
  const auto spikes = miter_points(ring);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    bool over = false;
    for (std::size_t k = 0; k < ring.size(); ++k)
      over = over || segment_quad(ring[k], ring[(k + 1) % ring.size()], boxes[i]) < kOutlineReachPx;
    for (const auto& [v, tip] : spikes) over = over || segment_quad(v, tip, boxes[i]) < 0.5;
    if (over) faults.push_back(fmt::format("\"{}\" lies over the parcel's outline", texts[i].text));
  }
  // Leaders: thin solid lines of two points; each belongs to the text its far end touches.
  for (const auto& l : fig.axes().items_of<canvas::LineItem>()) {
    if (l.pts.size() != 2 || l.style.linewidth > 0.5 || !l.style.dashes.empty()) continue;
    const XY a = fig.data_to_pixel(l.pts[0]), b = fig.data_to_pixel(l.pts[1]);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const Quad& q = boxes[i];
      double own = 1e300;
      for (int e = 0; e < 4; ++e) own = std::min(own, point_segment(b, q[e], q[(e + 1) % 4]));
      if (own < 1.5 || in_quad(b, q)) continue;
      if (segment_quad(a, b, q) < 0.5)
        faults.push_back(fmt::format("\"{}\" lies over a leader of another text", texts[i].text));
    }
  }
  // Every beacon named, every leg dimensioned: on the figure or in the schedule.
  std::multiset<std::string> on_figure;
  for (const auto& t : texts) on_figure.insert(t.text);
  const auto take = [&](const std::string& s) {
    const auto it = on_figure.find(s);
    if (it == on_figure.end()) return false;
    on_figure.erase(it);
    return true;
  };
  std::multiset<std::string> in_schedule;
  for (const auto& r : plot.schedule) in_schedule.insert(r.from), in_schedule.insert(r.to);
  const auto& beacons = *rec.boundary;
  for (std::size_t i = 0; i < beacons.size(); ++i)
    if (!take(*beacons[i].beacon_name) && !in_schedule.contains(*beacons[i].beacon_name))
      faults.push_back(fmt::format("beacon {} is named neither on the figure nor in the schedule",
                                   *beacons[i].beacon_name));
  for (std::size_t i = 0; i < beacons.size(); ++i) {
    const auto& b = beacons[i];
    const auto& next = beacons[(i + 1) % beacons.size()];
    const bool listed = std::any_of(plot.schedule.begin(), plot.schedule.end(), [&](const ScheduleItem& r) {
      return r.from == *b.beacon_name && r.to == *next.beacon_name &&
             r.bearing == *b.bearing_deg_to_next + " " + *b.bearing_min_to_next &&
             r.distance == fixed2(*b.distance_to_next);
    });
    if (listed) continue;
    const bool drawn = take(fixed2(*b.distance_to_next) + "m") && take(*b.bearing_deg_to_next) &&
                       take(*b.bearing_min_to_next);
    if (!drawn)
      faults.push_back(fmt::format("leg {} {} is neither dimensioned on the figure nor in the schedule",
                                   *b.beacon_name, *next.beacon_name));
  }
  return faults;
}

class FigureFamily : public ::testing::Test {
 protected:
  void SetUp() override { init(); }
};

TEST_F(FigureFamily, EveryTextReadableEveryBeaconAndLegOnTheDocument) {
  const std::vector<Case> cases = family();
  ASSERT_GE(cases.size(), 250u);
  std::size_t failed = 0;
  const char* pictures = std::getenv("VEKT_FAMILY_PICTURES");
  const bool every_picture = pictures != nullptr && std::string(pictures) == "1";
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const PlotRecord rec = record_of(c);
    const ComposedPlot plot = compose_plot({rec}, std::int64_t{1}, std::nullopt, "id");
    const std::vector<std::string> faults = faults_of(c, rec, plot);
    if (every_picture || !faults.empty()) {
      fs::create_directories(kOut);
      std::ofstream(kOut / fmt::format("case_{:03d}.png", n), std::ios::binary) << plot.figure.to_png();
    }
    if (faults.empty()) continue;
    ++failed;
    std::string lines;
    for (std::size_t i = 0; i < std::min<std::size_t>(faults.size(), 6); ++i) lines += "\n  " + faults[i];
    if (faults.size() > 6) lines += fmt::format("\n  and {} more", faults.size() - 6);
    ADD_FAILURE() << "case " << n << " (" << c.what << ", \"" << c.name << "\"):" << lines;
  }
  EXPECT_EQ(failed, 0u) << "of " << cases.size() << " cases";
}

}  // namespace
}  // namespace vekt::plots
