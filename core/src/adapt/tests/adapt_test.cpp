// The adaptation rules that decide results: content rules, holds, item scale and the fixing search.
#include "adapt/adapt.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvina::core::adapt {
namespace {

void expect_matrix(const Matrix& got, const Matrix& want, double tol = 1e-9) {
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], tol) << "entry " << i;
}

std::vector<Point> box_outline(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

AdaptRequest base_request() {
  AdaptRequest q;
  q.baseFrame = {0, 0, 100, 200};
  q.frame = {0, 0, 100, 200};
  q.fit = Fit::Cover;
  q.content = Rect{0, 0, 100, 200};
  q.contentBoxes = {Rect{0, 0, 100, 200}};
  return q;
}

TEST(Adapt, SameSizeFramesTranslate) {
  for (Fit fit : {Fit::Cover, Fit::Stretch}) {
    AdaptRequest q = base_request();
    q.fit = fit;
    q.frame = {30, -20, 100.4, 199.6};
    q.content = Rect{5, 5, 50, 50};
    q.contentBoxes = {Rect{5, 5, 50, 50}, std::nullopt};
    AdaptResult r = adapt_design(q);
    ASSERT_EQ(r.contents.size(), 2u);
    for (const auto& m : r.contents) expect_matrix(m, {1, 0, 0, 1, 30, -20});
  }
}

TEST(Adapt, NearBoxCoversAndCentres) {
  // No box contains the base frame; the content is 1.2 x 1.1 times the frame, so it is "near".
  AdaptRequest q = base_request();
  q.frame = {0, 0, 200, 300};
  q.content = Rect{-10, -10, 120, 220};
  q.contentBoxes = {Rect{10, 10, 20, 20}};
  Matrix m = adapt_design(q).contents.at(0);
  const double u = std::max(200.0 / 120, 300.0 / 220);
  Rect c = rect_under(m, *q.content);
  EXPECT_NEAR(m[0], u, 1e-12);
  EXPECT_NEAR(c.x + c.w / 2, 100, 1e-9);
  EXPECT_NEAR(c.y + c.h / 2, 150, 1e-9);
  EXPECT_LE(c.x, 0);
  EXPECT_GE(c.x + c.w, 200);

  q.anchor = Anchor::Top;  // vertically the content keeps its scaled place from the top
  m = adapt_design(q).contents.at(0);
  c = rect_under(m, *q.content);
  EXPECT_NEAR(c.x + c.w / 2, 100, 1e-9);
  EXPECT_NEAR(c.y + c.h / 2, (100 - 0) * u, 1e-9);
}

TEST(Adapt, ContainerSlidesOverUncoveredEdge) {
  // The container of the base frame no longer covers the frame under M0: refitted and slid.
  AdaptRequest q = base_request();
  q.frame = {0, 0, 150, 200};
  q.fit = Fit::Stretch;
  q.content = Rect{0, 0, 400, 200};  // wide content: M0 follows its centre far to the right
  q.contentBoxes = {Rect{0, 0, 100, 200}, Rect{100, 0, 300, 200}};
  Matrix m = adapt_design(q).contents.at(0);
  Rect k = rect_under(m, Rect{0, 0, 100, 200});
  EXPECT_LE(k.x, 0.5);
  EXPECT_GE(k.x + k.w, 149.5);
  EXPECT_EQ(adapt_design(q).contents.size(), 2u);
}

TEST(Adapt, BandsThresholdAndBandRules) {
  AdaptRequest q = base_request();
  q.fit = Fit::Bands;
  q.contentBoxes = {Rect{0, 0, 100, 100}, Rect{0, 140, 100, 60}, std::nullopt};
  q.frame = {0, 0, 85, 250};  // ratio 0.85: bands rule
  AdaptResult r = adapt_design(q);
  ASSERT_EQ(r.contents.size(), 3u);
  const double sc = 0.85, extra = 250 - sc * 200;
  // Upper band: stretched by the whole height difference.
  const double H = sc * 100;
  const double sy = sc * (H + extra) / H;
  expect_matrix(r.contents[0], {sc, 0, 0, sy, 42.5 + (0 - 50) * sc - 0, 0});
  // Lower band (top at 70% of the frame): keeps its proportions and follows the bottom edge.
  expect_matrix(r.contents[1], {sc, 0, 0, sc, 42.5 - 50 * sc, sc * 140 + extra - sc * 140});
  expect_matrix(r.contents[2], {1, 0, 0, 1, 0, 0});

  q.frame = {0, 0, 84.9, 250};  // ratio 0.849: the frame rule, one matrix for every entry
  r = adapt_design(q);
  ASSERT_EQ(r.contents.size(), 3u);
  EXPECT_EQ(r.contents[0], r.contents[2]);
  EXPECT_EQ(r.contents[0][0], r.contents[0][3]);  // uniform, as "cover"
}

TEST(Adapt, BandScaleWhenWider) {
  AdaptRequest q = base_request();
  q.fit = Fit::Bands;
  q.frame = {0, 0, 120, 200};
  q.contentBoxes = {Rect{0, 0, 100, 200}};
  EXPECT_NEAR(adapt_design(q).contents[0][0], 1.2, 1e-12);  // container narrower than the frame
  q.contentBoxes = {Rect{-20, 0, 140, 200}};
  EXPECT_EQ(adapt_design(q).contents[0][0], 1);  // container already as wide
}

TEST(Adapt, NoContent) {
  AdaptRequest q = base_request();
  q.content.reset();
  EXPECT_TRUE(adapt_design(q).contents.empty());
  q.content = Rect{0, 0, 0, 10};
  EXPECT_TRUE(adapt_design(q).contents.empty());
}

TEST(Adapt, ItemScale) {
  struct Case {
    double frame_w;
    std::optional<double> percent;
    double scale;
  } cases[] = {{100, 110, 1.1},           {150, 0, 1.5},
               {150, std::nullopt, 1.5},  {120, std::nullopt, 1},
               {121, std::nullopt, 1.21}, {84, std::nullopt, 0.84},
               {85, std::nullopt, 1}};
  for (const auto& c : cases) {
    AdaptRequest q = base_request();
    q.frame.w = c.frame_w;
    q.elementPercent = c.percent;
    q.items = {Rect{40, 40, 10, 10}};
    EXPECT_NEAR(adapt_design(q).items[0][0], c.scale, 1e-12) << c.frame_w;
  }
}

TEST(Adapt, HoldsFollowTheOutlineColumn) {
  AdaptRequest q = base_request();
  q.frame = {0, 0, 100, 300};
  q.baseOutline = box_outline(0, 0, 100, 200);
  q.outline = box_outline(0, 0, 100, 300);
  q.items = {Rect{40, 20, 20, 10}, Rect{40, 170, 20, 10}, Rect{40, 50, 20, 100}};
  AdaptResult r = adapt_design(q);
  ASSERT_EQ(r.holds, (std::vector<Hold>{Hold::Top, Hold::Bottom, Hold::Span}));
  EXPECT_NEAR(rect_under(r.items[0], q.items[0]).y, 20, 1e-9);        // same distance from the top
  EXPECT_NEAR(rect_under(r.items[1], q.items[1]).y, 270, 1e-9);       // same distance from the bottom
  EXPECT_NEAR(rect_under(r.items[2], q.items[2]).y + 50, 150, 1e-9);  // proportional
  EXPECT_EQ(r.fixes, (std::vector<Fix>(3, Fix::None)));

  q.outline = std::vector<Point>{{0, 0}, {100, 0}};  // two points: not usable
  r = adapt_design(q);
  EXPECT_EQ(r.holds, (std::vector<Hold>(3, Hold::Span)));
  EXPECT_EQ(r.fixes, (std::vector<Fix>(3, Fix::None)));
  EXPECT_NEAR(rect_under(r.items[0], q.items[0]).y + 5, 25 * 1.5, 1e-9);
}

TEST(Adapt, RectClearance) {
  auto square = box_outline(0, 0, 100, 100);
  EXPECT_NEAR(rect_clearance(square, {10, 20, 30, 30}), 10, 1e-12);
  EXPECT_NEAR(rect_clearance(square, {-5, 20, 30, 30}), -5, 1e-12);
  // A vertex of the polygon inside the rectangle counts with its depth.
  std::vector<Point> notch{{0, 0}, {100, 0}, {100, 100}, {50, 40}, {0, 100}};
  EXPECT_LT(rect_clearance(notch, {40, 30, 20, 20}), -9.99);
}

TEST(Adapt, PickContainerSmallestEarliest) {
  std::vector<std::optional<Rect>> boxes{std::nullopt, Rect{-10, -10, 120, 120}, Rect{0.4, 0, 100, 100},
                                         Rect{0, 0, 100, 100}, Rect{5, 0, 90, 100}};
  auto k = pick_container(boxes, {0, 0, 100, 100});
  ASSERT_TRUE(k);
  EXPECT_EQ(k->x, 0.4);  // same area as the next one: the earliest wins
  EXPECT_FALSE(pick_container(std::vector<std::optional<Rect>>{Rect{1, 0, 100, 100}}, {0, 0, 100, 100}));
  // Areas in the total order of floats: -0.0 is smaller than +0.0, so the later box wins.
  std::vector<std::optional<Rect>> flat{Rect{0, 0, 0, 1}, Rect{0, 0, -0.0, 1}};
  auto z = pick_container(flat, {0, 0, 0, 1});
  ASSERT_TRUE(z);
  EXPECT_TRUE(std::signbit(z->w));
}

// Two items, the second below and to the right of the first; the target outline's top edge slopes up to
// the right, so the second item comes closer to the first than the base gap of 5 allows.
AdaptRequest slope_request(double drop, double lower_height) {
  AdaptRequest q = base_request();
  q.baseFrame = {0, 0, 100, 4000};
  q.frame = {0, 0, 100, 4000};
  q.content.reset();
  q.baseOutline = box_outline(0, 0, 100, 4000);
  q.outline = std::vector<Point>{{0, 100}, {100, 100 - 100 * drop}, {100, 4000}, {0, 4000}};
  q.items = {Rect{40, 10, 20, 10}, Rect{50, 25, 20, lower_height}};
  return q;
}

TEST(Adapt, FixPrefersTheCheapestCandidate) {
  // drop 0.35 per column: a gap of 1.5 in the target; the full-size move down by 3 (cost 3) beats
  // every reduced candidate.
  AdaptRequest q = slope_request(0.35, 100);
  AdaptResult r = adapt_design(q);
  EXPECT_EQ(r.holds[1], Hold::Top);
  EXPECT_EQ(r.fixes[0], Fix::Tight);  // the upper item cannot move away by going down
  ASSERT_EQ(r.fixes[1], Fix::Moved);
  Rect before = rect_under(r.items[0], q.items[0]);
  Rect moved = rect_under(r.items[1], q.items[1]);
  EXPECT_NEAR(moved.h, 100, 1e-9);
  EXPECT_NEAR(moved.y, 79 + 25 + 3, 1e-9);
  EXPECT_NEAR(before.y + before.h, 82.5 + 20, 1e-9);

  // drop 1.05: a gap of -5.5. At full size the item needs 10 down (cost 10); at 0.98 it needs 5 (cost 9);
  // at 0.96 it fits where it is (cost 8), and 0.94 costs 12 already.
  q = slope_request(1.05, 520);
  r = adapt_design(q);
  ASSERT_EQ(r.fixes[1], Fix::Moved);
  moved = rect_under(r.items[1], q.items[1]);
  EXPECT_NEAR(moved.h, 520 * 0.96, 1e-6);
  EXPECT_NEAR(moved.y + moved.h / 2, 37 + 25 + 260, 1e-6);  // scaled about its centre, not moved
}

TEST(Adapt, SpanItemMovesDownBeforeUp) {
  // Item 0 is taller than 45% of its base column (span). At 120% it comes within 2 of item 1 beside it,
  // which has no target column and stays centred at y 50; moving 41 down or 41 up both clear it.
  AdaptRequest q = base_request();
  q.frame = q.baseFrame = {0, 0, 100, 100};
  q.content.reset();
  q.elementPercent = 120;
  q.baseOutline = box_outline(0, 0, 100, 100);
  q.outline = box_outline(0, -100, 50, 200);
  q.items = {Rect{20, 25, 20, 50}, Rect{45, 45, 10, 10}};
  AdaptResult r = adapt_design(q);
  ASSERT_EQ(r.holds, (std::vector<Hold>(2, Hold::Span)));
  ASSERT_EQ(r.fixes[0], Fix::Moved);
  Rect moved = rect_under(r.items[0], q.items[0]);
  EXPECT_NEAR(moved.h, 60, 1e-9);
  EXPECT_NEAR(moved.y + moved.h / 2, 50 + 41, 1e-9);
}

TEST(Adapt, TightKeepsTheStepFourMatrix) {
  // The target outline is narrower than the item even at scale 0.70: no candidate is acceptable.
  AdaptRequest q = base_request();
  q.content.reset();
  q.baseOutline = box_outline(0, 0, 100, 200);
  q.outline = box_outline(45, 0, 55, 200);
  q.items = {Rect{40, 10, 20, 10}};
  AdaptResult r = adapt_design(q);
  EXPECT_EQ(r.fixes[0], Fix::Tight);
  EXPECT_EQ(r.holds[0], Hold::Top);
  expect_matrix(r.items[0], {1, 0, 0, 1, 0, 0});
}

TEST(Adapt, OutsideBaseOutlineChecksOnlyNeighbours) {
  AdaptRequest q = base_request();
  q.baseOutline = box_outline(0, 0, 100, 200);
  q.outline = box_outline(20, 0, 80, 200);  // narrower target: the item now sticks out
  q.items = {Rect{-10, 50, 20, 10}};        // already outside the base outline: c0 <= 0
  AdaptResult r = adapt_design(q);
  EXPECT_EQ(r.fixes[0], Fix::None);
  q.items = {Rect{5, 50, 20, 10}};  // inside the base outline: the clearance now applies
  r = adapt_design(q);
  EXPECT_NE(r.fixes[0], Fix::None);
}

TEST(Adapt, ReadRequestAndWriteResult) {
  auto v = json::parse(R"({"baseFrame":{"x":0,"y":0,"w":100,"h":200},"frame":{"x":0,"y":0,"w":0,"h":200},
    "fit":"cover","anchor":"top","contentBoxes":null,"items":[{"x":1,"y":2,"w":3,"h":4}],"extra":1})");
  ASSERT_TRUE(v);
  auto q = read_adapt_request(*v);
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->anchor, Anchor::Top);
  EXPECT_TRUE(q->contentBoxes.empty());
  EXPECT_FALSE(q->content);
  std::string out = json::dump(adapt_result_json(adapt_design(*q)));
  EXPECT_EQ(out, R"({"contents":[],"items":[[0.0,0.0,0.0,0.0,0.0,4.0]],"fixes":["none"],"holds":["span"]})");

  auto bad = json::parse(R"({"baseFrame":{"x":0,"y":0,"w":1,"h":1},"frame":{"x":0,"y":0,"w":1,"h":1},
    "fit":"squash","anchor":"top","contentBoxes":[],"items":[]})");
  auto e = read_adapt_request(*bad);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("unknown variant \"squash\""), std::string::npos) << e.error();
  auto missing = json::parse(R"({"baseFrame":{"x":0,"y":0,"w":1,"h":1},"frame":{"x":0,"y":0,"w":1,"h":1},
    "fit":"cover","anchor":"top","items":[]})");
  EXPECT_NE(read_adapt_request(*missing).error().find("missing field `contentBoxes`"), std::string::npos);
  std::string many = R"({"baseFrame":{"x":0,"y":0,"w":1,"h":1},"frame":{"x":0,"y":0,"w":1,"h":1},
    "fit":"cover","anchor":"top","contentBoxes":[],"items":[)";
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + R"({"x":0,"y":0,"w":1,"h":1})";
  EXPECT_NE(read_adapt_request(*json::parse(many + "]}")).error().find("at most 100"), std::string::npos);
}

// Outlines and content boxes are read up to their bounds; one more is refused, naming the bound.
TEST(Adapt, ReadsUpToTheBounds) {
  struct Case {
    const char* key;
    const char* entry;
    std::size_t count;
    const char* refusal;  // empty: accepted
  } cases[] = {{"outline", "[1.5,-2]", kMaxOutlinePoints, ""},
               {"baseOutline", "[1.5,-2]", kMaxOutlinePoints + 1, "expected at most 200000 points"},
               {"contentBoxes", R"({"x":0,"y":0,"w":1,"h":1})", kMaxContentBoxes, ""},
               {"contentBoxes", "null", kMaxContentBoxes + 1, "expected at most 10000 boxes"}};
  for (const Case& c : cases) {
    std::string text = R"({"baseFrame":{"x":0,"y":0,"w":1,"h":1},"frame":{"x":0,"y":0,"w":1,"h":1},)"
                       R"("fit":"cover","anchor":"top","items":[],)";
    if (std::string_view(c.key) != "contentBoxes") text += R"("contentBoxes":[],)";
    text += "\"" + std::string(c.key) + "\":[";
    for (std::size_t i = 0; i < c.count; ++i) (text += i ? "," : "") += c.entry;
    auto v = json::parse(text + "]}");
    ASSERT_TRUE(v) << v.error();
    auto q = read_adapt_request(*v);
    if (*c.refusal == 0) {
      EXPECT_TRUE(q) << c.key << ": " << q.error();
    } else {
      ASSERT_FALSE(q) << c.key;
      EXPECT_NE(q.error().find(c.refusal), std::string::npos) << q.error();
    }
  }
}

TEST(Adapt, NonFiniteWrittenAsNull) {
  AdaptRequest q = base_request();
  q.baseFrame = {0, 0, 0, 0};
  q.items = {Rect{1, 1, 1, 1}};
  std::string out = json::dump(adapt_result_json(adapt_design(q)));
  EXPECT_NE(out.find("null"), std::string::npos);
}

}  // namespace
}  // namespace quorvina::core::adapt
