// Placement refinement: the slide, the spacing rules, the sheet lengths and the request reading.
#include "nest/refine.hpp"

#include <gtest/gtest.h>

namespace quorvina::core::nest {
namespace {

RefineItem box(std::string id, std::int32_t w, std::int32_t h, std::int32_t x, std::int32_t y,
               std::uint64_t sheet = 0) {
  RefineItem it{std::move(id), w, h, {}, x, y, sheet};
  for (std::int32_t i = 0; i < h; ++i) it.fill.push_back({0, w - 1});
  return it;
}

RefineResult refine(std::vector<RefineItem> items, std::int32_t width = 100, std::int32_t spacing = 0) {
  return refine_layout(RefineRequest{std::move(items), width, spacing});
}

const RefinedPosition& at(const RefineResult& r, const std::string& id) {
  for (const auto& p : r.positions)
    if (p.id == id) return p;
  static RefinedPosition none{"?", -1, -1};
  return none;
}

TEST(Refine, EmptyAndSheetLengths) {
  EXPECT_EQ(refine_result_json(refine({})), R"({"positions":{},"sheets":[]})");
  RefineResult r = refine({box("a", 3, 4, 10, 10, 2)});
  EXPECT_EQ(r.sheets, (std::vector<std::uint64_t>{0, 0, 4}));
  // A piece that cannot move and lies above row 0 gives a sheet length of 0, not a negative one.
  r = refine({box("n", 3, 4, -5, -9)});
  EXPECT_EQ(r.sheets, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(at(r, "n").x, -5);
  EXPECT_EQ(at(r, "n").y, -9);
}

TEST(Refine, SinglePieceSlidesToTheCorner) {
  RefineResult r = refine({box("a", 3, 3, 5, 7)});
  EXPECT_EQ(at(r, "a").x, 0);
  EXPECT_EQ(at(r, "a").y, 0);
  EXPECT_EQ(r.sheets[0], 3u);
}

TEST(Refine, WiderThanTheSheetDoesNotMoveUp) {
  RefineResult r = refine({box("wide", 120, 2, 0, 30)}, 100);
  EXPECT_EQ(at(r, "wide").x, 0);
  EXPECT_EQ(at(r, "wide").y, 30);
  // Beyond maxX it can only move left, by a step that lands at maxX or less, then up.
  r = refine({box("b", 10, 2, 95, 30)}, 100);
  EXPECT_EQ(at(r, "b").x, 0);
  EXPECT_EQ(at(r, "b").y, 0);
}

TEST(Refine, SpacingKeepsRowsFreeAndIgnoresTheMarginOutsideTheSheet) {
  RefineResult r = refine({box("top", 10, 5, 0, 0), box("below", 10, 5, 0, 40)}, 100, 2);
  EXPECT_EQ(at(r, "top").y, 0);
  EXPECT_EQ(at(r, "below").x, 0);  // its margin left of column 0 is ignored
  EXPECT_EQ(at(r, "below").y, 7);  // two empty rows between them
  EXPECT_EQ(r.sheets[0], 12u);
  // Side by side: two free columns between them.
  r = refine({box("left", 10, 5, 0, 0), box("right", 10, 5, 50, 0)}, 100, 2);
  EXPECT_EQ(at(r, "right").x, 12);
  // No spacing: pieces touch.
  r = refine({box("left", 10, 5, 0, 0), box("right", 10, 5, 50, 0)}, 100, 0);
  EXPECT_EQ(at(r, "right").x, 10);
}

TEST(Refine, ShapesSlideIntoEachOthersGaps) {
  // An L-shaped piece at the top left and a small square that fits inside its notch.
  RefineItem l{"L", 10, 10, {}, 0, 0, 0};
  for (int i = 0; i < 10; ++i) l.fill.push_back(i < 3 ? RunRow{0, 9} : RunRow{0, 2});
  RefineResult r = refine({l, box("sq", 4, 4, 30, 30)}, 40, 1);
  EXPECT_EQ(at(r, "sq").x, 4);
  EXPECT_EQ(at(r, "sq").y, 4);
}

TEST(Refine, RepeatedIdsAndShortFills) {
  RefineResult r = refine({box("a", 2, 2, 0, 0), box("a", 2, 2, 0, 20)});
  ASSERT_EQ(r.positions.size(), 1u);
  EXPECT_EQ(at(r, "a").y, 2);  // the piece handled last
  RefineItem shortfill = box("s", 4, 10, 0, 20);
  shortfill.fill.resize(2);
  r = refine({box("t", 4, 3, 0, 0), shortfill});
  EXPECT_EQ(at(r, "s").y, 3);
  EXPECT_EQ(r.sheets[0], 13u);  // h counts for the length
}

TEST(Refine, ItemsOnTheirOwnSheets) {
  RefineResult r = refine({box("a", 5, 5, 10, 10, 0), box("b", 5, 5, 10, 10, 1), box("c", 5, 5, 3, 20, 1)});
  EXPECT_EQ(at(r, "a").x, 0);
  EXPECT_EQ(at(r, "b").y, 0);
  EXPECT_EQ(at(r, "c").y, 5);
  EXPECT_EQ(r.sheets, (std::vector<std::uint64_t>{5, 10}));
}

TEST(Refine, FitsAtSeesOnlyTheMovingPiecesSpacing) {
  Sheet sheet;
  sheet.width = 20;
  mark_runs(sheet.rows, RowRuns{{5, 9}}, 0, 3);
  RefinePiece p{"p", {{0, 1}}, 2, 1, 0, 0, dilate_runs(RowRuns{{0, 1}}, 1)};
  EXPECT_TRUE(fits_at(p, sheet, 0, 3, 1));   // columns 0..1 dilated to -1..2, clipped to 0..2
  EXPECT_TRUE(fits_at(p, sheet, 2, 3, 1));   // dilated 1..4: free
  EXPECT_FALSE(fits_at(p, sheet, 3, 3, 1));  // dilated 2..5 meets column 5
  EXPECT_FALSE(fits_at(p, sheet, 3, 2, 1));  // one row above, the disc reaches row 3 at 2..5
  EXPECT_TRUE(fits_at(p, sheet, 11, 3, 1));
}

TEST(Refine, RequestReadingAndChecks) {
  auto v = json::parse(R"({"items":[{"id":"a","w":2,"h":1,"fill":[[0,1,7]],"x":-9999999,"y":3,"sheet":0,
    "more":true}],"widthCells":10,"spacingCells":0})");
  auto r = read_refine_request(*v);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->items[0].fill[0], (RunRow{0, 1}));  // the odd last number is ignored
  EXPECT_TRUE(refine_request_valid(*r));
  EXPECT_EQ(refine_layout(*r).positions[0].x, -9999999);

  struct Case {
    const char* what;
    std::function<void(RefineRequest&)> change;
  } cases[] = {
      {"width 0", [](RefineRequest& q) { q.widthCells = 0; }},
      {"spacing -1", [](RefineRequest& q) { q.spacingCells = -1; }},
      {"spacing beyond the bound", [](RefineRequest& q) { q.spacingCells = kMaxRefineSpacing + 1; }},
      {"w 0", [](RefineRequest& q) { q.items[0].w = 0; }},
      {"h 0", [](RefineRequest& q) { q.items[0].h = 0; }},
      {"x -10000000", [](RefineRequest& q) { q.items[0].x = -10000000; }},
      {"x min", [](RefineRequest& q) { q.items[0].x = std::numeric_limits<std::int32_t>::min(); }},
      {"y 10000000", [](RefineRequest& q) { q.items[0].y = 10000000; }},
      {"sheet beyond the bound", [](RefineRequest& q) { q.items[0].sheet = kMaxSheetIndex + 1; }},
  };
  for (const auto& c : cases) {
    RefineRequest q = *r;
    c.change(q);
    EXPECT_FALSE(refine_request_valid(q)) << c.what;
  }
  const char* faults[] = {
      R"({"items":[],"widthCells":10})",
      R"({"items":[{"id":"a","w":2,"h":1,"fill":[[0.5]],"x":0,"y":0,"sheet":0}],"widthCells":1,"spacingCells":0})",
      R"({"items":[{"id":"a","w":2,"h":1,"fill":[],"x":0,"y":0,"sheet":-1}],"widthCells":1,"spacingCells":0})",
      R"({"items":[{"id":"a","w":2,"h":1,"fill":[],"x":0,"y":0}],"widthCells":1,"spacingCells":0})",
      R"({"items":{},"widthCells":1,"spacingCells":0})",
      R"({"items":[],"widthCells":2147483648,"spacingCells":0})",
  };
  for (const char* f : faults) EXPECT_FALSE(read_refine_request(*json::parse(f))) << f;
}

TEST(Refine, ResultJson) {
  RefineResult r{{{"a\"b", 1, -2}}, {3, 0}};
  EXPECT_EQ(refine_result_json(r), R"({"positions":{"a\"b":{"x":1,"y":-2}},"sheets":[3,0]})");
}

}  // namespace
}  // namespace quorvina::core::nest
