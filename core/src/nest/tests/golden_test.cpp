// Golden layouts: full searches over generated pieces in many settings, one and several workers, with
// a pass budget. The digests of their results and of their preview events were recorded once; a change
// that makes the search faster must leave every one of them as it is.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "nest/nest.hpp"
#include "nest/tests/checker.hpp"
#include "nest/tests/support.hpp"

namespace quorvina::core::nest {
namespace {

// A fixed generator (the standard distributions differ between libraries).
struct Lcg {
  std::uint64_t s;
  std::int32_t pick(std::int32_t lo, std::int32_t hi) {
    // Unsigned arithmetic wraps modulo 2^64, which gives the same sequence on each platform.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Both ends are included, and hi must not be below lo. The high bits are used because the low
    // bits of such a generator repeat after short periods; the shift leaves 31 bits.
    return lo + static_cast<std::int32_t>((s >> 33) % static_cast<std::uint64_t>(hi - lo + 1));
  }
};

// A w x h mask of one of a few garment-like shapes: a rounded blob, a trapezoid, an L, a ring, a notched
// rectangle.
std::vector<std::uint8_t> piece_cells(Lcg& g, std::int32_t w, std::int32_t h) {
  // Both numbers are drawn whatever the shape, so each piece takes two draws here. Adding,
  // dropping or reordering a draw changes the masks that follow and with them the digests.
  const std::int32_t kind = g.pick(0, 4);
  const std::int32_t cut = g.pick(1, 3);
  std::vector<std::uint8_t> cells(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) {
      // The cell's centre scaled to -1 .. 1 on both axes: for w = 4 the columns lie at -0.75,
      // -0.25, 0.25 and 0.75.
      const double u = (x + 0.5) / w * 2 - 1, v = (y + 0.5) / h * 2 - 1;
      bool on = true;
      // Small sizes can lose the feature: at w = 2 the centres are at -0.5 and 0.5, so the ring
      // has no hole, and below h = 3 the notch has no rows. For the L, w = 10, h = 12 and cut = 2
      // give columns 0 to 5 plus rows 7 to 11.
      switch (kind) {
        case 0:
          on = u * u + v * v <= 1.0 + 0.2 * cut;
          break;
        case 1:
          on = std::abs(u) <= 0.45 + 0.55 * (y + 1.0) / h;
          break;
        case 2:
          on = x < w / 2 + 1 || y >= h - h / (cut + 1) - 1;
          break;
        case 3:
          on = !(std::abs(u) < 0.4 && std::abs(v) < 0.4);
          break;
        default:
          on = !(y < h / 3 && x >= w / 3 && x < w / 3 + cut + 1);
          break;
      }
      cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] = on;
    }
  return cells;
}

// The draws stand in separate statements because their order is part of the data: size, cells,
// rotations, garment, then tilt.
std::vector<NestMask> golden_masks(std::uint64_t seed, int count) {
  Lcg g{seed};
  const std::vector<std::vector<std::int32_t>> rotationSets = {{0}, {0, 180}, {0, 90, 180, 270}, {90, 0}};
  std::vector<NestMask> masks;
  for (int i = 0; i < count; ++i) {
    NestMask m;
    m.id = "m" + std::to_string(i);
    m.w = g.pick(2, 22);
    m.h = g.pick(2, 30);
    m.cells = piece_cells(g, m.w, m.h);
    m.rotations = rotationSets[static_cast<std::size_t>(g.pick(0, 3))];
    if (g.pick(0, 3) != 0) m.garment = g.pick(0, 6);
    // About one mask in five gets a tilted variant. It is one column wider and its cells are drawn
    // anew, not derived from the mask's own cells.
    if (g.pick(0, 4) == 0) {
      NestTilt t;
      t.tilt = g.pick(0, 1) == 0 ? 3.5 : -2;
      t.w = m.w + 1;
      t.h = m.h;
      t.cells = piece_cells(g, t.w, t.h);
      m.tilts.push_back(std::move(t));
    }
    masks.push_back(std::move(m));
  }
  return masks;
}

// Joins the preview payloads in call order, so the digest covers their number and order as well as
// their content. Progress calls are left out, as they depend on the clock.
struct Previews : NestSink {
  std::string events;
  void preview(std::uint32_t job, const NestResult& r) override { events += nest_preview_payload(job, r); }
  void progress(std::uint32_t, std::uint32_t) override {}
};

// The table below fills these fields by position, so a new or moved field must be matched in each
// row.
struct GoldenCase {
  std::int32_t width;
  std::int32_t spacing;
  bool keepGarments;
  BlockLayout layout;
  std::int64_t maxLength;
  std::uint32_t workers;
  std::uint32_t passes;
  std::uint64_t resultDigest;
  std::uint64_t eventDigest;
};

TEST(GoldenLayouts, DigestsOfResultsAndPreviews) {
  const std::vector<NestMask> masks = golden_masks(2024, 48);
  // Workers and passes belong to the recorded setting, because the worker count sets the batch
  // width. Some pass counts are no multiple of it: 23 passes with 3 workers make seven full
  // batches and one of 2.
  const std::vector<GoldenCase> cases = {
      // width, spacing, garments, layout, max length, workers, passes, result, previews
      {60, 0, false, BlockLayout::Auto, 0, 1, 20, 0x0202bb446ef884f3ull, 0xc7a010a4b08bf127ull},
      {60, 1, false, BlockLayout::Auto, 0, 3, 23, 0xa605a368e7d3c020ull, 0xc697ee3743a0cbeeull},
      {60, 2, false, BlockLayout::Auto, 0, 8, 41, 0xf8712adfbe0280eeull, 0x005bd16bc83da595ull},
      {60, 1, false, BlockLayout::Auto, 40, 4, 30, 0x5765179f12190f4full, 0xcfb20c05b315e0d0ull},
      {60, 1, true, BlockLayout::Auto, 0, 1, 12, 0x8eaa33271c9baf50ull, 0xeea16639290b669aull},
      {60, 1, true, BlockLayout::Row, 50, 5, 31, 0x1801759726534002ull, 0x01de682817d670f9ull},
      {60, 2, true, BlockLayout::Column, 0, 8, 40, 0x92cc63acbb25b032ull, 0x439936e1e3d7a6d4ull},
      {150, 0, false, BlockLayout::Auto, 0, 2, 17, 0x316cdd559590fab1ull, 0x26875e898657b86eull},
      {150, 3, false, BlockLayout::Auto, 30, 7, 36, 0x27671c0f6b6f72f9ull, 0x95b919fc23a7e5b2ull},
      {150, 1, true, BlockLayout::Auto, 45, 14, 43, 0x658fbfb7fd3bb0c8ull, 0xc0be87cea0740969ull},
      {150, 1, false, BlockLayout::Auto, 0, 14, 70, 0x095a1297674e3f08ull, 0xc096d276e2330043ull},
      {25, 0, false, BlockLayout::Auto, 20, 6, 25, 0xf20bc821f78a9628ull, 0x5ca79ac7c88b1ccfull},
  };
  for (const GoldenCase& c : cases) {
    NestRequest req = testing::request_of(c.width, masks, c.spacing, c.workers, c.passes);
    req.keepGarments = c.keepGarments;
    req.blockLayout = c.layout;
    req.maxLengthCells = c.maxLength;
    Previews sink;
    NestContext ctx;
    ctx.sink = &sink;
    ctx.job = 5;
    // The cancel flag stays false, so the search can use its whole pass budget, which the check of
    // r.passes confirms.
    const NestResult r = nest_run(req, std::make_shared<std::atomic<bool>>(false), ctx);
    const std::uint64_t result = testing::fnv1a(nest_result_json(r));
    const std::uint64_t events = testing::fnv1a(sink.events);
    char got[64];
    // Prints both digests in the form of the table's last two columns. The text takes 44
    // characters and fits the buffer; the casts match the %llx format, whatever type std::uint64_t
    // is.
    std::snprintf(got, sizeof got, "0x%016llxull, 0x%016llxull", static_cast<unsigned long long>(result),
                  static_cast<unsigned long long>(events));
    // The trace lasts until the end of the loop body, so it goes with a failure of any check
    // below.
    SCOPED_TRACE("width " + std::to_string(c.width) + ", spacing " + std::to_string(c.spacing) +
                 ", workers " + std::to_string(c.workers) + ", passes " + std::to_string(c.passes) +
                 ": got " + got);
    EXPECT_EQ(r.passes, c.passes);
    // Tells a layout that merely differs from the recorded one apart from a layout that breaks the
    // rules.
    EXPECT_TRUE(testing::check_layout(req, r).empty());
    EXPECT_EQ(result, c.resultDigest);
    EXPECT_EQ(events, c.eventDigest);
  }
}

}  // namespace
}  // namespace quorvina::core::nest
