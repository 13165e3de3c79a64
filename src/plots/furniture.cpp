#include "plots/furniture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

#include "plots/label_space.hpp"
#include "plots/plots.hpp"

namespace vekt::plots {
namespace {

using canvas::Figure;
using canvas::Item;
using canvas::Quad;
using canvas::XY;

// The corners of the figure, as (right, top).
struct Corner {
  bool right = true;
  bool top = true;
};

// The other corners after `home`, nearest first.
std::array<Corner, 4> corners_from(Corner home, double w, double h) {
  std::array<Corner, 4> out{home, Corner{home.right, !home.top}, Corner{!home.right, home.top},
                            Corner{!home.right, !home.top}};
  if (w < h) std::swap(out[1], out[2]);
  return out;
}

// The item moved by `d` pixels on the figure, whichever coordinates it is given in.
Item moved(const Figure& fig, Item item, XY d) {
  const XY o = fig.pixel_to_data({0, 0}), e = fig.pixel_to_data(d);
  const XY data{e.x - o.x, e.y - o.y};
  const XY f0 = fig.fraction_to_pixel({0, 0}), f1 = fig.fraction_to_pixel({1, 1});
  const XY fraction{d.x / (f1.x - f0.x), d.y / (f1.y - f0.y)};
  const auto by = [](XY& p, XY v) { p = {p.x + v.x, p.y + v.y}; };
  std::visit(
      [&](auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, canvas::LineItem>) {
          for (XY& p : it.pts) by(p, data);
        } else if constexpr (std::is_same_v<T, canvas::MarkerItem>) {
          by(it.at, data);
        } else if constexpr (std::is_same_v<T, canvas::PolygonItem>) {
          for (XY& p : it.ring) by(p, data);
          for (auto& h : it.holes)
            for (XY& p : h) by(p, data);
        } else if constexpr (std::is_same_v<T, canvas::RectItem>) {
          by(it.xy, data);
        } else if constexpr (std::is_same_v<T, canvas::TextItem>) {
          by(it.at, it.style.coords == canvas::Coords::Data ? data : fraction);
        } else {
          const XY v = it.coords == canvas::Coords::Data ? data : fraction;
          by(it.head, v);
          by(it.tail, v);
        }
      },
      item);
  return item;
}

// One piece of furniture as drawn at its own corner, and the room each of its items takes there.
struct Piece {
  std::vector<Item> items;
  std::vector<Quad> room;
  Corner home;
};

// A text takes the box every text of the figure is placed by (canvas::text_box: its ink and the
// line it stands on); anything else the ink the renderer lays for it.
Piece piece(const Figure& fig, const canvas::RecordingAxes& drawn, Corner home) {
  Piece p{drawn.items(), {}, home};
  const auto ink = fig.ink_extents(p.items);
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    if (const auto* t = std::get_if<canvas::TextItem>(&p.items[i])) {
      if (!t->text.empty()) p.room.push_back(canvas::text_box(fig, *t));
    } else if (ink[i]) {
      p.room.push_back(*ink[i]);
    }
  }
  return p;
}

// The piece at corner `c`: moved so that it stands as far from that corner's sides as it stands
// from its own corner's sides at home.
Piece at_corner(const Figure& fig, const Piece& p, Corner c) {
  if (c.right == p.home.right && c.top == p.home.top) return p;
  const Bounds b = bounds_of(p.room);
  const double w = fig.width_px(), h = fig.height_px();
  const double gap_x = p.home.right ? w - b.x1 : b.x0;
  const double gap_y = p.home.top ? b.y0 : h - b.y1;
  const XY d{c.right ? (w - gap_x) - b.x1 : gap_x - b.x0, c.top ? gap_y - b.y0 : (h - gap_y) - b.y1};
  Piece out{{}, {}, p.home};
  for (const Item& it : p.items) out.items.push_back(moved(fig, it, d));
  for (Quad q : p.room) {
    for (XY& pt : q) pt = {pt.x + d.x, pt.y + d.y};
    out.room.push_back(q);
  }
  return out;
}

// Whether the piece's room is clear and meets none of `taken`.
bool fits(const Piece& p, const std::function<bool(const Quad&)>& clear, const std::vector<Quad>& taken) {
  return std::all_of(p.room.begin(), p.room.end(), [&](const Quad& q) {
    return clear(q) && std::none_of(taken.begin(), taken.end(), [&](const Quad& t) { return quads_overlap(q, t); });
  });
}

// The piece at the nearest corner where it fits.
std::optional<Piece> placed(const Figure& fig, const Piece& p, const std::function<bool(const Quad&)>& clear,
                            const std::vector<Quad>& taken) {
  for (const Corner c : corners_from(p.home, fig.width_px(), fig.height_px())) {
    Piece there = at_corner(fig, p, c);
    if (fits(there, clear, taken)) return there;
  }
  return std::nullopt;
}

// The arrow and the bar drawn at their own corners.
std::array<Piece, 2> home_pieces(const Figure& fig, std::int64_t scale) {
  canvas::RecordingAxes arrow_axes, bar_axes;
  for (canvas::RecordingAxes* a : {&arrow_axes, &bar_axes}) {
    a->set_xlim(fig.axes().get_xlim().first, fig.axes().get_xlim().second);
    a->set_ylim(fig.axes().get_ylim().first, fig.axes().get_ylim().second);
  }
  add_north_arrow(arrow_axes);
  add_scale_bar(bar_axes, fig, static_cast<double>(scale));
  return {piece(fig, arrow_axes, {true, true}), piece(fig, bar_axes, {true, false})};
}

Furniture joined(const Piece& arrow, const Piece& bar) {
  Furniture out;
  for (const Piece* p : {&arrow, &bar}) {
    out.items.insert(out.items.end(), p->items.begin(), p->items.end());
    out.room.insert(out.room.end(), p->room.begin(), p->room.end());
  }
  return out;
}

}  // namespace

std::optional<Furniture> lay_out_furniture(const Figure& fig, std::int64_t scale,
                                           const std::function<bool(const Quad&)>& clear) {
  const std::array<Piece, 2> home = home_pieces(fig, scale);
  // A piece clear at its own corner stays there; only then do the others look for a corner, so
  // that a piece that moves never displaces one that need not.
  std::array<std::optional<Piece>, 2> at;
  std::vector<Quad> taken;
  const auto take = [&](std::size_t i, Piece p) {
    taken.insert(taken.end(), p.room.begin(), p.room.end());
    at[i] = std::move(p);
  };
  for (std::size_t i = 0; i < home.size(); ++i)
    if (fits(home[i], clear, taken)) take(i, home[i]);
  for (std::size_t i = 0; i < home.size(); ++i) {
    if (at[i]) continue;
    auto p = placed(fig, home[i], clear, taken);
    if (!p) return std::nullopt;
    take(i, std::move(*p));
  }
  return joined(*at[0], *at[1]);
}

Furniture home_furniture(const Figure& fig, std::int64_t scale) {
  const std::array<Piece, 2> home = home_pieces(fig, scale);
  return joined(home[0], home[1]);
}

void draw_furniture(canvas::Axes& ax, const Furniture& furniture) {
  for (const Item& it : furniture.items) canvas::draw_item(ax, it);
}

}  // namespace vekt::plots
