#include "plots/figure.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "base/base64.hpp"
#include "base/numfmt.hpp"
#include "geo/geometry.hpp"
#include "plots/furniture.hpp"
#include "plots/label_space.hpp"
#include "plots/number_text.hpp"
#include "plots/plan_layout.hpp"
#include "plots/plots.hpp"

namespace vekt::plots {
namespace {

// A record's value under the id key, as far as equality with an id goes: geometry and boundary
// values are present but equal no id.
using KeyValue = std::variant<std::monostate, std::int64_t, double, Decimal, std::string>;

// Decimal text without sign noise, leading or trailing zeros: equal numbers give equal texts.
std::string canonical_decimal(std::string_view s) {
  auto d = decimal_parts(s);
  if (!d) return std::string("?").append(s);  // not a plain decimal: equal to nothing numeric
  while (!d->frac_digits.empty() && d->frac_digits.back() == '0') d->frac_digits.pop_back();
  const bool neg = d->negative && !(d->int_digits == "0" && d->frac_digits.empty());
  std::string out = neg ? "-" : "";
  out += d->int_digits;
  if (!d->frac_digits.empty()) out.append(".").append(d->frac_digits);
  return out;
}

// The exact decimal expansion of a finite double (every double has a finite one).
std::string exact_decimal(double d) {
  char buf[1200];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 1100);
  return canonical_decimal(std::string(buf, r.ptr));
}

// Numbers compare by their mathematical value (7 == 7.0, a decimal equal to its float), texts by
// their characters; a text never equals a number, NaN equals nothing.
bool id_equals(const KeyValue& rec, const ParcelNumber& sel) {
  if (std::holds_alternative<std::monostate>(rec)) return false;
  if (const auto* s = std::get_if<std::string>(&rec)) {
    const auto* t = std::get_if<std::string>(&sel);
    return t != nullptr && *s == *t;
  }
  if (std::holds_alternative<std::string>(sel)) return false;
  auto as_decimal = [](const auto& v) -> std::optional<std::string> {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::int64_t>) {
      return fmt::format("{}", v);
    } else if constexpr (std::is_same_v<T, double>) {
      if (!std::isfinite(v)) return std::nullopt;
      return exact_decimal(v);
    } else if constexpr (std::is_same_v<T, Decimal>) {
      return canonical_decimal(v.digits);
    } else {
      return std::nullopt;
    }
  };
  // Two doubles (infinities included) compare directly; everything else by exact decimal value.
  if (const auto* a = std::get_if<double>(&rec))
    if (const auto* b = std::get_if<double>(&sel)) return *a == *b;
  const auto a = std::visit(as_decimal, rec);
  const auto b = std::visit(as_decimal, sel);
  return a && b && *a == *b;
}

KeyValue key_value(const PlotRecord& r, std::string_view key, std::size_t index) {
  auto missing = [&]() -> KeyError {
    return KeyError(std::string(key), fmt::format("plot record {} has no key '{}'", index, key));
  };
  auto opt = [&](const auto& field) -> KeyValue {
    if (!field) throw missing();
    using T = std::decay_t<decltype(*field)>;
    if constexpr (std::is_same_v<T, Number>) {
      return std::visit([](const auto& n) -> KeyValue { return n; }, *field);
    } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>) {
      return *field;
    } else {
      return std::monostate{};
    }
  };
  if (key == "id") return opt(r.id);
  if (key == "name") return opt(r.name);
  if (key == "area") return opt(r.area);
  if (key == "file_no") return opt(r.file_no);
  if (key == "geometry") return opt(r.geometry);
  if (key == "boundary") return opt(r.boundary);
  if (key == "surveyed_by") return opt(r.surveyed_by);
  if (key == "address") return opt(r.address);
  if (key == "plan_layout_no") return opt(r.plan_layout_no);
  throw missing();
}

bool all_finite(geo::GeometryRef g) {
  switch (g.type()) {
    case geo::GeomType::Polygon: {
      if (!all_finite(g.exterior_ring())) return false;
      for (int i = 0, n = g.num_interior_rings(); i < n; ++i)
        if (!all_finite(g.interior_ring(i))) return false;
      return true;
    }
    case geo::GeomType::MultiPoint:
    case geo::GeomType::MultiLineString:
    case geo::GeomType::MultiPolygon:
    case geo::GeomType::GeometryCollection:
      for (int i = 0, n = g.num_geometries(); i < n; ++i)
        if (!all_finite(g.geometry_n(i))) return false;
      return true;
    default:
      for (const XY& p : g.coords())
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
      return true;
  }
}

// A record's geometry in drawing coordinates. `what` names the record in messages.
geo::Geometry record_geometry(const std::optional<GeoJson>& geometry, const std::string& what) {
  if (!geometry) throw KeyError("geometry", fmt::format("{} has no key 'geometry'", what));
  geo::Geometry g = project_geometry(geo::Geometry::from_geojson(geometry->text));
  if (!g.is_empty() && !all_finite(g))
    throw base::ValueError(fmt::format("{} has coordinates that are not finite numbers", what));
  return g;
}

// One polygon: the face between its outer ring and its holes, every ring outlined alike.
void fill_polygon(canvas::Axes& ax, geo::GeometryRef poly, const canvas::PatchStyle& style) {
  const int nh = poly.num_interior_rings();
  if (nh == 0) {
    ax.fill(poly.exterior_ring().coords(), style);
    return;
  }
  std::vector<std::vector<XY>> holes;
  for (int h = 0; h < nh; ++h) {
    const auto c = poly.interior_ring(h).coords();
    holes.emplace_back(c.begin(), c.end());
  }
  ax.fill(poly.exterior_ring().coords(), holes, style);
}

// Parcels are filled polygon by polygon: the polygon, or each part of a multi-polygon.
void fill_parcel(canvas::Axes& ax, geo::GeometryRef g, const canvas::PatchStyle& style, const std::string& what) {
  if (g.type() == geo::GeomType::Polygon) {
    fill_polygon(ax, g, style);
  } else if (g.type() == geo::GeomType::MultiPolygon) {
    for (int i = 0, n = g.num_geometries(); i < n; ++i) fill_polygon(ax, g.geometry_n(i), style);
  } else {
    throw ShapeError(fmt::format("{} is a {}, not a polygon", what, g.type_name()));
  }
}

// The number of characters (code points) of UTF-8 text.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// The figure's styles. Sizes that follow the plan scale (the fonts) are set where drawn.
const canvas::PatchStyle NEIGHBOUR_STYLE{.facecolor = canvas::Color::parse("#e0e0e0"),
                                         .edgecolor = canvas::Color::parse("#666666"),
                                         .linewidth = 0.5,
                                         .zorder = 3};
const canvas::PatchStyle TARGET_STYLE{.facecolor = canvas::Color{1, 0.85, 0.85, 1},
                                      .edgecolor = canvas::Color::parse("red"),
                                      .linewidth = 2.5,
                                      .zorder = 5};
const canvas::MarkerStyle BEACON_MARKER{.color = canvas::Color::black(), .markersize = 3, .zorder = 6};
const canvas::TextStyle BEACON_NAME_STYLE{.fontweight = canvas::Weight::Bold,
                                          .ha = canvas::HAlign::Center,
                                          .va = canvas::VAlign::Center,
                                          .rotation_mode = canvas::RotationMode::Anchor,
                                          .zorder = 7};
const canvas::TextStyle LEG_STYLE{
    .ha = canvas::HAlign::Center, .rotation_mode = canvas::RotationMode::Anchor, .zorder = 7};
const canvas::TextStyle PARCEL_NAME_STYLE{
    .fontweight = canvas::Weight::Bold, .ha = canvas::HAlign::Center, .va = canvas::VAlign::Bottom, .zorder = 8};
const canvas::TextStyle PARCEL_AREA_STYLE{
    .fontweight = canvas::Weight::Normal, .ha = canvas::HAlign::Center, .va = canvas::VAlign::Top, .zorder = 8};

// The target: the first record whose id equals the one asked for.
const PlotRecord& find_target(const std::vector<PlotRecord>& parcel_data, const ParcelNumber& selected,
                              std::string_view columnname) {
  for (std::size_t i = 0; i < parcel_data.size(); ++i)
    if (id_equals(key_value(parcel_data[i], columnname, i), selected)) return parcel_data[i];
  throw ParcelNotFound(std::string(columnname), selected);
}

struct Neighbour {
  std::size_t index;
  geo::Geometry geom;
};

// Every other record is a neighbour; records that repeat the target's id are neither.
std::vector<Neighbour> neighbour_geometries(const std::vector<PlotRecord>& parcel_data, const ParcelNumber& selected,
                                            std::string_view columnname) {
  std::vector<Neighbour> out;
  for (std::size_t i = 0; i < parcel_data.size(); ++i) {
    if (id_equals(key_value(parcel_data[i], columnname, i), selected)) continue;
    out.push_back({i, record_geometry(parcel_data[i].geometry, fmt::format("plot record {}", i))});
  }
  return out;
}

std::vector<geo::Geometry> road_geometries(const std::optional<std::vector<RoadRecord>>& road_data) {
  std::vector<geo::Geometry> out;
  if (road_data) {
    for (std::size_t i = 0; i < road_data->size(); ++i)
      out.push_back(record_geometry((*road_data)[i].geometry, fmt::format("road record {}", i)));
  }
  return out;
}

// Roads (polygons by their outlines), cut to the road clip area.
void draw_roads(canvas::Axes& ax, const std::vector<geo::Geometry>& roads, const ClipAreas& clips) {
  for (const auto& r_geom : roads) {
    const auto t = r_geom.type();
    std::optional<geo::Geometry> boundary;
    geo::GeometryRef geom_to_clip = r_geom;
    if (t == geo::GeomType::Polygon || t == geo::GeomType::MultiPolygon) {
      boundary = r_geom.boundary();
      geom_to_clip = *boundary;
    }
    const geo::Geometry clipped = geom_to_clip.intersection(clips.road_clipping);
    if (clipped.is_empty()) continue;
    plot_road_element(ax, clipped);
  }
}

// The neighbours that reach into the clip area, then the target over them.
void draw_parcels(canvas::Axes& ax, const std::vector<Neighbour>& neighbours, geo::GeometryRef target,
                  const std::string& target_what, const ClipAreas& clips) {
  for (const auto& [i, n_geom] : neighbours) {
    if (!n_geom.intersects(clips.clipping)) continue;
    fill_parcel(ax, n_geom, NEIGHBOUR_STYLE, fmt::format("the geometry of plot record {}", i));
  }
  fill_parcel(ax, target, TARGET_STYLE, target_what);
}

// Each beacon's point, read once, when first needed (as itself or as a neighbour in the ring).
class BeaconPoints {
 public:
  BeaconPoints(const std::vector<BeaconRecord>& beacons, const std::string& id_text)
      : beacons_(beacons), id_text_(id_text), points_(beacons.size()) {}

  XY operator[](std::size_t i) {
    if (!points_[i]) {
      const std::string what = fmt::format("beacon record {} of parcel {}", i, id_text_);
      const geo::Geometry p = record_geometry(beacons_[i].geometry, what);
      if (p.type() != geo::GeomType::Point || p.is_empty())
        throw ShapeError(fmt::format("the geometry of {} is {}, not a point", what,
                                     p.is_empty() ? "empty" : "a " + p.type_name()));
      points_[i] = XY{p.x(), p.y()};
    }
    return *points_[i];
  }

 private:
  const std::vector<BeaconRecord>& beacons_;
  const std::string& id_text_;
  std::vector<std::optional<XY>> points_;
};

// The parcel's rings in pixels of the figure, holes included.
Rings parcel_rings(const canvas::Figure& fig, geo::GeometryRef g) {
  std::vector<std::vector<XY>> rings;
  auto add = [&](geo::GeometryRef ring) {
    std::vector<XY> r;
    for (const XY& p : ring.coords()) r.push_back(fig.data_to_pixel(p));
    rings.push_back(std::move(r));
  };
  for (int i = 0, n = g.type() == geo::GeomType::MultiPolygon ? g.num_geometries() : 1; i < n; ++i) {
    const geo::GeometryRef poly = g.type() == geo::GeomType::MultiPolygon ? g.geometry_n(i) : g;
    if (poly.type() != geo::GeomType::Polygon || poly.is_empty()) continue;
    add(poly.exterior_ring());
    for (int h = 0, nh = poly.num_interior_rings(); h < nh; ++h) add(poly.interior_ring(h));
  }
  return Rings(std::move(rings));
}

// The points of the outline's mitred corners, as the canvas strokes them: at a sharp corner the
// outside of the line runs on past the beacon along the corner's bisector, up to the miter
// limit (the line's width in pixels, as ratio of the miter to half the width).
std::vector<std::array<XY, 2>> miter_spikes(const Rings& rings, double line_px) {
  std::vector<std::array<XY, 2>> out;
  for (const auto& ring : rings.rings()) {
    std::size_t n = ring.size();
    if (n > 1 && ring.front().x == ring.back().x && ring.front().y == ring.back().y) --n;
    for (std::size_t i = 0; i < n && n >= 3; ++i) {
      const XY v = ring[i], a = ring[(i + n - 1) % n], b = ring[(i + 1) % n];
      const double la = std::hypot(a.x - v.x, a.y - v.y), lb = std::hypot(b.x - v.x, b.y - v.y);
      if (la == 0 || lb == 0) continue;
      const XY u{(a.x - v.x) / la, (a.y - v.y) / la}, w{(b.x - v.x) / lb, (b.y - v.y) / lb};
      const XY sum{u.x + w.x, u.y + w.y};
      const double len = std::hypot(sum.x, sum.y);
      const double half_sin = std::sqrt(std::max(0.0, (1 - (u.x * w.x + u.y * w.y)) / 2));  // sin(angle / 2)
      if (len < 1e-9 || half_sin * line_px < 1) continue;  // straight on, or beyond the limit: bevelled
      const double reach = line_px / 2 / half_sin;
      out.push_back({v, XY{v.x - sum.x / len * reach, v.y - sum.y / len * reach}});
    }
  }
  return out;
}

// The figure's texts, each placed by its measured box against the boxes already taken (one
// list: the scale bar and north arrow first, then the legs' labels, the beacon names, their
// leaders and the parcel's name and area), and kept off the parcel's outline as it is drawn.
// Positions are tried as they have always been first; a text moves only when that place is
// taken, over the outline or off the figure.
class Placer {
 public:
  Placer(const canvas::Figure& fig, std::int64_t scale, Rings outline)
      : fig_(fig),
        space_(fig.width_px(), fig.height_px()),
        outline_(std::move(outline)),
        outline_reach_(TARGET_STYLE.linewidth / 72 * fig.dpi() / 2),
        spikes_(miter_spikes(outline_, TARGET_STYLE.linewidth / 72 * fig.dpi())),
        mm_(fig.dpi() / 25.4),
        k_(static_cast<double>(scale) / 1000) {}

  const canvas::Figure& figure() const { return fig_; }
  Quad box(const canvas::TextItem& t) const { return canvas::text_box(fig_, t); }
  // The box of the text were it anchored at the pixel origin.
  Quad box_at_origin(const canvas::TextItem& t) const { return shifted(box(t), -px(t.at).x, -px(t.at).y); }
  static Quad shifted(Quad q, double dx, double dy) {
    for (XY& p : q) p = {p.x + dx, p.y + dy};
    return q;
  }
  // The width of a line of text, in pixels of the figure, as its text engine sets it.
  double width_of(std::string_view text, const canvas::TextStyle& style) const {
    return fig_.measure(text, style.fontsize, style.fontweight).width;
  }
  XY px(XY data) const { return fig_.data_to_pixel(data); }
  XY data(XY pixel) const { return fig_.pixel_to_data(pixel); }
  double mm() const { return mm_; }  // pixels per millimetre of paper
  double k() const { return k_; }    // metres per millimetre of paper
  LabelSpace& space() { return space_; }
  const LabelSpace& space() const { return space_; }
  const Rings& outline() const { return outline_; }
  // No edge of the parcel's outline, as wide as it is drawn, passes under the box, and its
  // mitred corners' points keep half a millimetre off it.
  bool off_outline(const Quad& q) const {
    if (outline_.near_edge(q, outline_reach_)) return false;
    const Quad g = grown(q, mm_ / 2);
    return std::none_of(spikes_.begin(), spikes_.end(), [&](const auto& s) { return segment_crosses(s[0], s[1], g); });
  }
  // Clear of the outline and of the beacons' markers on its corners (1 mm of paper between).
  bool off_corners(const Quad& q) const {
    return off_outline(q) && !outline_.near_corner(q, BEACON_MARKER.markersize / 72 * fig_.dpi() / 2 + mm_);
  }
  // Whole inside the parcel's face, clear of its outline.
  bool within_parcel(const Quad& q) const { return outline_.contains(grown(q, outline_reach_)) && off_outline(q); }
  // Whole outside the parcel's face, clear of its outline.
  bool beside_parcel(const Quad& q) const { return !outline_.meets(grown(q, outline_reach_)) && off_outline(q); }
  // A leader takes its line's room: later texts and leaders keep off it.
  void occupy_leader(XY from_px, XY to_px) { space_.occupy(segment_band(from_px, to_px, mm_ / 4)); }
  // The pixel point moved inside the figure, `margin_mm` clear of its sides.
  XY clamped(XY p, double margin_mm) const {
    const double m = margin_mm * mm_;
    return {std::clamp(p.x, m, space_.width() - m), std::clamp(p.y, m, space_.height() - m)};
  }

 private:
  const canvas::Figure& fig_;
  LabelSpace space_;
  Rings outline_;
  double outline_reach_;  // half the outline's drawn width, in pixels
  std::vector<std::array<XY, 2>> spikes_;  // the outline's mitred corners, beacon to tip
  double mm_;
  double k_;
};

// The point of the boxes' common bounds nearest to `p`: where a leader from p ends.
XY nearest_edge(std::span<const Quad> qs, XY p) {
  const Bounds b = bounds_of(qs);
  return {std::clamp(p.x, b.x0, b.x1), std::clamp(p.y, b.y0, b.y1)};
}

// Whether a leader from p to q would pass over an occupied box (a text or another leader),
// keeping a pixel clear either side of its line; its end, on the box it leads to, aside.
bool leader_blocked(const LabelSpace& space, XY p, XY q) {
  const double len = std::hypot(q.x - p.x, q.y - p.y);
  if (len <= 2) return space.crosses(p, q);
  const XY u{(q.x - p.x) / len, (q.y - p.y) / len};
  const XY e{q.x - 2 * u.x, q.y - 2 * u.y};
  for (double side : {0.0, -1.0, 1.0})
    if (space.crosses({p.x - side * u.y, p.y + side * u.x}, {e.x - side * u.y, e.y + side * u.x})) return true;
  return false;
}

// Where boxes `rel` (relative to their anchor) are set away from their object, with a leader.
struct Spot {
  XY at;          // anchor, pixels
  XY leader_end;  // where the leader meets the boxes
};

// The first free place for the boxes `rel` around `base`, at most `reach_px` from it: nearest
// first, and at each distance the direction closest to `dir` first; rings widen with the distance
// so that a far search stays short. The leader from `from` to the boxes must cross no text and no
// leader; `accept` may refuse a place (by its boxes and the leader's end).
template <class Accept>
std::optional<Spot> search_around(const LabelSpace& space, XY base, double dir, std::span<const Quad> rel, XY from,
                                  double start_px, double step_px, double reach_px, Accept&& accept) {
  const double reach = std::min(reach_px, std::hypot(space.width(), space.height()));
  std::vector<Quad> qs(rel.size());
  for (double d = start_px; d <= reach; d += std::max(step_px, 0.15 * d)) {
    const double arc = std::max(step_px, 0.15 * d);
    const int n = std::max(8, static_cast<int>(std::ceil(2 * std::numbers::pi * d / arc)));
    for (int j = 0; j <= n / 2; ++j) {
      for (int sign : {1, -1}) {
        if (sign < 0 && (j == 0 || 2 * j == n)) continue;
        const double a = dir + sign * j * 2 * std::numbers::pi / n;
        const XY at{base.x + d * std::cos(a), base.y + d * std::sin(a)};
        for (std::size_t i = 0; i < rel.size(); ++i) qs[i] = Placer::shifted(rel[i], at.x, at.y);
        if (!space.free(qs)) continue;
        const XY end = nearest_edge(qs, from);
        if (leader_blocked(space, from, end) || !accept(std::span<const Quad>(qs), end)) continue;
        return Spot{at, end};
      }
    }
  }
  return std::nullopt;
}

// The three texts of a leg as they stand along it.
std::array<canvas::TextItem, 3> leg_texts(const BeaconRecord& beacon, const LegLayout& leg, int fontsize) {
  canvas::TextStyle style = LEG_STYLE;
  style.fontsize = fontsize - 1;
  style.rotation = leg.line_angle;
  style.fontweight = canvas::Weight::Normal;
  style.va = leg.va_outside;
  canvas::TextStyle dist_style = style;
  dist_style.fontweight = canvas::Weight::Bold;
  dist_style.va = leg.va_inside;
  const Number dist_val = beacon.distance_to_next.value_or(Number{std::int64_t{0}});
  return {canvas::TextItem{leg.deg_at, beacon.bearing_deg_to_next.value_or(""), style},
          canvas::TextItem{leg.min_at, beacon.bearing_min_to_next.value_or(""), style},
          canvas::TextItem{leg.dist_at, fixed2(dist_val) + "m", dist_style}};
}

ScheduleItem schedule_row(const BeaconRecord& beacon, const BeaconRecord& next) {
  return {beacon.beacon_name.value_or("?"), next.beacon_name.value_or("?"),
          beacon.bearing_deg_to_next.value_or("") + " " + beacon.bearing_min_to_next.value_or(""),
          fixed2(beacon.distance_to_next.value_or(Number{std::int64_t{0}}))};
}

// A beacon name as drawn, and the leader that joins it to its beacon when it stands away.
struct NameLabel {
  canvas::TextItem text;
  std::optional<std::array<XY, 2>> leader;
};

// How far a beacon name may stand from its beacon, at the end of a leader: further, the reader
// could no longer tell which beacon it names.
constexpr double kLeaderReachMm = 20;
// Beacons nearer than this to each other along the boundary stand in a crowd: their markers
// (1.06 mm across) all but touch, and a name or leader set away from one of them could as well
// belong to its neighbour. A beacon inside a crowd is named in the schedule only; one at the end
// of a crowd is named on the figure close to it, never with a leader.
constexpr double kCrowdMm = 1.2;

// The corner's bisector as it leaves the parcel: at a corner that turns inwards the direction
// away from the centroid can point into the parcel, and is turned round.
Outward away_from_parcel(const Placer& P, Outward out, XY bp) {
  const auto into_parcel = [&](double sign) {
    return P.outline().contains(XY{bp.x + sign * out.bisector.x * P.mm(), bp.y - sign * out.bisector.y * P.mm()});
  };
  if (into_parcel(1) && !into_parcel(-1)) {
    out.bisector = {-out.bisector.x, -out.bisector.y};
    out.angle_deg = std::atan2(out.bisector.y, out.bisector.x) * (180.0 / std::numbers::pi);
  }
  return out;
}

// Close to the beacon where there is room (the places tried as ever, outwards, then further out
// along the corner's bisector while the outline is under the name); else level, further out,
// with a leader, whole inside the figure and off the outline. None where no place is free, or
// where the beacon stands in a crowd and the places close to it are taken.
std::optional<NameLabel> place_name(Placer& P, const NamePlacer& names, XY b, const Outward& out,
                                    const std::string& name, canvas::TextStyle style, bool crowded) {
  style.rotation = name_rotation(out.angle_deg);
  const std::vector<XY> centres = names.candidates(b, out, char_count(name));
  canvas::TextItem t{centres.front(), name, style};
  if (name.empty()) return NameLabel{t, std::nullopt};
  const auto take = [&](const Quad& q) {
    if (!P.space().free(q) || !P.off_corners(q)) return false;
    P.space().occupy(q);
    return true;
  };
  for (const XY& c : centres) {
    t.at = c;
    if (take(P.box(t))) return NameLabel{t, std::nullopt};
  }
  // A name longer than the places above allow for reaches back over the outline at its corner:
  // out along the bisector, a millimetre at a time, to the first place clear of the outline and
  // of the beacons' markers.
  const Quad rel_along = P.box_at_origin(t);
  for (int step = 1; step <= 2 * NamePlacer::kAttempts; ++step) {
    const XY c{t.at.x + out.bisector.x * P.k() * step, t.at.y + out.bisector.y * P.k() * step};
    const XY cp = P.px(c);
    const Quad q = Placer::shifted(rel_along, cp.x, cp.y);
    if (!P.off_corners(q)) continue;
    if (!take(q)) break;
    t.at = c;
    return NameLabel{t, std::nullopt};
  }
  if (crowded) return std::nullopt;
  canvas::TextItem level = t;
  level.style.rotation = 0;
  const Quad rel[] = {P.box_at_origin(level)};
  const XY bp = P.px(b);
  const XY out_px{out.bisector.x, -out.bisector.y};  // y runs down in pixels
  // The leader leaves its beacon and crosses no line of the parcel on its way.
  const auto leader_clear = [&](XY end) {
    const double len = std::hypot(end.x - bp.x, end.y - bp.y);
    if (len <= P.mm() / 2) return true;
    const XY start{bp.x + (end.x - bp.x) / len * P.mm() / 2, bp.y + (end.y - bp.y) / len * P.mm() / 2};
    return !P.outline().crossed_by(start, end);
  };
  const auto spot = search_around(P.space(), P.clamped(bp, 3), std::atan2(out_px.y, out_px.x), rel, bp, 6 * P.mm(),
                                  1.5 * P.mm(), kLeaderReachMm * P.mm(), [&](std::span<const Quad> qs, XY end) {
                                    return P.off_corners(qs[0]) && leader_clear(end);
                                  });
  if (!spot) return std::nullopt;
  level.at = P.data(spot->at);
  P.space().occupy(Placer::shifted(rel[0], spot->at.x, spot->at.y));
  P.occupy_leader(bp, spot->leader_end);
  return NameLabel{level, std::array<XY, 2>{b, P.data(spot->leader_end)}};
}

// A leader: a thin solid line from a text set away to what it names.
const canvas::LineStyle LEADER_STYLE{
    .color = canvas::Color::black(), .linewidth = 0.4, .dashes = {}, .cap = canvas::CapStyle::Butt, .join = {}, .zorder = 7};

// Beacons in ring order: marker, name, then the leg to the next beacon. The legs' labels take
// their room before the names (they stand where the leg is); a leg too short for them, or whose
// labels would lie over another text, over the parcel's outline or off the figure, becomes a row
// of the schedule. A beacon whose name finds no place, or that stands inside a crowd of beacons,
// is left unnamed on the figure: both its legs become rows of the schedule (their labels, if
// placed, are not drawn), so that its name stands there between the legs it joins.
std::vector<ScheduleItem> draw_beacons(canvas::Axes& ax, Placer& P, const std::vector<BeaconRecord>& beacons,
                                       XY centroid, std::int64_t scale, const std::string& id_text) {
  const int fontsize = label_fontsize(scale);
  BeaconPoints points(beacons, id_text);
  const std::size_t n = beacons.size();
  std::vector<std::optional<std::array<canvas::TextItem, 3>>> legs(n);
  std::vector<bool> listed(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    // The points are read in the order the ring has always been walked: the beacon, the one
    // before it, then the one after.
    (void)points[i];
    (void)points[(i + n - 1) % n];
    const auto leg = leg_layout(points[i], points[(i + 1) % n], centroid, scale);
    if (!leg) continue;
    std::array<canvas::TextItem, 3> texts = leg_texts(beacons[i], *leg, fontsize);
    std::vector<Quad> boxes;
    if (leg->labelled())
      for (const auto& t : texts)
        if (!t.text.empty()) boxes.push_back(P.box(t));
    const bool clear = std::all_of(boxes.begin(), boxes.end(), [&](const Quad& q) { return P.off_outline(q); });
    if (leg->labelled() && P.space().free(boxes) && clear) {
      for (const Quad& q : boxes) P.space().occupy(q);
      legs[i] = std::move(texts);
    } else {
      listed[i] = true;
    }
  }
  NamePlacer names(scale);
  canvas::TextStyle name_style = BEACON_NAME_STYLE;
  name_style.fontsize = fontsize;
  std::vector<std::optional<NameLabel>> labels(n);
  std::vector<bool> unnamed(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const XY b = points[i];
    const XY prev = points[(i + n - 1) % n], next = points[(i + 1) % n];
    const XY bp = P.px(b);
    const Outward out_dir = away_from_parcel(P, outward_direction(prev, b, next, centroid), bp);
    const bool crowd_before = std::hypot(P.px(prev).x - bp.x, P.px(prev).y - bp.y) < kCrowdMm * P.mm();
    const bool crowd_after = std::hypot(P.px(next).x - bp.x, P.px(next).y - bp.y) < kCrowdMm * P.mm();
    if (!(crowd_before && crowd_after))
      labels[i] = place_name(P, names, b, out_dir, beacons[i].beacon_name ? *beacons[i].beacon_name : std::string(),
                             name_style, crowd_before || crowd_after);
    unnamed[i] = !labels[i];
  }
  std::vector<ScheduleItem> schedule;
  for (std::size_t i = 0; i < n; ++i) {
    const bool at_unnamed = unnamed[i] || unnamed[(i + 1) % n];
    // A leg of no length joins a beacon to itself: it tells the reader nothing.
    const bool has_length = legs[i] || leg_layout(points[i], points[(i + 1) % n], centroid, scale);
    if (!listed[i] && !(at_unnamed && has_length)) continue;
    legs[i].reset();
    schedule.push_back(schedule_row(beacons[i], beacons[(i + 1) % n]));
    schedule.back().at_unnamed_beacon = at_unnamed;
  }
  for (std::size_t i = 0; i < n; ++i) {
    ax.marker(points[i], BEACON_MARKER);
    if (labels[i]) {
      if (labels[i]->leader) ax.plot(*labels[i]->leader, LEADER_STYLE);
      ax.text(labels[i]->text.at, labels[i]->text.text, labels[i]->text.style);
    }
    if (legs[i])
      for (const auto& t : *legs[i]) ax.text(t.at, t.text, t.style);
  }
  return schedule;
}

// The lines of a parcel's label, each at most `max_px` wide: the label as it is while it fits,
// else wrapped at blanks (a word wider than a line, between any two characters).
std::vector<std::string> label_lines(const Placer& P, const std::string& text, const canvas::TextStyle& style,
                                     double max_px) {
  const auto fits = [&](std::string_view s) { return P.width_of(s, style) <= max_px; };
  if (fits(text)) return {text};
  std::vector<std::string> lines;
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = std::min(text.find(' ', i), text.size());
    const std::string word = text.substr(i, end - i);
    i = end + 1;
    if (word.empty()) continue;
    if (fits(line.empty() ? word : line + " " + word)) {
      line = line.empty() ? word : line + " " + word;
      continue;
    }
    if (!line.empty()) lines.push_back(std::exchange(line, {}));
    for (std::size_t c = 0; c < word.size();) {
      std::size_t n = 1;  // one UTF-8 character
      while (c + n < word.size() && (static_cast<unsigned char>(word[c + n]) & 0xC0) == 0x80) ++n;
      if (!line.empty() && !fits(line + word.substr(c, n))) lines.push_back(std::exchange(line, {}));
      line += word.substr(c, n);
      c += n;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}


// The parcel's name (over lines where long) above the anchor and its area below, turned by
// `angle` degrees about the anchor.
std::vector<canvas::TextItem> label_block(XY anchor, const std::vector<std::string>& lines,
                                          canvas::TextStyle name_style, const std::optional<std::string>& area,
                                          canvas::TextStyle area_style, double angle, double k) {
  const double rad = angle * (std::numbers::pi / 180.0);
  const auto along = [&](double dy) { return XY{anchor.x - dy * std::sin(rad), anchor.y + dy * std::cos(rad)}; };
  if (angle != 0) {
    for (auto* st : {&name_style, &area_style}) {
      st->rotation = angle;
      st->rotation_mode = canvas::RotationMode::Anchor;
    }
  }
  std::vector<canvas::TextItem> out;
  const double line_step = name_style.fontsize * 1.2 / 72 * 25.4 * k;
  for (std::size_t i = 0; i < lines.size(); ++i)
    out.push_back({along(k * 1.0 + line_step * static_cast<double>(lines.size() - 1 - i)), lines[i], name_style});
  if (area) out.push_back({along(-k * 1.0), *area, area_style});
  return out;
}

// The direction of the parcel's long axis in degrees (-90 to 90): the principal axis of its
// outer ring's corners.
double long_axis_deg(geo::GeometryRef g) {
  const geo::GeometryRef part = g.type() == geo::GeomType::MultiPolygon ? g.geometry_n(0) : g;
  const auto pts = part.exterior_ring().coords();
  if (pts.size() < 2) return 0;
  double mx = 0, my = 0;
  for (const XY& p : pts) mx += p.x, my += p.y;
  mx /= static_cast<double>(pts.size()), my /= static_cast<double>(pts.size());
  double sxx = 0, syy = 0, sxy = 0;
  for (const XY& p : pts) sxx += (p.x - mx) * (p.x - mx), syy += (p.y - my) * (p.y - my), sxy += (p.x - mx) * (p.y - my);
  double a = 0.5 * std::atan2(2 * sxy, sxx - syy) * (180.0 / std::numbers::pi);
  if (a > 90) a -= 180;
  if (a <= -90) a += 180;
  return a;
}

struct ParcelLabelText {
  std::optional<std::string> name;  // none once no place on the figure is free for it
  std::optional<std::string> area;
  canvas::TextStyle name_style;
  canvas::TextStyle area_style;
};

// A name over more lines than this reads as a block of text, not as a parcel's name: it is set
// smaller instead.
constexpr std::size_t kMaxNameLines = 5;

// The label's lines at a size, the name wrapped to `max_px`.
std::vector<std::string> name_lines(const Placer& P, const ParcelLabelText& L, const canvas::TextStyle& style,
                                    double max_px) {
  return L.name ? label_lines(P, *L.name, style, max_px) : std::vector<std::string>{};
}

// The label as one block of boxes relative to its anchor.
std::vector<Quad> block_boxes(const Placer& P, const std::vector<canvas::TextItem>& block, XY anchor) {
  std::vector<Quad> out;
  const XY a = P.px(anchor);
  for (const auto& t : block) out.push_back(Placer::shifted(P.box(t), -a.x, -a.y));
  return out;
}

// A parcel label as placed: its texts and, when it stands beside the parcel, its leader.
struct PlacedLabel {
  std::vector<canvas::TextItem> block;
  std::optional<std::array<XY, 2>> leader;
};

// A parcel label keeps this much paper between it and the texts around it, so that its name does
// not run up against the distances of the parcel's sides.
constexpr double kLabelGapMm = 0.5;

// The boxes grown by that gap.
std::vector<Quad> spaced(const Placer& P, std::vector<Quad> qs) {
  for (Quad& q : qs) q = grown(q, kLabelGapMm * P.mm());
  return qs;
}

// The label tried at its size as set, then smaller down to 5 points, the name wrapped to
// `width_px` at each (a size at which it takes more than kMaxNameLines lines is passed over):
// the first placement `place(lines, name_style, area_style)` finds.
template <class Place>
std::optional<PlacedLabel> at_each_size(const Placer& P, const ParcelLabelText& L, double width_px, Place&& place) {
  for (double size = L.name_style.fontsize; size >= 5; size -= 1) {
    canvas::TextStyle ns = L.name_style, as = L.area_style;
    ns.fontsize = size;
    as.fontsize = std::min(as.fontsize, size);
    const std::vector<std::string> lines = name_lines(P, L, ns, width_px);
    if (lines.size() > kMaxNameLines) continue;
    if (auto placed = place(lines, ns, as)) return placed;
  }
  return std::nullopt;
}

// Inside the parcel, clear of its outline: at the roomiest free places of its face, the size as
// set first, then smaller down to 5 points, level first, then along the parcel's long axis; the
// name on the lines it has always been given first, then wrapped to the parcel's room and
// narrower.
std::optional<PlacedLabel> label_inside(const Placer& P, const ParcelLabelText& L, XY centroid, double axis_deg,
                                        double room_px) {
  const Rings& rings = P.outline();
  const double W = P.space().width(), H = P.space().height();
  std::vector<XY> spots = rings.roomiest(1.5 * P.mm(), 0, 0, W, H);
  if (spots.size() > 600) spots.resize(600);
  if (rings.contains(P.px(centroid))) spots.insert(spots.begin(), P.px(centroid));
  std::vector<double> angles{0};
  if (std::fabs(axis_deg) > 1) angles.push_back(axis_deg);
  std::vector<double> widths{W - 2 * P.mm()};
  if (L.name)
    for (double f : {1.0, 0.7, 0.5, 0.35})
      if (f * room_px < widths.back() && f * room_px >= 10 * P.mm()) widths.push_back(f * room_px);
  for (double width : widths) {
    auto placed = at_each_size(P, L, width, [&](const auto& lines, const auto& ns, const auto& as) {
      std::optional<PlacedLabel> out;
      for (double angle : angles) {
        const auto block = label_block(centroid, lines, ns, L.area, as, angle, P.k());
        const std::vector<Quad> rel = block_boxes(P, block, centroid);
        std::vector<Quad> qs(rel.size());
        for (const XY& s : spots) {
          for (std::size_t i = 0; i < rel.size(); ++i) qs[i] = Placer::shifted(rel[i], s.x, s.y);
          if (!P.space().free(spaced(P, qs))) continue;
          if (!std::all_of(qs.begin(), qs.end(), [&](const Quad& q) { return P.within_parcel(q); })) continue;
          out = PlacedLabel{label_block(P.data(s), lines, ns, L.area, as, angle, P.k()), std::nullopt};
          return out;
        }
      }
      return out;
    });
    if (placed) return placed;
  }
  return std::nullopt;
}

// Beside the parcel, off it and its outline, with a leader from `anchor` (pixels, inside the
// parcel where it has a face on the figure): the size as set, then smaller down to 5 points.
std::optional<PlacedLabel> label_beside(const Placer& P, const ParcelLabelText& L, XY anchor, double room_px) {
  const double width = std::min(P.space().width() - 2 * P.mm(), std::max(room_px, 40 * P.mm()));
  const XY a = P.data(anchor);
  return at_each_size(P, L, width, [&](const auto& lines, const auto& ns, const auto& as) {
    std::optional<PlacedLabel> out;
    const std::vector<Quad> rel = spaced(P, block_boxes(P, label_block(a, lines, ns, L.area, as, 0, P.k()), a));
    const auto spot = search_around(P.space(), anchor, -std::numbers::pi / 2, rel, anchor, 2 * P.mm(), 1.5 * P.mm(),
                                    std::numeric_limits<double>::infinity(), [&](std::span<const Quad> qs, XY) {
                                      return std::all_of(qs.begin(), qs.end(),
                                                         [&](const Quad& q) { return P.beside_parcel(q); });
                                    });
    if (spot)
      out = PlacedLabel{label_block(P.data(spot->at), lines, ns, L.area, as, 0, P.k()),
                        std::array<XY, 2>{a, P.data(spot->leader_end)}};
    return out;
  });
}

// What a level line of the parcel's name leaves free of the parcel's sides: the distances of
// its legs stand inside them, about 3.5 mm deep each, and a millimetre of paper on either hand.
constexpr double kLegLabelRoomMm = 9;

// The width of the parcel's face along the level line through `p` (pixels), where p is inside it.
double level_room(const Rings& rings, XY p) {
  const auto [x0, x1] = rings.level_run(p);
  return x1 - x0;
}

// The parcel's name above its centroid and its area, when known, below, where that place is in
// the parcel, clear of its outline and free; else inside it where there is room; else beside it,
// with a leader. Where no place on the figure is free for the name, the area stands alone (the
// name is printed in full in the document's title and particulars); where none is free for the
// area either, the figure carries neither.
void draw_parcel_label(canvas::Axes& ax, Placer& P, const PlotRecord& target, geo::GeometryRef target_geom,
                       XY centroid, std::int64_t scale, const std::string& id_text) {
  const double k = static_cast<double>(scale) / 1000;  // 1 mm of paper in metres
  const int fontsize = label_fontsize(scale);
  if (!target.name) throw KeyError("name", fmt::format("the record of parcel {} has no key 'name'", id_text));
  ParcelLabelText L{*target.name, std::nullopt, PARCEL_NAME_STYLE, PARCEL_AREA_STYLE};
  L.name_style.fontsize = fontsize + 2;
  L.area_style.fontsize = fontsize - 2;
  // An area recorded as NULL is unknown: no label rather than an invented "0 m²".
  if (!target.area_is_null) L.area = number_text(target.area.value_or(Number{std::int64_t{0}})) + " m\u00b2";
  // Centred at the parcel and kept inside the figure's sides (1 mm clear): a long name goes on
  // over lines upwards. Where that does not fit the parcel, the name is wrapped to the parcel's
  // width at its centroid, less the room its legs' distances take, and narrower.
  const Rings& rings = P.outline();
  const XY c = P.px(centroid);
  const auto [x0, x1] = ax.get_xlim();
  const double figure_room_px = std::max(2 * std::min(centroid.x - x0, x1 - centroid.x) / k - 2, 20.0) * P.mm();
  const double room_px =
      rings.contains(c) ? std::max(level_room(rings, c) - kLegLabelRoomMm * P.mm(), 15 * P.mm()) : figure_room_px;
  const std::vector<std::string> lines = name_lines(P, L, L.name_style, figure_room_px);
  std::optional<PlacedLabel> placed;
  {
    std::vector<canvas::TextItem> block = label_block(centroid, lines, L.name_style, L.area, L.area_style, 0, k);
    std::vector<Quad> qs = block_boxes(P, block, centroid);
    for (Quad& q : qs) q = Placer::shifted(q, c.x, c.y);
    if (lines.size() <= kMaxNameLines && rings.contains(c) && P.space().free(spaced(P, qs)) &&
        std::all_of(qs.begin(), qs.end(), [&](const Quad& q) { return P.within_parcel(q); }))
      placed = PlacedLabel{std::move(block), std::nullopt};
  }
  // The fine search of the parcel's roomiest point is only wanted when the centroid lies outside it.
  const auto anchor = [&] {
    if (rings.contains(c)) return c;
    const std::vector<XY> room = rings.roomiest(0.5 * P.mm(), 0, 0, P.space().width(), P.space().height());
    return room.empty() ? P.clamped(c, 3) : room.front();
  };
  const double axis = long_axis_deg(target_geom);
  for (int pass = 0; pass < 2 && !placed; ++pass) {
    if (pass == 1) {
      if (!L.name || !L.area) break;
      L.name.reset();
    }
    placed = label_inside(P, L, centroid, axis, room_px);
    if (!placed) placed = label_beside(P, L, anchor(), room_px);
  }
  if (!placed) return;
  for (const Quad& q : block_boxes(P, placed->block, {0, 0})) {
    const XY o = P.px({0, 0});
    P.space().occupy(Placer::shifted(q, o.x, o.y));
  }
  if (placed->leader) {
    P.occupy_leader(P.px((*placed->leader)[0]), P.px((*placed->leader)[1]));
    ax.plot(*placed->leader, LEADER_STYLE);
  }
  for (const auto& t : placed->block) ax.text(t.at, t.text, t.style);
}

// The figure's frame with room for the north arrow and the scale bar: the survey frame where
// they stand clear of the parcel (at their own corners or the nearest clear ones), else, unless
// the caller chose the frame, the frame at the next plan scale that leaves them room, a few
// scales on at most; failing that, the survey frame with both where they always stand. Sets the
// axes' limits to the frame; the parcel's rings come with it, in pixels of that frame.
struct FramedFigure {
  SurveyFrame frame;
  Furniture furniture;
  Rings rings;
};
FramedFigure frame_with_furniture(canvas::Figure& fig, const SurveyFrame& survey,
                                                       geo::GeometryRef target_geom, bool may_widen, double width_mm,
                                                       double height_mm) {
  // Each scale tried costs a layout of the furniture, not a drawing; no plan is drawn at more
  // than twice the scale its survey asks for.
  constexpr int kScalesTried = 16;
  // The parcel's outline and its beacons' markers lie under nothing of the furniture.
  const double pad = std::max(TARGET_STYLE.linewidth / 2, BEACON_MARKER.markersize / 2) / 72 * fig.dpi();
  SurveyFrame frame = survey;
  for (int tried = 0;; ++tried) {
    fig.axes().set_xlim(frame.xlim.first, frame.xlim.second);
    fig.axes().set_ylim(frame.ylim.first, frame.ylim.second);
    Rings rings = parcel_rings(fig, target_geom);
    const auto clear = [&](const Quad& q) {
      const Bounds b = bounds_of(std::span<const Quad>(&q, 1));
      return !rings.meets(box_quad(b.x0 - pad, b.y0 - pad, b.x1 + pad, b.y1 + pad));
    };
    if (auto furniture = lay_out_furniture(fig, frame.scale, clear)) return {frame, std::move(*furniture), std::move(rings)};
    const std::int64_t next = next_plan_scale(frame.scale);
    if (!may_widen || tried == kScalesTried || next / 2 > survey.scale) break;
    frame = at_scale(frame, next, width_mm, height_mm);
  }
  fig.axes().set_xlim(survey.xlim.first, survey.xlim.second);
  fig.axes().set_ylim(survey.ylim.first, survey.ylim.second);
  return {survey, home_furniture(fig, survey.scale), parcel_rings(fig, target_geom)};
}

}  // namespace

std::string to_text(const ParcelNumber& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return fmt::format("{}", *i);
  if (const auto* d = std::get_if<double>(&v)) return base::py_float_str(*d);
  return std::get<std::string>(v);
}

ParcelNotFound::ParcelNotFound(std::string columnname, ParcelNumber selected)
    : base::ValueError(fmt::format("Parcel with {}={} not found.", columnname, to_text(selected))),
      columnname_(std::move(columnname)),
      selected_(std::move(selected)) {}

ComposedPlot compose_plot(const std::vector<PlotRecord>& parcel_data, const ParcelNumber& selected_parcel_number,
                          const std::optional<std::vector<RoadRecord>>& road_data, std::string_view columnname,
                          const std::optional<BoundingBox>& bounding_box, double max_width_mm,
                          double max_height_mm) {
  init();
  const std::string id_text = fmt::format("{}={}", columnname, to_text(selected_parcel_number));
  logger()->info("Generating plot for {}", id_text);

  const PlotRecord& target = find_target(parcel_data, selected_parcel_number, columnname);
  const std::string target_what = "the geometry of parcel " + id_text;
  geo::Geometry target_geom = record_geometry(target.geometry, target_what);
  if (target_geom.is_empty()) throw ShapeError(target_what + " is empty");
  const std::vector<Neighbour> neighbours = neighbour_geometries(parcel_data, selected_parcel_number, columnname);
  const std::vector<geo::Geometry> roads = road_geometries(road_data);

  // Survey extent, scale and frame: the axes fill the figure, so 1 mm of paper is scale/1000 m.
  ComposedPlot out{canvas::Figure(max_width_mm, max_height_mm, 300), 0, {}};
  auto [frame, furniture, rings] = frame_with_furniture(
      out.figure, survey_frame(target_geom, bounding_box, max_width_mm, max_height_mm), target_geom,
      !bounding_box.has_value(), max_width_mm, max_height_mm);
  out.scale = frame.scale;
  canvas::Axes& ax = out.figure.axes();
  const ClipAreas clips = clip_areas(frame, bounding_box.has_value(), target_geom);

  draw_roads(ax, roads, clips);
  draw_parcels(ax, neighbours, target_geom, target_what, clips);
  static const std::vector<BeaconRecord> kNoBeacons;
  const geo::Geometry centroid_pt = target_geom.centroid();
  const XY centroid{centroid_pt.x(), centroid_pt.y()};
  Placer placer(out.figure, frame.scale, std::move(rings));
  for (const Quad& q : furniture.room) placer.space().occupy(q);
  out.schedule =
      draw_beacons(ax, placer, target.boundary ? *target.boundary : kNoBeacons, centroid, frame.scale, id_text);
  draw_parcel_label(ax, placer, target, target_geom, centroid, frame.scale, id_text);
  draw_furniture(ax, furniture);
  return out;
}

FigureResult generate_plot(const std::vector<PlotRecord>& parcel_data, const ParcelNumber& selected_parcel_number,
                           const std::optional<std::vector<RoadRecord>>& road_data, std::string_view columnname,
                           const std::optional<BoundingBox>& bounding_box, double max_width_mm,
                           double max_height_mm) {
  const ComposedPlot plot = compose_plot(parcel_data, selected_parcel_number, road_data, columnname, bounding_box,
                                         max_width_mm, max_height_mm);
  FigureResult r;
  r.image = base::base64_encode(plot.figure.to_png());
  r.size = {max_width_mm, max_height_mm};
  r.scale = plot.scale;
  r.schedule = plot.schedule;
  return r;
}

}  // namespace vekt::plots
