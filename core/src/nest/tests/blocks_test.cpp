// Garment blocks: grouping, layouts, rotations, abandonment and member placements.
#include "nest/blocks.hpp"

#include <gtest/gtest.h>

#include <random>

#include "nest/nest.hpp"
#include "nest/tests/checker.hpp"
#include "nest/tests/support.hpp"

namespace quorvina::core::nest {
namespace {

using testing::rect;
using testing::request_of;
using testing::shape;

NestResult run(const NestRequest& req) {
  NestContext ctx;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  NestResult r = nest_run(req, flag, ctx);
  const auto problems = testing::check_layout(req, r);
  EXPECT_TRUE(problems.empty()) << testing::describe(problems);
  return r;
}

std::vector<std::string> item_ids(const NestRequest& req) {
  std::vector<std::string> ids;
  for (const auto& p : build_pieces(req).pieces) ids.push_back(p.id);
  return ids;
}

TEST(Grouping, WhichPiecesBecomeBlocks) {
  auto req = request_of(
      20, {rect("a", 2, 2, {0}, 7), rect("b", 3, 3), rect("c", 4, 4, {0}, 7), rect("d", 2, 2, {0}, 5),
           rect("e", 30, 1, {0}, 5), rect("f", 1, 1, {0}, -3), rect("g", 1, 2, {0}, -3)});
  EXPECT_EQ(item_ids(req), (std::vector<std::string>{"a", "b", "c", "d", "f", "g"}));
  req.keepGarments = true;
  // Garment 7 takes the place of its last piece c; garment 5 has one fitting piece; -3 is a block.
  EXPECT_EQ(item_ids(req), (std::vector<std::string>{"b", "bloque-7", "d", "bloque--3"}));
  const NestResult r = run(req);
  for (const auto& p : r.placements) EXPECT_EQ(p.id.rfind("bloque", 0), std::string::npos);
  EXPECT_EQ(r.unplaced, (std::vector<std::string>{"e"}));
}

TEST(Grouping, AbandonedWhenAMemberHasOnlyTiltedVariants) {
  NestMask tilted = rect("t", 30, 2, {0}, 1);  // too wide itself, its tilted variant fits
  tilted.tilts.push_back(NestTilt{10.0, 5, 3, std::vector<std::uint8_t>(15, 1)});
  auto req = request_of(20, {rect("a", 2, 2, {0}, 1), rect("b", 6, 2, {0}, 1), tilted});
  req.keepGarments = true;
  // Member order is by area: t (own mask 60), b 12, a 4.
  EXPECT_EQ(item_ids(req), (std::vector<std::string>{"t", "b", "a"}));
  run(req);
}

NestPiece block_of(NestRequest req) {
  req.keepGarments = true;
  const JobPieces job = build_pieces(req);
  EXPECT_EQ(job.pieces.size(), 1u);
  EXPECT_FALSE(job.pieces.at(0).members.empty());
  return job.pieces.at(0);
}

TEST(Blocks, LayoutsByCandidateWidth) {
  // Three pieces of garment 1: 4 x 6, 3 x 5, 2 x 4 (member order by area), spacing 1.
  struct Case {
    BlockLayout layout;
    std::int32_t width;
    std::int32_t blockWidth, blockHeight;
    std::vector<std::pair<std::int32_t, std::int32_t>> at;
  };
  const std::vector<Case> cases = {
      // row: 4+1 + 3+1 + 2+1 = 12 wide, side by side with one free column between.
      {BlockLayout::Row, 40, 11, 6, {{0, 0}, {5, 0}, {9, 0}}},
      // row capped at the sheet width 9: the third piece goes under the second.
      {BlockLayout::Row, 9, 8, 10, {{0, 0}, {5, 0}, {5, 6}}},
      // column: t = 4, stacked.
      {BlockLayout::Column, 40, 4, 17, {{0, 0}, {0, 7}, {0, 13}}},
  };
  for (const auto& c : cases) {
    auto req =
        request_of(c.width, {rect("a", 2, 4, {0}, 1), rect("b", 4, 6, {0}, 1), rect("c", 3, 5, {0}, 1)}, 1);
    req.blockLayout = c.layout;
    const NestPiece b = block_of(req);
    EXPECT_EQ(std::pair(b.blockWidth, b.blockHeight), std::pair(c.blockWidth, c.blockHeight));
    ASSERT_EQ(b.members.size(), 3u);
    EXPECT_EQ(b.members[0].id, "b");
    EXPECT_EQ(b.members[2].id, "a");
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(std::pair(b.members[i].x, b.members[i].y), c.at[i]) << static_cast<int>(c.layout) << " " << i;
    EXPECT_EQ(b.area, 24 + 15 + 8);
    EXPECT_EQ(b.longestSide, std::max(c.blockWidth, c.blockHeight));
    run(req);
  }
}

TEST(Blocks, AutoKeepsTheSmallestBox) {
  // Two 1 x 8 bars with spacing 0: row (width 2) gives 2 x 8 = 16, column (t = 1) gives 1 x 16 = 16 with
  // a larger height, and a = ceil(1.4 * 4) = 6 gives 2 x 8 again: the row layout stays.
  auto req = request_of(40, {rect("a", 1, 8, {0, 90}, 2), rect("b", 1, 8, {0, 90}, 2)});
  const NestPiece b = block_of(req);
  EXPECT_EQ(std::pair(b.blockWidth, b.blockHeight), std::pair(2, 8));
  // Members choose the lowest variant: in a 2-wide layout only the upright bars fit.
  EXPECT_EQ(b.members[0].rotation, 0);
}

TEST(Blocks, RotationsCommonToAllMembers) {
  struct Case {
    std::vector<std::int32_t> rotationsOfB;
    std::vector<std::int32_t> want;
  };
  const std::vector<Case> cases = {
      {{0, 90, 180, 270}, {0, 90, 180, 270}},
      {{0}, {0}},
      {{0, 180}, {0, 180}},
      // b lies at 180 in the 8-wide layout (its 90 variant is 9 wide): R needs b at R + 180.
      {{180, 90}, {0, 270}},
  };
  for (const auto& c : cases) {
    auto req = request_of(40, {rect("a", 4, 9, {0, 90, 180, 270}, 4), rect("b", 4, 9, c.rotationsOfB, 4)});
    req.blockLayout = BlockLayout::Row;
    req.keepGarments = true;
    const JobPieces job = build_pieces(req);
    std::vector<std::int32_t> got;
    for (const auto& p : job.pieces)
      if (!p.members.empty())
        for (const auto& v : p.variants) got.push_back(v.rotation);
    EXPECT_EQ(got, c.want);
    run(req);
  }
}

TEST(Blocks, TurnedBlockWiderThanTheSheet) {
  // Column layout of two 3 x 2 pieces: both lie at 90 (2 x 3), stacked 2 x 6. Turned by 90 or 270 the
  // block is 6 wide, more than the sheet's 5, while every member variant fits.
  auto req = request_of(5, {rect("a", 3, 2, {0, 90, 180, 270}, 8), rect("b", 3, 2, {0, 90, 180, 270}, 8)});
  req.blockLayout = BlockLayout::Column;
  const NestPiece b = block_of(req);
  EXPECT_EQ(std::pair(b.blockWidth, b.blockHeight), std::pair(2, 6));
  std::vector<std::int32_t> got;
  for (const auto& v : b.variants) got.push_back(v.rotation);
  EXPECT_EQ(got, (std::vector<std::int32_t>{0, 180}));
  run(req);
}

TEST(Blocks, MembersFollowTheBlockRotation) {
  // An L-shaped member and a bar; only rotation 90 allowed for the block by a member allowing 90 only.
  auto req =
      request_of(30, {shape("l", {"#..", "#..", "###"}, {0, 90, 180, 270}, 3), rect("bar", 5, 1, {90}, 3)});
  const NestPiece b = block_of(req);
  ASSERT_EQ(b.variants.size(), 1u);
  EXPECT_EQ(b.variants[0].rotation, 0);  // the bar lies at its rotation 90 in the layout
  const NestResult r = run(req);
  ASSERT_EQ(r.placements.size(), 2u);
  for (const auto& p : r.placements) EXPECT_EQ(p.tilt, 0.0);
}

// The cells told before building are those of the largest block as built: its mask and a turned copy
// per rotation, over random garments, layouts, rotations and spacings; abandoned blocks count nothing.
// The rows told are those of all the blocks as built.
TEST(Blocks, LargestBlockCellsAsBuilt) {
  std::mt19937 rng(5);
  const std::vector<std::vector<std::int32_t>> rotations = {{0}, {0, 90}, {90}, {0, 180}, {0, 90, 180, 270}};
  for (int round = 0; round < 60; ++round) {
    std::vector<NestMask> masks;
    const int garments = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < 2 + static_cast<int>(rng() % 8); ++i) {
      const auto w = static_cast<std::int32_t>(1 + rng() % 12), h = static_cast<std::int32_t>(1 + rng() % 12);
      std::optional<std::int64_t> g;
      if (rng() % 5) g = static_cast<std::int64_t>(rng() % garments);
      masks.push_back(rect("p" + std::to_string(i), w, h, rotations[rng() % rotations.size()], g));
    }
    auto req =
        request_of(static_cast<std::int32_t>(8 + rng() % 20), masks, static_cast<std::int32_t>(rng() % 3));
    req.blockLayout = std::vector{BlockLayout::Auto, BlockLayout::Row, BlockLayout::Column}[rng() % 3];
    req.keepGarments = true;
    std::uint64_t want = 0;
    std::vector<NestPiece> blocks;
    for (NestPiece& p : build_pieces(req).pieces)
      if (!p.members.empty()) {
        want = std::max(want, static_cast<std::uint64_t>(p.blockWidth) *
                                  static_cast<std::uint64_t>(p.blockHeight) * (1 + p.variants.size()));
        blocks.push_back(std::move(p));
      }
    req.keepGarments = false;
    EXPECT_EQ(largest_block_cells(build_pieces(req).pieces, req), want) << round;
    // The rows told for the blocks are those the built blocks hold.
    NestRows rows{3, 4};
    largest_block_cells(build_pieces(req).pieces, req, &rows);
    const NestRows built = nest_rows(blocks, req.spacingCells);
    EXPECT_EQ(rows.variants, 3 + built.variants) << round;
    EXPECT_EQ(rows.pass, 4 + built.pass) << round;
  }
}

}  // namespace
}  // namespace quorvina::core::nest
