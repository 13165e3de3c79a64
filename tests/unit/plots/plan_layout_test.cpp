// The arithmetic of the plan figure's stages, on the worked numbers of a plan drawn by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <limits>
#include <string>

#include "geo/proj.hpp"
#include "plots/plan_layout.hpp"
#include "plots/plots.hpp"

namespace vekt::plots {
namespace {

using canvas::VAlign;

// Not-a-number and infinity are fed to survey_frame as sizes and box corners, which must be
// refused with base::ValueError rather than drawn.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kHalf = std::sqrt(0.5);

// SetUp calls init() before every test, so each case runs after the plots setup that the figure
// code relies on.
class PlanLayout : public ::testing::Test {
 protected:
  void SetUp() override { init(); }
};

// Builds the axis-aligned rectangle as a four-corner polygon, listed anticlockwise from (x0, y0).
geo::Geometry rect(double x0, double y0, double x1, double y1) {
  const XY c[] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  return geo::Geometry::polygon(c);
}

// Compares a geometry's bounding box corner by corner within 1e-9, so small rounding from clipping
// or buffering does not fail an exact expectation.
void expect_bounds(geo::GeometryRef g, double x0, double y0, double x1, double y1) {
  const geo::Bounds b = g.bounds();
  EXPECT_NEAR(b.minx, x0, 1e-9);
  EXPECT_NEAR(b.miny, y0, 1e-9);
  EXPECT_NEAR(b.maxx, x1, 1e-9);
  EXPECT_NEAR(b.maxy, y1, 1e-9);
}

// The 40 × 20 target grows by 15 on each side to 70 × 50 and is drawn at 1:500. The view spans 190
// mm × 500 / 1000 = 95 m across and 160 × 500 / 1000 = 80 m high, centred on (20, 10).
TEST_F(PlanLayout, FrameFromTheTargetGrowsItBy15Metres) {
  const geo::Geometry target = rect(0, 0, 40, 20);
  const SurveyFrame f = survey_frame(target, std::nullopt, 190, 160);
  EXPECT_EQ(f.survey_w, 70);
  EXPECT_EQ(f.survey_h, 50);
  EXPECT_EQ(f.scale, 500);
  EXPECT_EQ(f.center_x, 20);
  EXPECT_EQ(f.center_y, 10);
  EXPECT_DOUBLE_EQ(f.xlim.second - f.xlim.first, 95);
  EXPECT_DOUBLE_EQ(f.ylim.second - f.ylim.first, 80);
}

// This right triangle's centroid is (10, 10), while the middle of its bounds would be (15, 15).
TEST_F(PlanLayout, FrameIsCentredOnTheCentroidNotTheBounds) {
  const XY tri[] = {{0, 0}, {30, 0}, {0, 30}};
  const SurveyFrame f = survey_frame(geo::Geometry::polygon(tri), std::nullopt, 190, 160);
  EXPECT_DOUBLE_EQ(f.center_x, 10);
  EXPECT_DOUBLE_EQ(f.center_y, 10);
}

// A box given in metres sets the frame directly and logs nothing: 100 × 80 gives 1:1000, centre
// (250, 140), and limits of 250 ± 95 and 140 ± 80.
TEST_F(PlanLayout, FrameFromABoxInMetresOrDegrees) {
  const geo::Geometry target = rect(0, 0, 40, 20);
  ::testing::internal::CaptureStderr();
  const SurveyFrame m = survey_frame(target, BoundingBox{200, 100, 300, 180}, 190, 160);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(m.survey_w, 100);
  EXPECT_EQ(m.survey_h, 80);
  EXPECT_EQ(m.scale, 1000);
  EXPECT_EQ(m.center_x, 250);
  EXPECT_EQ(m.center_y, 140);
  EXPECT_EQ(m.xlim, std::make_pair(155.0, 345.0));
  EXPECT_EQ(m.ylim, std::make_pair(60.0, 220.0));

  ::testing::internal::CaptureStderr();
  // In Pseudo-Mercator, 0.001° of longitude spans about 111.32 m. The same step of latitude near
  // 6° is stretched by about 1 / cos(6°), which gives 111.93 m.
  const SurveyFrame d = survey_frame(target, BoundingBox{3.0, 6.0, 3.001, 6.001}, 190, 160);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "INFO:plots:Transforming bounding box from WGS84 to WGS 84 / Pseudo-Mercator\n");
  EXPECT_NEAR(d.survey_w, 111.32, 0.01);
  EXPECT_NEAR(d.survey_h, 111.93, 0.01);
  EXPECT_EQ(d.scale, 1000);
}

// Whether a box is read as degrees shows only in the logged transform line. Corners within ±180
// and ±90, the limits themselves included, count as degrees; 180.5 or 90.5 does not.
TEST_F(PlanLayout, DegreeTestLooksAtTheFirstCornerBoundsIncluded) {
  const geo::Geometry target = rect(0, 0, 40, 20);
  struct Row {
    BoundingBox box;
    bool degrees;
  } rows[] = {
      {{-180, -45, -179.999, -44.999}, true},
      {{180, 45, 180, 45.001}, true},
      {{10, 10, 170, 80}, true},
      {{180.5, 0, 300, 100}, false},
      {{0, 90.5, 100, 200}, false},
  };
  for (const auto& r : rows) {
    ::testing::internal::CaptureStderr();
    (void)survey_frame(target, r.box, 190, 160);
    // A non-empty capture means the box was transformed from degrees.
    EXPECT_EQ(::testing::internal::GetCapturedStderr() != "", r.degrees) << r.box[0] << " " << r.box[1];
  }
}

// Corners given max-first give the same frame as the ordered box {200, 100, 300, 180}.
TEST_F(PlanLayout, SwappedBoxCornersGiveScale1000AroundTheirMidpoint) {
  const SurveyFrame f = survey_frame(rect(0, 0, 40, 20), BoundingBox{300, 180, 200, 100}, 190, 160);
  EXPECT_EQ(f.scale, 1000);
  EXPECT_EQ(f.center_x, 250);
  EXPECT_EQ(f.center_y, 140);
}

// Zero, negative, non-finite, oversized (3000) and tiny (1e-3) figure sizes are all refused.
TEST_F(PlanLayout, AbsurdSizesAndBoxesAreRefusedBeforeDrawing) {
  const geo::Geometry target = rect(0, 0, 40, 20);
  for (const auto& [w, h] : {std::pair{0.0, 160.0}, {190.0, -1.0}, {kNaN, 160.0}, {190.0, kInf}, {3000.0, 160.0},
                             {190.0, 1e-3}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    EXPECT_THROW((void)survey_frame(target, std::nullopt, w, h), base::ValueError);
  }
  EXPECT_THROW((void)survey_frame(target, BoundingBox{kNaN, 0, 10, 10}, 190, 160), base::ValueError);
  EXPECT_THROW((void)survey_frame(target, BoundingBox{200, 100, kInf, 180}, 190, 160), base::ValueError);
  // The width 1e308 − (−1e308) overflows to infinity, so this box is refused like the infinite
  // corner above it.
  EXPECT_THROW((void)survey_frame(target, BoundingBox{-1e308, 200, 1e308, 300}, 190, 160), base::ValueError);
  // Latitude 90 has no finite Mercator y; beyond ±85.0511° the system does not reach.
  EXPECT_THROW((void)survey_frame(target, BoundingBox{3, 6, 4, 90}, 190, 160), base::ValueError);
  // Just beyond the Mercator limit in the south is refused, while a box near 85° north still fits.
  EXPECT_THROW((void)survey_frame(target, BoundingBox{3, -85.06, 4, 6}, 190, 160), base::ValueError);
  EXPECT_NO_THROW((void)survey_frame(target, BoundingBox{3, 85.0, 3.001, 85.001}, 190, 160));
}

// Without a box, the clipping area is the view itself. The road area is the target grown by its
// margin, cut to the view. In the first row, x runs from −40 to 60 once grown and is cut to the
// view's −37.5 to 57.5.
TEST_F(PlanLayout, ClipAreasWithoutABox) {
  struct Row {
    double w, h;
    std::int64_t scale;
    double margin;
    double rx0, ry0, rx1, ry1;  // road clipping area
  } rows[] = {
      {20, 10, 500, 40, -37.5, -35, 57.5, 45},
      {50, 50, 1000, 40, -40, -40, 90, 90},
      {100, 60, 1000, 75, -45, -50, 145, 110},
  };
  // The third row's 100 × 60 target has a margin of 0.75 × 100 = 75. Its grown bounds of −75…175
  // by −75…135 are cut to the view's −45…145 by −50…110.
  for (const auto& r : rows) {
    const geo::Geometry target = rect(0, 0, r.w, r.h);
    const SurveyFrame f = survey_frame(target, std::nullopt, 190, 160);
    EXPECT_EQ(f.scale, r.scale);
    const ClipAreas c = clip_areas(f, false, target);
    EXPECT_EQ(c.road_buffer_width, r.margin);
    expect_bounds(c.clipping, f.xlim.first, f.ylim.first, f.xlim.second, f.ylim.second);
    expect_bounds(c.road_clipping, r.rx0, r.ry0, r.rx1, r.ry1);
  }
  EXPECT_EQ(survey_frame(rect(0, 0, 20, 10), std::nullopt, 190, 160).xlim, std::make_pair(-37.5, 57.5));
}

// The margin is the larger of 40 and 0.75 × the larger side: 53.3 gives 39.975, so 40; 54 gives
// 40.5. The wide limits keep the view from playing any part.
TEST_F(PlanLayout, RoadMarginIsThreeQuartersOfTheLargerSideAtLeast40) {
  for (const auto& [side, margin] : {std::pair{53.3, 40.0}, {54.0, 40.5}, {0.0, 40.0}}) {
    const geo::Geometry target = side > 0 ? rect(0, 0, side, 1) : rect(0, 0, 0, 0);
    SurveyFrame f;
    f.xlim = {-1000, 1000};
    f.ylim = {-1000, 1000};
    EXPECT_DOUBLE_EQ(clip_areas(f, false, target).road_buffer_width, margin);
  }
}

// With a box, the clipping area is the box and the viewport is the full view. The road area is the
// box cut to the target's grown bounds.
TEST_F(PlanLayout, ClipAreasFollowABox) {
  const geo::Geometry target = rect(0, 0, 40, 20);
  const SurveyFrame f = survey_frame(target, BoundingBox{200, 100, 300, 180}, 190, 160);
  const ClipAreas c = clip_areas(f, true, target);
  expect_bounds(c.viewport, 155, 60, 345, 220);
  expect_bounds(c.clipping, 200, 100, 300, 180);
  EXPECT_TRUE(c.road_clipping.is_empty());  // the box lies beyond the parcel's 40 m margin

  // Grown by 40, this target spans 960…1080 by −40…60, which holds the whole box, so the road area
  // equals the box.
  const geo::Geometry east = rect(1000, 0, 1040, 20);
  const SurveyFrame near = survey_frame(east, BoundingBox{990, -10, 1030, 30}, 190, 160);
  expect_bounds(clip_areas(near, true, east).road_clipping, 990, -10, 1030, 30);
}

// Scales below 2000 use size 8, 2000 to 4999 use 7, and 5000 and coarser use 6.
TEST_F(PlanLayout, FontSizeByScale) {
  for (const auto& [scale, size] : {std::pair<std::int64_t, int>{250, 8}, {1999, 8}, {2000, 7}, {4999, 7},
                                    {5000, 6}, {25000, 6}, {1000000, 6}})
    EXPECT_EQ(label_fontsize(scale), size) << scale;
}

// At each corner of a square the outward bisector is a unit vector pointing diagonally away from
// the centre; the corner at (0, 0) gives −135°.
TEST_F(PlanLayout, OutwardDirectionOfASquare) {
  const XY sq[] = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
  const double expected[] = {-135, -45, 45, 135};
  for (int i = 0; i < 4; ++i) {
    const Outward o = outward_direction(sq[(i + 3) % 4], sq[i], sq[(i + 1) % 4], {50, 50});
    EXPECT_DOUBLE_EQ(o.angle_deg, expected[i]) << i;
    EXPECT_NEAR(std::hypot(o.bisector.x, o.bisector.y), 1, 1e-15);
  }
}

TEST_F(PlanLayout, OutwardDirectionEdgeCases) {
  // A single beacon is its own neighbour: fall-backs (0, 1) and (1, 0).
  EXPECT_DOUBLE_EQ(outward_direction({10, 10}, {10, 10}, {10, 10}, {0, 0}).angle_deg, 45.0);
  // The fall-back bisector (1, 1) points towards the centroid here, so it is turned round to
  // −135°.
  EXPECT_DOUBLE_EQ(outward_direction({10, 10}, {10, 10}, {10, 10}, {20, 20}).angle_deg, -135.0);
  // Two beacons: the turn keeps the sign of zero components.
  const Outward a = outward_direction({100, 0}, {0, 0}, {100, 0}, {50, 50});
  EXPECT_EQ(a.bisector.x, -1);
  EXPECT_TRUE(std::signbit(a.bisector.y));
  EXPECT_EQ(a.angle_deg, -180.0);
  const Outward b = outward_direction({0, 0}, {100, 0}, {0, 0}, {50, 50});
  EXPECT_EQ(b.angle_deg, 0.0);
  EXPECT_TRUE(std::signbit(b.angle_deg));
  // −180° is turned by 180° to 0, while −0 stays in range, so its sign survives.
  EXPECT_EQ(name_rotation(a.angle_deg), 0.0);
  EXPECT_TRUE(std::signbit(name_rotation(b.angle_deg)));
  // A beacon on a straight leg: square to it, away from the centroid.
  const Outward s = outward_direction({0, 0}, {50, 0}, {100, 0}, {50, 50});
  // The bisector is taken square to the straight leg, pointing away from the centroid above it,
  // which gives −90°.
  EXPECT_EQ(s.angle_deg, -90.0);
  // The reflex corner of an L points into the notch.
  EXPECT_DOUBLE_EQ(outward_direction({100, 50}, {50, 50}, {50, 100}, {41.67, 41.67}).angle_deg, 45.0);
  // At the centroid itself the bisector is not turned.
  EXPECT_DOUBLE_EQ(outward_direction({0, 1}, {0, 0}, {1, 0}, {0, 0}).angle_deg, 45.0);
  // Coincident neighbours use the fall-back of their own side.
  const Outward p = outward_direction({5, 5}, {5, 5}, {5, 15}, {0, 0});
  EXPECT_DOUBLE_EQ(p.angle_deg, 90.0);  // (0, 1) + (0, 1)
}

// Angles within ±90° pass unchanged, and any others gain 180°, so 91 becomes 271 and −91 becomes
// 89.
TEST_F(PlanLayout, NameRotationKeepsNamesUpright) {
  for (const auto& [in, out] : {std::pair{90.0, 90.0}, {-90.0, -90.0}, {91.0, 271.0}, {-91.0, 89.0},
                                {180.0, 360.0}, {-180.0, 0.0}, {53.1301, 53.1301}})
    EXPECT_DOUBLE_EQ(name_rotation(in), out) << in;
}

// A name is first tried 5 mm out plus half its estimated width (1.5 mm a character), then 1 mm
// further out each time, ten steps in all.
TEST_F(PlanLayout, NameTriedFromFiveMillimetresOut) {
  // At 1:1000 one millimetre is one metre. Three characters are 4.5 mm wide, so the first try sits
  // 5 + 2.25 = 7.25 m out, which is (4.35, 5.8) along (0.6, 0.8).
  const Outward o{{0.6, 0.8}, std::atan2(0.8, 0.6) * 180 / std::numbers::pi};
  const auto c = NamePlacer(1000).candidates({0, 0}, o, 3);
  // Eleven candidates: the first try, then ten steps of 1 mm outward.
  ASSERT_EQ(c.size(), 11u);
  EXPECT_NEAR(c[0].x, 4.35, 1e-12);
  EXPECT_NEAR(c[0].y, 5.8, 1e-12);
  for (std::size_t i = 1; i < c.size(); ++i) {
    EXPECT_NEAR(c[i].x - c[i - 1].x, 0.6, 1e-12) << i;
    EXPECT_NEAR(c[i].y - c[i - 1].y, 0.8, 1e-12) << i;
  }
  // Pointing west-north-west: the mirrored centre.
  const auto w = NamePlacer(1000).candidates({0, 0}, {{-0.6, 0.8}, std::atan2(0.8, -0.6) * 180 / std::numbers::pi}, 3);
  EXPECT_NEAR(w[0].x, -4.35, 1e-12);
  EXPECT_NEAR(w[0].y, 5.8, 1e-12);
  // At 1:2500 a five-character name is centred 21.875 m out; ten 2.5 m steps lead to 46.875 m.
  const auto q = NamePlacer(2500).candidates({0, 0}, {{1, 0}, 0}, 5);
  EXPECT_DOUBLE_EQ(q.front().x, 21.875);
  EXPECT_NEAR(q.back().x, 46.875, 1e-9);
  // An empty name starts at the clearance itself.
  EXPECT_DOUBLE_EQ(NamePlacer(1000).candidates({0, 0}, {{1, 0}, 0}, 0).front().x, 5);
}

// This leg runs 30 m in the direction (−0.8, 0.6), and perp points away from the centroid.
// Reversed, the degrees sit 22.5 m along and 0.5 out; the minutes sit 7.5 m along and 0.5 out; the
// distance sits at the middle, 0.5 inward.
TEST_F(PlanLayout, LegLabelsWorkedExample) {
  const auto L = leg_layout({500, 300}, {476, 318}, {480, 280}, 1000);
  ASSERT_TRUE(L);
  EXPECT_DOUBLE_EQ(L->line_len, 30);
  EXPECT_NEAR(L->line_angle, 323.1301, 1e-4);
  EXPECT_TRUE(L->is_reversed);
  EXPECT_NEAR(L->perp.x, 0.6, 1e-12);
  EXPECT_NEAR(L->perp.y, 0.8, 1e-12);
  EXPECT_EQ(L->va_outside, VAlign::Bottom);
  EXPECT_EQ(L->va_inside, VAlign::Top);
  EXPECT_NEAR(L->deg_at.x, 482.3, 1e-9);
  EXPECT_NEAR(L->deg_at.y, 313.9, 1e-9);
  EXPECT_NEAR(L->min_at.x, 494.3, 1e-9);
  EXPECT_NEAR(L->min_at.y, 304.9, 1e-9);
  EXPECT_NEAR(L->dist_at.x, 487.7, 1e-9);
  EXPECT_NEAR(L->dist_at.y, 308.6, 1e-9);
  EXPECT_TRUE(L->labelled());

  // Taken the other way, the leg reads at −36.87° and the labels keep their places.
  const auto back = leg_layout({476, 318}, {500, 300}, {480, 280}, 1000);
  EXPECT_NEAR(back->line_angle, -36.8699, 1e-4);
  EXPECT_FALSE(back->is_reversed);
  EXPECT_NEAR(back->deg_at.x, 482.3, 1e-9);
  EXPECT_NEAR(back->min_at.x, 494.3, 1e-9);

  // At 1:2500 the 15 mm threshold is 37.5 m, which is longer than this 30 m leg.
  const auto small = leg_layout({500, 300}, {476, 318}, {480, 280}, 2500);
  EXPECT_DOUBLE_EQ(small->min_len_for_label, 37.5);
  EXPECT_FALSE(small->labelled());
}

TEST_F(PlanLayout, LegLabelDirections) {
  // Not reversed, the degrees sit a quarter along and the minutes three quarters along, each 0.5 m
  // away from the centroid; the distance sits 0.5 m towards it.
  const auto north = leg_layout({0, 0}, {0, 20}, {-5, 10}, 1000);
  EXPECT_EQ(north->line_angle, 90);
  EXPECT_FALSE(north->is_reversed);
  EXPECT_NEAR(north->deg_at.x, 0.5, 1e-12);
  EXPECT_NEAR(north->deg_at.y, 5, 1e-12);
  EXPECT_NEAR(north->min_at.y, 15, 1e-12);
  EXPECT_NEAR(north->dist_at.x, -0.5, 1e-12);
  EXPECT_NEAR(north->dist_at.y, 10, 1e-12);

  EXPECT_EQ(leg_layout({0, 0}, {0, -20}, {5, -10}, 1000)->line_angle, -90);

  // A westward leg reads at 180° + 180° and is reversed, so the degrees move to x = −15, three
  // quarters along.
  const auto west = leg_layout({0, 0}, {-20, 0}, {-10, 5}, 1000);
  EXPECT_EQ(west->line_angle, 360);
  EXPECT_TRUE(west->is_reversed);
  EXPECT_NEAR(west->deg_at.x, -15, 1e-12);
  EXPECT_NEAR(west->min_at.x, -5, 1e-12);

  // The centroid lies north of this leg, so outward is south. The outside labels are aligned Top,
  // so they hang below their anchor.
  const auto east = leg_layout({0, 0}, {20, 0}, {10, 5}, 1000);
  EXPECT_EQ(east->line_angle, 0);
  EXPECT_EQ(east->va_outside, VAlign::Top);
  EXPECT_EQ(east->va_inside, VAlign::Bottom);
  EXPECT_NEAR(east->deg_at.x, 5, 1e-12);
  EXPECT_NEAR(east->deg_at.y, -0.5, 1e-12);
  EXPECT_NEAR(east->min_at.x, 15, 1e-12);
  EXPECT_NEAR(east->dist_at.y, 0.5, 1e-12);

  // The centroid on the leg's line: the bearings go to the left of the direction of travel.
  const auto on_line = leg_layout({0, 0}, {20, 0}, {40, 0}, 1000);
  EXPECT_EQ(on_line->perp.y, 1);
}

// At 1:1000 a leg needs more than 15 m to be labelled, so exactly 15 fails. A zero-length leg gets
// no layout at all.
TEST_F(PlanLayout, FifteenMillimetreThreshold) {
  EXPECT_FALSE(leg_layout({0, 0}, {15, 0}, {5, 5}, 1000)->labelled());
  EXPECT_TRUE(leg_layout({0, 0}, {15.01, 0}, {5, 5}, 1000)->labelled());
  EXPECT_FALSE(leg_layout({0, 0}, {10, 0}, {5, 5}, 1000)->labelled());
  EXPECT_FALSE(leg_layout({3, 4}, {3, 4}, {5, 5}, 1000).has_value());
}

}  // namespace
}  // namespace vekt::plots
