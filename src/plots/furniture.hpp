#pragma once
// The plan figure's furniture, the north arrow and the scale bar, laid out before any text is
// placed: each at its own corner (the arrow top right, the bar bottom right) where that is clear,
// else at the nearest clear corner of the figure. Their room covers every item they draw (the
// bar's frame, blocks, dividers, ticks, numbers and unit; the arrow and its label): a text's
// measured box, anything else the ink the renderer lays for it. The texts placed after them keep
// off all of it.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "canvas/figure.hpp"

namespace vekt::plots {

struct Furniture {
  std::vector<canvas::Item> items;  // the arrow's, then the bar's, in the order they are drawn
  std::vector<canvas::Quad> room;   // what each item takes, pixels of the figure
};

// The arrow and the bar of a plan at 1:`scale` on `fig` (at its current limits). `clear` says
// whether a box of the figure (pixels) may be covered. A piece whose own corner is clear stays
// there; a piece that is not takes the nearest corner where all it draws is clear and off the
// other piece. nullopt when a piece finds no such corner.
std::optional<Furniture> lay_out_furniture(const canvas::Figure& fig, std::int64_t scale,
                                           const std::function<bool(const canvas::Quad&)>& clear);

// The arrow and the bar at their own corners, whatever lies there.
Furniture home_furniture(const canvas::Figure& fig, std::int64_t scale);

// Draws the furniture's items on the figure's axes.
void draw_furniture(canvas::Axes& ax, const Furniture& furniture);

}  // namespace vekt::plots
