// The free-position search, stamping, and the placement pass.
#include "nest/pass.hpp"

#include <gtest/gtest.h>

#include <random>

#include "nest/nest.hpp"
#include "nest/tests/checker.hpp"
#include "nest/tests/support.hpp"

namespace quorvina::core::nest {
namespace {

using testing::rect;
using testing::rect_variant;
using testing::variant_of;

// Checks placement in layers: sheets are built with place_on_sheet and searched with
// find_position, then whole piece orders go through nest_pass by way of PassFixture, which turns a
// request into pieces and pass inputs. Rows count downward from 0, and the best position is the
// one with the smallest bottom. Most expected positions are worked out from small rectangles; the
// final test instead compares two searches on random sheets. The order of stamps matters, because
// each one changes the rows and the first open row that later searches read.
Sheet sheet_of(std::int32_t width) {
  Sheet s;
  s.width = width;
  return s;
}

TEST(FindPosition, EmptySheetAndEmptyShape) {
  Sheet s = sheet_of(10);
  const std::vector<PieceVariant> v{rect_variant(3, 2)};
  const auto p = find_position(s, v, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 0);
  EXPECT_EQ(p->y, 0);
  EXPECT_EQ(p->bottom, 2);
  // An empty shape goes to (0, firstOpenRow), even over occupied cells.
  place_on_sheet(s, rect_variant(10, 1), 0, 0);
  // Row 0 is full over all ten columns, so row 1 is the first open row. Columns 0 to 3 of it are
  // taken here, yet the empty shape still lands on them.
  place_on_sheet(s, rect_variant(4, 1), 0, 1);
  const std::vector<PieceVariant> empty{variant_of({"..", ".."}, 1)};
  const auto q = find_position(s, empty, 100);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->x, 0);
  EXPECT_EQ(q->y, 1);
}

TEST(FindPosition, LowestThenLeftmostWithJumps) {
  Sheet s = sheet_of(12);
  place_on_sheet(s, rect_variant(3, 4), 0, 0);
  place_on_sheet(s, rect_variant(2, 4), 5, 0);
  place_on_sheet(s, rect_variant(3, 2), 9, 0);
  // A 2 x 3 piece fits in the gap at columns 3-4, a 3 x 3 one first at (7, 2), over the short block.
  const std::vector<PieceVariant> two{rect_variant(2, 3)};
  const auto a = find_position(s, two, 1000);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::pair(a->x, a->y), std::pair(3, 0));
  const std::vector<PieceVariant> three{rect_variant(3, 3)};
  const auto b = find_position(s, three, 1000);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::pair(b->x, b->y), std::pair(7, 2));
  // Bounded below that bottom: nothing.
  EXPECT_FALSE(find_position(s, three, 5));
  // The piece ends at 2 + 3 = 5 and the bound is exclusive, so 5 rejects it and 6 lets it through.
  EXPECT_TRUE(find_position(s, three, 6));
}

TEST(FindPosition, EqualBottomKeepsTheEarlierVariant) {
  Sheet s = sheet_of(10);
  place_on_sheet(s, rect_variant(2, 1), 0, 0);
  // Variant 0 is a full 3 x 2 block (goes to (2, 0)); variant 1 is empty on top and would fit at (0, 0).
  const std::vector<PieceVariant> v{rect_variant(3, 2), variant_of({"..", "##"})};
  // Both variants end at row 2, variant 0 from (2, 0) and variant 1 from (0, 0). A later variant
  // must end strictly higher to win, so the tie stays with variant 0 although variant 1 lies
  // further left.
  const auto p = find_position(s, v, 1000);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->variant, 0u);
  EXPECT_EQ(std::pair(p->x, p->y), std::pair(2, 0));
}

// A tilted variant replaces the untilted one only if it ends at least three rows earlier. Against
// a bottom of 10, height 7 wins and height 8 does not, whichever sign the tilt has.
TEST(FindPosition, TiltedVariantNeedsThreeRows) {
  struct Case {
    std::int32_t tiltedHeight;
    double tilt;
    std::size_t want;
  };
  // The untilted variant reaches bottom 10.
  const std::vector<Case> cases = {
      {9, 0.0, 1},  // untilted: strictly smaller is enough
      {10, 0.0, 0}, {9, 5.0, 0}, {8, 5.0, 0}, {7, 5.0, 1}, {7, -3.0, 1},
  };
  for (const auto& c : cases) {
    const Sheet s = sheet_of(10);
    const std::vector<PieceVariant> v{rect_variant(1, 10), rect_variant(2, c.tiltedHeight, 0, c.tilt)};
    const auto p = find_position(s, v, 1000);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->variant, c.want) << c.tiltedHeight << " tilt " << c.tilt;
  }
}

TEST(FindPosition, KeepsTheSpacingButTouchesTheEdges) {
  Sheet s = sheet_of(10);
  const std::vector<PieceVariant> v{rect_variant(2, 2, 2)};
  place_on_sheet(s, v[0], 0, 0);
  const auto p = find_position(s, v, 1000);
  ASSERT_TRUE(p);
  // The first piece fills columns 0 and 1, and the spacing of 2 keeps columns 2 and 3 free, so x
  // is 4. y stays 0 because spacing that reaches above the sheet does not push a piece down.
  EXPECT_EQ(std::pair(p->x, p->y), std::pair(4, 0));
  // Too wide for the sheet: skipped.
  const std::vector<PieceVariant> wide{rect_variant(11, 1)};
  EXPECT_FALSE(find_position(s, wide, 1000));
}

TEST(PlaceOnSheet, MergesAndAdvancesFirstOpenRow) {
  Sheet s = sheet_of(4);
  place_on_sheet(s, variant_of({"##..", "#..."}), 0, 0);
  place_on_sheet(s, variant_of({"##", "##"}), 2, 0);
  // A row holds inclusive start and end pairs. In row 0 the runs 0-1 and 2-3 touch and become one;
  // in row 1 column 1 is still free, so two runs remain and the first open row stops there.
  EXPECT_EQ(s.rows[0], (RunRow{0, 3}));
  EXPECT_EQ(s.rows[1], (RunRow{0, 0, 2, 3}));
  EXPECT_EQ(s.firstOpenRow, 1);
  EXPECT_EQ(s.usedLength, 2);
  // Filling the single gap joins the runs 0-0 and 2-3, and the first open row moves past row 1 to
  // 2, which equals the used length.
  place_on_sheet(s, variant_of({"#"}), 1, 1);
  EXPECT_EQ(s.rows[1], (RunRow{0, 3}));
  EXPECT_EQ(s.firstOpenRow, 2);
}

TEST(BlockPlacements, TableMatchesRotatingTheLayout) {
  // A 7 x 4 layout with one 3 x 2 member at (1, 2) in its own rotation 90.
  NestPiece block;
  block.blockWidth = 7;
  block.blockHeight = 4;
  block.members = {BlockMember{"m", 1, 2, 3, 2, 90}};
  // Drawing the member into a mask of the whole layout gives an independent expectation: the
  // bounding box of its cells after rotate_mask must match what block_placements returns.
  std::vector<std::uint8_t> cells(28, 0);
  for (int y = 2; y < 4; ++y)
    for (int x = 1; x < 4; ++x) cells[y * 7 + x] = 1;
  for (std::int32_t R : {0, 90, 180, 270}) {
    const CellMask m = rotate_mask(7, 4, cells, R);
    // The minimums start past the mask and the maximums before it, so the first set cell replaces
    // all four.
    int minX = m.w, minY = m.h, maxX = -1, maxY = -1;
    for (int y = 0; y < m.h; ++y)
      for (int x = 0; x < m.w; ++x)
        if (m.cells[y * m.w + x]) {
          minX = std::min(minX, x), minY = std::min(minY, y), maxX = std::max(maxX, x),
          maxY = std::max(maxY, y);
        }
    std::vector<Placement> out;
    block_placements(block, R, 100, 200, 3, out);
    ASSERT_EQ(out.size(), 1u);
    // The block's turn adds to the member's own: R = 270 gives (270 + 90) % 360 = 0. At 90 and 270
    // the box comes out 2 x 3 instead of 3 x 2.
    EXPECT_EQ(out[0], (Placement{"m", 100 + minX, 200 + minY, (R + 90) % 360, 0.0, maxX - minX + 1,
                                 maxY - minY + 1, 3}))
        << R;
  }
}

struct PassFixture {
  NestRequest request;
  JobPieces job;
  PassInputs inputs;
  std::atomic<bool> cancel{false};

  // The pieces are built from the member request, not from r, which has been moved from by then.
  // This relies on request being declared before job. inputs.cancel points into this object, so
  // the fixture must outlive each run.
  explicit PassFixture(NestRequest r) : request(std::move(r)), job(build_pieces(request)) {
    inputs.pieces = job.pieces;
    inputs.unplaced = job.unplaced;
    inputs.widthCells = request.widthCells;
    inputs.maxLengthCells = request.maxLengthCells;
    inputs.keepGarments = request.keepGarments;
    inputs.searchStart = Clock::now();
    inputs.deadline = deadline_after(inputs.searchStart, request.timeLimitMs);
    inputs.cancel = &cancel;
  }
  std::optional<NestResult> run(std::vector<std::uint32_t> order, bool withDeadline = false) {
    return nest_pass(order, withDeadline, inputs);
  }
};

TEST(NestPass, EmptyOrder) {
  PassFixture f(testing::request_of(10, {}));
  const auto r = f.run({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->placements.empty());
  // Even without pieces a pass reports one sheet, of length 0, and counts as a pass.
  EXPECT_EQ(r->sheets, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(r->lengthCells, 0);
  EXPECT_EQ(r->passes, 1u);
}

TEST(NestPass, LengthLimitAndFreshSheet) {
  auto req = testing::request_of(
      10, {rect("a", 10, 50), rect("b", 10, 50), rect("c", 10, 1), rect("d", 10, 150), rect("e", 10, 1)});
  req.maxLengthCells = 100;
  PassFixture f(req);
  const auto r = f.run({0, 1, 2, 3, 4});
  ASSERT_TRUE(r);
  // b ends at 100 on sheet 0; c would end at 101 and opens sheet 1; d (150 long) opens sheet 2; e goes back
  // to sheet 1, the first sheet with room.
  const std::vector<std::pair<std::uint64_t, std::int32_t>> want = {{0, 0}, {0, 50}, {1, 0}, {2, 0}, {1, 1}};
  ASSERT_EQ(r->placements.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(std::pair(r->placements[i].sheet, r->placements[i].y), want[i]) << i;
  // The limit of 100 does not stop a piece that is longer by itself: d gets a fresh sheet of
  // length 150. The total is 100 + 2 + 150 = 252.
  EXPECT_EQ(r->sheets, (std::vector<std::uint64_t>{100, 2, 150}));
  EXPECT_EQ(r->lengthCells, 252);
  EXPECT_TRUE(testing::check_layout(req, *r).empty()) << testing::describe(testing::check_layout(req, *r));
}

TEST(NestPass, FailedAreaSkipsTheSheet) {
  // b (2 x 30, area 60) fails on sheet 0 and opens sheet 1. c (10 x 10, area 100) would fit on sheet 0
  // but is not tried there; d (area 1) is.
  auto req =
      testing::request_of(10, {rect("a", 10, 80), rect("b", 2, 30), rect("c", 10, 10), rect("d", 1, 1)});
  // Sheet 0 has 20 rows left after a, too few for b's 30. From then on sheet 0 is skipped for
  // areas of 60 or more, so c is not tried although it would end at 90.
  req.maxLengthCells = 100;
  PassFixture f(req);
  const auto r = f.run({0, 1, 2, 3});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::pair(r->placements[1].sheet, r->placements[1].y), std::pair(std::uint64_t{1}, 0));
  EXPECT_EQ(std::pair(r->placements[2].sheet, r->placements[2].y), std::pair(std::uint64_t{1}, 30));
  EXPECT_EQ(std::pair(r->placements[3].sheet, r->placements[3].y), std::pair(std::uint64_t{0}, 80));
}

TEST(NestPass, KeepGarmentsUsesOnlyTheLastSheet) {
  for (bool keep : {false, true}) {
    // a leaves columns 5 to 9 of sheet 0 free, but b needs the full width and opens sheet 1. c
    // fits beside a on sheet 0, or below b on sheet 1 when only the last sheet may be used.
    auto req = testing::request_of(10, {rect("a", 5, 100), rect("b", 10, 50), rect("c", 5, 50)});
    req.maxLengthCells = 100;
    req.keepGarments = keep;
    PassFixture f(req);
    const auto r = f.run({0, 1, 2});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->placements[2].sheet, keep ? 1u : 0u);
    EXPECT_TRUE(testing::check_layout(req, *r).empty());
  }
}

TEST(NestPass, DeadlineAndCancel) {
  PassFixture f(testing::request_of(10, {rect("a", 2, 2), rect("b", 2, 2)}));
  f.inputs.deadline = f.inputs.searchStart;  // passed as soon as the clock moves
  while (Clock::now() <= f.inputs.deadline) {
  }
  EXPECT_FALSE(f.run({0, 1}, true));
  // Without the deadline flag the expired time is ignored, while the cancel flag stops a pass
  // either way.
  EXPECT_TRUE(f.run({0, 1}, false));
  f.cancel = true;
  EXPECT_FALSE(f.run({0, 1}, false));
  EXPECT_TRUE(f.run({}, false));  // no piece placed, no check made
}

}  // namespace
}  // namespace quorvina::core::nest

namespace quorvina::core::nest {
namespace {

// The fast search finds exactly the position of the plain scan, on random sheets and shapes.
TEST(FirstFit, AgreesWithThePlainScan) {
  std::mt19937 gen(5);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  int found = 0;
  for (int round = 0; round < 400; ++round) {
    Sheet s = sheet_of(pick(5, 60));
    const int spacing = pick(0, 3);
    const int stamps = pick(0, 30);
    for (int i = 0; i < stamps; ++i) {
      std::vector<std::string> rows(static_cast<std::size_t>(pick(1, 8)));
      const int w = pick(1, std::min(10, s.width));
      for (auto& row : rows) {
        row.clear();
        for (int x = 0; x < w; ++x) row += pick(0, 2) ? '#' : '.';
      }
      place_on_sheet(s, variant_of(rows), pick(0, s.width - w), pick(0, 20));
    }
    // Overwrites the value left by stamping, so the two searches are also compared from start rows
    // that do not match the sheet's contents.
    s.firstOpenRow = pick(0, 3);
    for (int probe = 0; probe < 5; ++probe) {
      std::vector<std::string> rows(static_cast<std::size_t>(pick(1, 7)));
      const int w = pick(1, 12);
      for (auto& row : rows) {
        row.clear();
        for (int x = 0; x < w; ++x) row += pick(0, 3) ? '#' : '.';
      }
      if (w > s.width) continue;
      const PieceVariant v = variant_of(rows, spacing);
      // About a quarter of the probes get a small bound, so that failed searches are compared as
      // well as successful ones.
      const std::int64_t bound = pick(0, 3) == 0 ? pick(1, 30) : std::numeric_limits<std::int64_t>::max();
      std::int32_t fx = -1, fy = -1, rx = -1, ry = -1;
      const bool fast = detail::first_fit(s, v, bound, fx, fy);
      const bool plain = detail::first_fit_reference(s, v, bound, rx, ry);
      ASSERT_EQ(fast, plain) << round << " " << probe;
      if (fast) {
        ++found;
        ASSERT_EQ(std::pair(fx, fy), std::pair(rx, ry)) << round << " " << probe;
      }
    }
  }
  // Guards against a test that passes because both searches nearly always fail; at most 400 * 5 =
  // 2000 probes are made.
  EXPECT_GT(found, 100);
}

}  // namespace
}  // namespace quorvina::core::nest
