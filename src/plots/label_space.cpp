/*
 * Geometry for placing labels in figure pixels: convex quadrilaterals tested by separating axes, a
 * coarse grid of occupied boxes, and questions about a polygon's rings. LabelSpace keeps each
 * occupied box once in boxes_ and files its index under every 64-pixel cell its bounds touch. free
 * and crosses then test only the boxes filed under the query's own cells, and a per-box stamp
 * makes sure a box filed in several cells is tested once. Rings answers point, box and segment
 * questions by even-odd crossing counts and caches its overall bounds for roomiest. A box is seen
 * by later free checks only after occupy has been called for it.
 */
#include "plots/label_space.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vekt::plots {
namespace {

// Side of a grid cell in pixels; a large box is filed under many cells.
constexpr double kCellPx = 64;
// Tolerance both for a vanishing axis and for projections that only meet, so boxes that merely
// touch count as apart.
constexpr double kEps = 1e-6;

double dot(XY a, XY b) { return a.x * b.x + a.y * b.y; }

// Needs at least one point, since pts[0] is read unchecked; the axis is not normalised, so the
// interval can only be compared with another on the same axis.
std::pair<double, double> project(std::span<const XY> pts, XY axis) {
  double lo = dot(pts[0], axis), hi = lo;
  for (std::size_t i = 1; i < pts.size(); ++i) {
    const double d = dot(pts[i], axis);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  return {lo, hi};
}

// Separated along `axis`: the projections meet in no more than a point.
bool apart_on(std::span<const XY> a, std::span<const XY> b, XY axis) {
  // A zero axis, from a repeated corner, separates nothing and so may never declare the shapes
  // apart.
  if (std::fabs(axis.x) < kEps && std::fabs(axis.y) < kEps) return false;
  const auto [alo, ahi] = project(a, axis);
  const auto [blo, bhi] = project(b, axis);
  return ahi <= blo + kEps || bhi <= alo + kEps;
}

// Left-hand perpendicular of p→q, unnormalised: p=(0,0), q=(2,0) gives (0,2).
XY normal(XY p, XY q) { return {p.y - q.y, q.x - p.x}; }

// Needs at least one point, like project.
Bounds bounds_of(std::span<const XY> pts) {
  Bounds b{pts[0].x, pts[0].y, pts[0].x, pts[0].y};
  for (const XY& p : pts) {
    b.x0 = std::min(b.x0, p.x), b.y0 = std::min(b.y0, p.y);
    b.x1 = std::max(b.x1, p.x), b.y1 = std::max(b.y1, p.y);
  }
  return b;
}

// Projects p onto a–b and clamps to the ends; a zero-length segment gives the distance to a. For
// example p=(1,1), a=(0,0), b=(2,0) gives t=0.5, nearest point (1,0) and distance 1.
double segment_distance(XY p, XY a, XY b) {
  const XY ab{b.x - a.x, b.y - a.y};
  const double len2 = dot(ab, ab);
  double t = len2 > 0 ? dot({p.x - a.x, p.y - a.y}, ab) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * ab.x), p.y - (a.y + t * ab.y));
}

}  // namespace

// Consecutive corners share an edge, which quads_overlap and grown rely on when they read
// q[0]–q[1] and q[0]–q[3] as the two sides.
Quad box_quad(double x0, double y0, double x1, double y1) { return {XY{x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}}; }

// An empty span returns the sentinel Bounds with x0 > x1, which stands for no extent.
Bounds bounds_of(std::span<const Quad> qs) {
  Bounds b;
  for (const Quad& q : qs) {
    const Bounds c = bounds_of(std::span<const XY>(q));
    b = {std::min(b.x0, c.x0), std::min(b.y0, c.y0), std::max(b.x1, c.x1), std::max(b.y1, c.y1)};
  }
  return b;
}

// The quads meet only when none of the four axes separates them; a shared edge or corner projects
// to intervals that meet within kEps and so counts as apart.
bool quads_overlap(const Quad& a, const Quad& b) {
  // Both are rectangles: two edge directions each are all the axes there are.
  for (const Quad* q : {&a, &b})
    for (int i = 0; i < 2; ++i)
      if (apart_on(a, b, normal((*q)[i], (*q)[i + 1]))) return false;
  return true;
}

// Tries the quad's two edge normals, then the segment's own normal; a zero-length segment gives a
// zero normal, which never separates, so the quad's axes alone decide.
bool segment_crosses(XY p, XY q, const Quad& a) {
  const XY seg[2] = {p, q};
  for (int i = 0; i < 2; ++i)
    if (apart_on(a, seg, normal(a[i], a[i + 1]))) return false;
  return !apart_on(a, seg, normal(p, q));
}

// Grows along the box's own sides u (q[0]→q[1]) and v (q[0]→q[3]), so a rotated box stays rotated;
// q[0] moves by −u−v and q[2] by +u+v, each scaled by `by`.
Quad grown(const Quad& q, double by) {
  const auto unit = [](XY a, XY b) {
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    return len > 0 ? XY{(b.x - a.x) / len, (b.y - a.y) / len} : XY{0, 0};
  };
  XY u = unit(q[0], q[1]), v = unit(q[0], q[3]);
  // A box of no width (an empty text) still has its other side to grow along.
  if (u.x == 0 && u.y == 0) u = {v.y, -v.x};
  // When both sides have zero length both stay zero, so a point box does not grow at all.
  if (v.x == 0 && v.y == 0) v = {-u.y, u.x};
  const auto at = [&](XY p, double su, double sv) {
    return XY{p.x + by * (su * u.x + sv * v.x), p.y + by * (su * u.y + sv * v.y)};
  };
  return {at(q[0], -1, -1), at(q[1], 1, -1), at(q[2], 1, 1), at(q[3], -1, 1)};
}

// Corners run p−n, q−n, q+n, p+n, where n is the left-hand normal scaled to half_width; a
// zero-length segment gets a horizontal n, giving a flat band 2·half_width wide.
Quad segment_band(XY p, XY q, double half_width) {
  const double len = std::hypot(q.x - p.x, q.y - p.y);
  const XY n = len > 0 ? XY{(p.y - q.y) / len * half_width, (q.x - p.x) / len * half_width} : XY{half_width, 0};
  return {XY{p.x - n.x, p.y - n.y}, {q.x - n.x, q.y - n.y}, {q.x + n.x, q.y + n.y}, {p.x + n.x, p.y + n.y}};
}

// At least one column and one row even for a zero size; for example 300×200 px gives ceil(4.69)=5
// columns and ceil(3.13)=4 rows.
LabelSpace::LabelSpace(double width_px, double height_px)
    : w_(width_px),
      h_(height_px),
      cols_(std::max(1, static_cast<int>(std::ceil(width_px / kCellPx)))),
      rows_(std::max(1, static_cast<int>(std::ceil(height_px / kCellPx)))),
      cells_(static_cast<std::size_t>(cols_) * static_cast<std::size_t>(rows_)) {}

// No bounds check; callers clamp cx and cy to the grid first.
std::vector<std::size_t>* LabelSpace::cell(int cx, int cy) {
  return &cells_[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cols_) + static_cast<std::size_t>(cx)];
}

// Query bounds are clamped to the grid, so boxes reaching past the figure are still found in the
// edge cells. Stops at the first box the test accepts.
template <class F>
bool LabelSpace::any_near(double x0, double y0, double x1, double y1, F&& test) const {
  const int cx0 = std::clamp(static_cast<int>(std::floor(x0 / kCellPx)), 0, cols_ - 1);
  const int cx1 = std::clamp(static_cast<int>(std::floor(x1 / kCellPx)), 0, cols_ - 1);
  const int cy0 = std::clamp(static_cast<int>(std::floor(y0 / kCellPx)), 0, rows_ - 1);
  const int cy1 = std::clamp(static_cast<int>(std::floor(y1 / kCellPx)), 0, rows_ - 1);
  // stamp_ starts at 0 and is raised before each query, so the 0 a new box gets in seen_ never
  // matches a live stamp.
  ++stamp_;
  for (int cy = cy0; cy <= cy1; ++cy)
    for (int cx = cx0; cx <= cx1; ++cx)
      for (std::size_t i :
           cells_[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cols_) + static_cast<std::size_t>(cx)]) {
        if (seen_[i] == stamp_) continue;
        seen_[i] = stamp_;
        if (test(boxes_[i])) return true;
      }
  return false;
}

// Tests the corners only; for a convex quad that is enough for the whole of it.
bool LabelSpace::inside(const Quad& q, double margin_px) const {
  for (const XY& p : q)
    if (!(p.x >= margin_px && p.x <= w_ - margin_px && p.y >= margin_px && p.y <= h_ - margin_px)) return false;
  return true;
}

// Boxes outside the figure fail before any grid lookup.
bool LabelSpace::free(const Quad& q) const {
  if (!inside(q)) return false;
  const Bounds b = bounds_of(q);
  return !any_near(b.x0, b.y0, b.x1, b.y1, [&](const Quad& o) { return quads_overlap(q, o); });
}

// An empty span counts as free.
bool LabelSpace::free(std::span<const Quad> qs) const {
  return std::all_of(qs.begin(), qs.end(), [this](const Quad& q) { return free(q); });
}

// The segment's bounding box picks the cells to search.
bool LabelSpace::crosses(XY p, XY q) const {
  return any_near(std::min(p.x, q.x), std::min(p.y, q.y), std::max(p.x, q.x), std::max(p.y, q.y),
                  [&](const Quad& o) { return segment_crosses(p, q, o); });
}

// The box's index in boxes_ is also its index in seen_, so the two vectors must grow together.
void LabelSpace::occupy(const Quad& q) {
  const std::size_t idx = boxes_.size();
  boxes_.push_back(q);
  seen_.push_back(0);
  const Bounds b = bounds_of(q);
  const int cx0 = std::clamp(static_cast<int>(std::floor(b.x0 / kCellPx)), 0, cols_ - 1);
  const int cx1 = std::clamp(static_cast<int>(std::floor(b.x1 / kCellPx)), 0, cols_ - 1);
  const int cy0 = std::clamp(static_cast<int>(std::floor(b.y0 / kCellPx)), 0, rows_ - 1);
  const int cy1 = std::clamp(static_cast<int>(std::floor(b.y1 / kCellPx)), 0, rows_ - 1);
  for (int cy = cy0; cy <= cy1; ++cy)
    for (int cx = cx0; cx <= cx1; ++cx) cell(cx, cy)->push_back(idx);
}

// Overall bounds come from the nonempty rings only; when every ring is empty they stay at 0.
Rings::Rings(std::vector<std::vector<XY>> rings) : rings_(std::move(rings)) {
  bool first = true;
  for (const auto& r : rings_) {
    if (r.empty()) continue;
    const Bounds b = bounds_of(r);
    if (first) {
      minx_ = b.x0, miny_ = b.y0, maxx_ = b.x1, maxy_ = b.y1;
      first = false;
    }
    minx_ = std::min(minx_, b.x0), miny_ = std::min(miny_, b.y0);
    maxx_ = std::max(maxx_, b.x1), maxy_ = std::max(maxy_, b.y1);
  }
}

// Casts a ray towards +x and toggles at each edge it crosses; the half-open test on y counts a
// shared vertex once and skips horizontal edges, so the division never has a zero denominator.
bool Rings::contains(XY p) const {
  // Even-odd over every ring: inside the outer ring and outside each hole.
  bool in = false;
  for (const auto& r : rings_) {
    for (std::size_t i = 0, n = r.size(), j = n - 1; i < n; j = i++) {
      if ((r[i].y > p.y) != (r[j].y > p.y) &&
          p.x < (r[j].x - r[i].x) * (p.y - r[i].y) / (r[j].y - r[i].y) + r[i].x)
        in = !in;
    }
  }
  return in;
}

// Corners inside are not enough for a concave face or a hole under the quad; edge_through catches
// both.
bool Rings::contains(const Quad& q) const {
  for (const XY& p : q)
    if (!contains(p)) return false;
  return !edge_through(q);
}

// edge_through also catches a face that lies wholly inside the quad, when none of the quad's
// corners is inside the face.
bool Rings::meets(const Quad& q) const {
  for (const XY& p : q)
    if (contains(p)) return true;
  return edge_through(q);
}

// Each edge is first rejected cheaply by comparing bounding boxes, then tested exactly.
bool Rings::edge_through(const Quad& q) const {
  const Bounds b = bounds_of(q);
  for (const auto& r : rings_) {
    for (std::size_t i = 0, n = r.size(), j = n - 1; i < n; j = i++) {
      if (std::max(r[i].x, r[j].x) < b.x0 || std::min(r[i].x, r[j].x) > b.x1 || std::max(r[i].y, r[j].y) < b.y0 ||
          std::min(r[i].y, r[j].y) > b.y1)
        continue;
      if (segment_crosses(r[j], r[i], q)) return true;
    }
  }
  return false;
}

// Any edge within margin_px of the original quad cuts the grown one.
bool Rings::near_edge(const Quad& q, double margin_px) const { return edge_through(grown(q, margin_px)); }

// A ring vertex is near when it lies inside or on the grown quad, that is when its side values
// against the four edges never take both signs; the bounds test rejects far vertices first.
bool Rings::near_corner(const Quad& q, double margin_px) const {
  const Quad g = grown(q, margin_px);
  const Bounds b = bounds_of(g);
  const auto side = [](XY o, XY a, XY c) { return (a.x - o.x) * (c.y - o.y) - (a.y - o.y) * (c.x - o.x); };
  for (const auto& r : rings_)
    for (const XY& p : r) {
      if (p.x < b.x0 || p.x > b.x1 || p.y < b.y0 || p.y > b.y1) continue;
      bool pos = false, neg = false;
      for (int i = 0; i < 4; ++i) {
        const double s = side(g[i], g[(i + 1) % 4], p);
        pos |= s > 0, neg |= s < 0;
      }
      if (!(pos && neg)) return true;
    }
  return false;
}

// Strict signs: only proper crossings count, while touching or collinear edges do not.
bool Rings::crossed_by(XY p, XY q) const {
  const auto side = [](XY o, XY a, XY b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); };
  for (const auto& r : rings_)
    for (std::size_t i = 0, n = r.size(), j = n - 1; i < n; j = i++) {
      const double d1 = side(r[j], r[i], p), d2 = side(r[j], r[i], q);
      const double d3 = side(p, q, r[j]), d4 = side(p, q, r[i]);
      if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return true;
    }
  return false;
}

// Nearest crossings of the horizontal line through p on each side, at or left of p.x and right of
// it; ±1e300 when a side has none.
std::pair<double, double> Rings::level_run(XY p) const {
  double lo = -1e300, hi = 1e300;
  for (const auto& r : rings_)
    for (std::size_t i = 0, n = r.size(), j = n - 1; i < n; j = i++) {
      if ((r[i].y > p.y) == (r[j].y > p.y)) continue;
      const double x = (r[j].x - r[i].x) * (p.y - r[i].y) / (r[j].y - r[i].y) + r[i].x;
      if (x <= p.x) lo = std::max(lo, x);
      else hi = std::min(hi, x);
    }
  return {lo, hi};
}

// 1e300 when there are no edges.
double Rings::clearance(XY p) const {
  double best = 1e300;
  for (const auto& r : rings_)
    for (std::size_t i = 0, n = r.size(), j = n - 1; i < n; j = i++) best = std::min(best, segment_distance(p, r[j], r[i]));
  return best;
}

std::vector<XY> Rings::roomiest(double step_px, double x0, double y0, double x1, double y1) const {
  std::vector<std::pair<double, XY>> pts;
  const double lx = std::max(x0, minx_), hx = std::min(x1, maxx_);
  const double ly = std::max(y0, miny_), hy = std::min(y1, maxy_);
  // A zero, negative or NaN step would never finish the loops.
  if (!(step_px > 0) || lx > hx || ly > hy) return {};
  for (double y = ly + step_px / 2; y < hy; y += step_px)
    for (double x = lx + step_px / 2; x < hx; x += step_px) {
      const XY p{x, y};
      if (!contains(p)) continue;
      const double border = std::min({x - x0, x1 - x, y - y0, y1 - y});
      pts.emplace_back(std::min(clearance(p), border), p);
    }
  std::stable_sort(pts.begin(), pts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<XY> out;
  out.reserve(pts.size());
  for (const auto& [room, p] : pts) out.push_back(p);
  return out;
}

}  // namespace vekt::plots
