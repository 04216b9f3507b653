// Masks, row runs, the spacing disc and run stamping.
#include "nest/mask.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvina::core::nest {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  // An int pointer can't become a byte, so the braces pick the constructor from two iterators,
  // which converts each int to a byte.
  return {v.begin(), v.end()};
}

// Entry dy + r holds how far the disc reaches sideways in row dy. The values agree with
// floor(sqrt(r * r + r - dy * dy)): for r = 4, dy = 3 gives sqrt(11), so 3, and dy = 4 gives
// sqrt(4) = 2.
TEST(DiscHalfWidths, Table) {
  const std::vector<std::pair<int, std::vector<std::int32_t>>> cases = {
      {0, {0}},
      {1, {1, 1, 1}},
      {2, {1, 2, 2, 2, 1}},
      {3, {1, 2, 3, 3, 3, 2, 1}},
      {4, {2, 3, 4, 4, 4, 4, 4, 3, 2}},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(disc_half_widths(r), want) << "r=" << r;
}

TEST(RotateMask, SizesAndCells) {
  // 3 x 2:  row 0 = 7 0 0, row 1 = 0 0 5
  const auto src = bytes({7, 0, 0, 0, 0, 5});
  struct Case {
    int rotation, w, h;
    std::vector<std::uint8_t> cells;
  };
  // Rotation 0 keeps the values 7 and 5, while the turned masks hold 1 for an occupied cell. This
  // shape looks the same after half a turn, so 90 and 270 give equal cells and can't be told apart
  // here; the next test does that.
  const std::vector<Case> cases = {
      {0, 3, 2, bytes({7, 0, 0, 0, 0, 5})},
      {90, 2, 3, bytes({0, 1, 0, 0, 1, 0})},
      {180, 3, 2, bytes({1, 0, 0, 0, 0, 1})},
      {270, 2, 3, bytes({0, 1, 0, 0, 1, 0})},
  };
  for (const auto& c : cases) {
    const CellMask m = rotate_mask(3, 2, src, c.rotation);
    EXPECT_EQ(m.w, c.w) << c.rotation;
    EXPECT_EQ(m.h, c.h) << c.rotation;
    EXPECT_EQ(m.cells, c.cells) << c.rotation;
  }
}

TEST(RotateMask, QuarterTurnsOfAnAsymmetricShape) {
  // 2 x 3 "L": (0,0) (0,1) (0,2) (1,2)
  const auto src = bytes({1, 0, 1, 0, 1, 1});
  // 90 turns clockwise: cell (x, y) goes to (h - 1 - y, x), so the L's foot at (1, 2) lands at (0,
  // 1).
  const CellMask r90 = rotate_mask(2, 3, src, 90);  // 3 x 2
  EXPECT_EQ(r90.cells, bytes({1, 1, 1, 1, 0, 0}));
  const CellMask r270 = rotate_mask(2, 3, src, 270);
  EXPECT_EQ(r270.cells, bytes({0, 0, 1, 1, 1, 1}));
  // Four quarter turns give the shape back.
  CellMask m{2, 3, src};
  // Width and height swap with each turn, so they are taken from the last result.
  for (int i = 0; i < 4; ++i) m = rotate_mask(m.w, m.h, m.cells, 90);
  EXPECT_EQ(m.cells, src);
}

// A run is an inclusive start and end, so a single cell at column 1 is 1, 1. Runs that reach the
// last column must be closed at the row's end.
TEST(RowRuns, RowsOfAMask) {
  // 5 wide: full row, empty row, 1 1 0 1 1, 0 1 0 0 1
  const auto cells = bytes({1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 1, 0, 0, 1});
  const RowRuns rows = row_runs(cells, 5, 4);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (RunRow{0, 4}));
  EXPECT_TRUE(rows[1].empty());
  EXPECT_EQ(rows[2], (RunRow{0, 1, 3, 4}));
  EXPECT_EQ(rows[3], (RunRow{1, 1, 4, 4}));
}

// Runs are sorted and joined when they overlap or touch: 0..3, 4..4 and 5..7 become 0..7, while
// the free column 4 keeps 0..3 and 5..6 apart. A run that ends before it starts, such as 3..1, is
// dropped.
TEST(NormalizeRuns, Table) {
  const std::vector<std::pair<std::vector<nest::Run>, RunRow>> cases = {
      {{}, {}},
      {{{5, 7}, {0, 3}, {4, 4}}, {0, 7}},
      {{{0, 3}, {5, 6}}, {0, 3, 5, 6}},
      {{{0, 9}, {2, 3}}, {0, 9}},
      {{{4, 6}, {0, 2}, {3, 3}}, {0, 6}},
      {{{3, 5}, {3, 1}}, {3, 5}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_runs(in), want);
}

TEST(DilateRuns, SingleCell) {
  const RowRuns one{{0, 0}};
  EXPECT_EQ(dilate_runs(one, 1), (RowRuns{{0, 2}, {0, 2}, {0, 2}}));
  EXPECT_EQ(dilate_runs(one, 2), (RowRuns{{1, 3}, {0, 4}, {0, 4}, {0, 4}, {1, 3}}));
}

TEST(DilateRuns, ZeroIsAnExactCopy) {
  // The runs 0..1 and 2..3 touch on purpose: normalizing them would give 0..3 and fail the
  // comparison.
  const RowRuns rows{{0, 1, 2, 3}, {}, {5, 5}};
  EXPECT_EQ(dilate_runs(rows, 0), rows);
}

TEST(DilateRuns, OneColumnGapCloses) {
  const RowRuns rows = row_runs(bytes({1, 0, 1}), 3, 1);
  EXPECT_EQ(rows[0], (RunRow{0, 0, 2, 2}));
  EXPECT_EQ(normalize_runs({{0, 0}, {2, 2}}), (RunRow{0, 0, 2, 2}));
  // Columns 0 and 2 grow to 0..2 and 2..4, which overlap and join to 0..4.
  EXPECT_EQ(dilate_runs(rows, 1), (RowRuns{{0, 4}, {0, 4}, {0, 4}}));
}

TEST(DilateRuns, MatchesTheDiscCellByCell) {
  // A ragged shape with an empty row; every dilated cell must equal the union of discs.
  const int w = 6, h = 5;
  const auto cells = bytes({1, 0, 0, 1, 1, 0,  //
                            0, 0, 0, 0, 1, 0,  //
                            0, 0, 0, 0, 0, 0,  //
                            1, 1, 0, 0, 0, 1,  //
                            0, 0, 0, 1, 0, 0});
  for (int r = 1; r <= 4; ++r) {
    const RowRuns d = dilate_runs(row_runs(cells, w, h), r);
    ASSERT_EQ(d.size(), static_cast<std::size_t>(h + 2 * r));
    const auto hw = disc_half_widths(r);
    for (int oy = 0; oy < h + 2 * r; ++oy) {
      for (int ox = 0; ox < w + 2 * r; ++ox) {
        bool want = false;
        for (int y = 0; y < h && !want; ++y)
          for (int x = 0; x < w && !want; ++x) {
            if (!cells[y * w + x]) continue;
            // Takes the shift by r back out: output cell (ox, oy) stands for source cell (ox - r,
            // oy - r).
            const int dy = oy - r - y, dx = ox - r - x;
            // The checks on dy come first, as they keep the index into hw within its 2r + 1
            // entries.
            want = dy >= -r && dy <= r && dx >= -hw[dy + r] && dx <= hw[dy + r];
          }
        bool got = false;
        const RunRow& row = d[oy];
        for (std::size_t j = 0; j < row.size(); j += 2) got = got || (ox >= row[j] && ox <= row[j + 1]);
        EXPECT_EQ(got, want) << "r=" << r << " at " << ox << "," << oy;
      }
    }
  }
}

TEST(ResizeRows, GrowsAndShrinks) {
  RowRuns rows{{1, 2}};
  resize_rows(rows, 3);
  EXPECT_EQ(rows, (RowRuns{{1, 2}, {}, {}}));
  resize_rows(rows, 0);
  EXPECT_TRUE(rows.empty());
}

TEST(MarkRuns, NeverMerges) {
  RowRuns sheet{{12, 20}};
  // The run moves by 10 to 12..14 and goes in before 12..20, which has the same start. Rows stay
  // ordered by start, but their runs may overlap, unlike those of normalize_runs.
  mark_runs(sheet, RowRuns{{2, 4}}, 10, 0);
  EXPECT_EQ(sheet[0], (RunRow{12, 14, 12, 20}));
  mark_runs(sheet, RowRuns{{0, 1, 30, 31}}, 10, 0);
  EXPECT_EQ(sheet[0], (RunRow{10, 11, 12, 14, 12, 20, 40, 41}));
  mark_runs(sheet, RowRuns{{9, 9}}, 12, 0);  // touching 12..20 ends stays separate, after starts < 21
  EXPECT_EQ(sheet[0], (RunRow{10, 11, 12, 14, 12, 20, 21, 21, 40, 41}));
}

TEST(MarkRuns, GrowsTheSheetAndSkipsRowsAbove) {
  RowRuns sheet;
  // The three rows land on sheet rows 2 to 4, so the sheet grows to five rows, and the empty row
  // adds nothing to row 3.
  mark_runs(sheet, RowRuns{{0, 0}, {}, {1, 2}}, 3, 2);
  EXPECT_EQ(sheet, (RowRuns{{}, {}, {3, 3}, {}, {4, 5}}));
  RowRuns top;
  // At y = -2 the first two rows fall above the sheet and the third lands on row 0. At y = -5 no
  // row is left, and the sheet must not grow.
  mark_runs(top, RowRuns{{0, 0}, {1, 1}, {2, 2}}, 0, -2);
  EXPECT_EQ(top, (RowRuns{{2, 2}}));
  RowRuns none;
  mark_runs(none, RowRuns{{0, 0}, {1, 1}}, 0, -5);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace quorvina::core::nest

namespace quorvina::core::nest {
namespace {

TEST(DilateRuns, LargeRadiusStaysExact) {
  // One cell grown by r = 1000: 2001 rows, the middle one 2001 wide, the ends floor(sqrt(1000)) = 31.
  const RowRuns d = dilate_runs(RowRuns{{0, 0}}, 1000);
  ASSERT_EQ(d.size(), 2001u);
  EXPECT_EQ(d[1000], (RunRow{0, 2000}));
  // Column 1000 is the centre after the shift by r, so the end rows span 969 to 1031.
  EXPECT_EQ(d[0], (RunRow{1000 - 31, 1000 + 31}));
  // A negative radius gives an empty table.
  EXPECT_TRUE(disc_half_widths(-1).empty());
}

}  // namespace
}  // namespace quorvina::core::nest
