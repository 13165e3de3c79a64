/*
 * Records drawing calls and replays them. Each RecordingAxes call appends one Item variant to
 * items_ in call order. draw_item turns an Item back into the matching Axes call, so a recording
 * can be redrawn on any Axes. drawing_order gives indices sorted by z-order, which zorder_of
 * reads. Color::parse turns colour names and hex strings into components.
 */
#include "canvas/axes.hpp"

#include <algorithm>
#include <numeric>
#include <type_traits>
#include <variant>

#include "base/strings.hpp"

namespace vekt::canvas {
Color Color::parse(std::string_view text) {
  if (text == "black" || text == "k") return black();
  if (text == "white" || text == "w") return white();
  if (text == "red" || text == "r") return {1, 0, 0, 1};
  if (!text.empty() && text[0] == '#' && (text.size() == 7 || text.size() == 9)) {
    double v[4] = {0, 0, 0, 1};
    bool ok = true;
    // Steps through hex digit pairs after '#': three pairs for "#rrggbb", leaving alpha at 1, four
    // for "#rrggbbaa"; e.g. "#ff8000" gives 1, 128/255, 0.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
      const int hi = base::hex_digit_value(text[i + 1]);
      const int lo = base::hex_digit_value(text[i + 2]);
      // A non-hex digit falls through to the ValueError below, as does a bad length.
      if (hi < 0 || lo < 0) {
        ok = false;
        break;
      }
      v[i / 2] = (hi * 16 + lo) / 255.0;
    }
    if (ok) return {v[0], v[1], v[2], v[3]};
  }
  throw base::ValueError("Invalid colour: " + std::string(text));
}

double zorder_of(const Item& item) {
  return std::visit(
      [](const auto& it) -> double {
        using T = std::decay_t<decltype(it)>;
        // Only ArrowItem holds its z-order directly; every other item keeps it in its style.
        if constexpr (std::is_same_v<T, ArrowItem>) {
          return it.zorder;
        } else {
          return it.style.zorder;
        }
      },
      item);
}

void RecordingAxes::plot(std::span<const XY> pts, const LineStyle& style) {
  items_.emplace_back(LineItem{{pts.begin(), pts.end()}, style});
}

void RecordingAxes::marker(XY at, const MarkerStyle& style) { items_.emplace_back(MarkerItem{at, style}); }

void RecordingAxes::fill(std::span<const XY> ring, const PatchStyle& style) {
  // A fill without holes is recorded with an empty holes list, so draw_item replays it through the
  // overload that takes holes.
  items_.emplace_back(PolygonItem{{ring.begin(), ring.end()}, style, {}});
}

void RecordingAxes::fill(std::span<const XY> ring, std::span<const std::vector<XY>> holes, const PatchStyle& style) {
  items_.emplace_back(PolygonItem{{ring.begin(), ring.end()}, style, {holes.begin(), holes.end()}});
}

void RecordingAxes::add_rectangle(XY xy, double width, double height, const PatchStyle& style) {
  items_.emplace_back(RectItem{xy, width, height, style});
}

void RecordingAxes::text(XY at, std::string_view text, const TextStyle& style) {
  items_.emplace_back(TextItem{at, std::string(text), style});
}

void RecordingAxes::annotate_arrow(XY head, XY tail, Coords coords, const ArrowProps& props, double zorder) {
  items_.emplace_back(ArrowItem{head, tail, coords, props, zorder});
}

void draw_item(Axes& ax, const Item& item) {
  std::visit(
      [&ax](const auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, LineItem>) {
          ax.plot(it.pts, it.style);
        } else if constexpr (std::is_same_v<T, MarkerItem>) {
          ax.marker(it.at, it.style);
        } else if constexpr (std::is_same_v<T, PolygonItem>) {
          ax.fill(it.ring, it.holes, it.style);
        } else if constexpr (std::is_same_v<T, RectItem>) {
          ax.add_rectangle(it.xy, it.width, it.height, it.style);
        } else if constexpr (std::is_same_v<T, TextItem>) {
          ax.text(it.at, it.text, it.style);
        } else {
          // The remaining alternative of Item is ArrowItem.
          ax.annotate_arrow(it.head, it.tail, it.coords, it.props, it.zorder);
        }
      },
      item);
}

std::vector<std::size_t> RecordingAxes::drawing_order() const {
  std::vector<std::size_t> idx(items_.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  // A stable sort keeps insertion order among equal z-orders, so an item added later is drawn
  // later and lies on top.
  std::stable_sort(idx.begin(), idx.end(),
                   [this](std::size_t a, std::size_t b) { return zorder_of(items_[a]) < zorder_of(items_[b]); });
  return idx;
}

}  // namespace vekt::canvas
