// Many small generated requests through the search and the layout checker.
#include <gtest/gtest.h>

#include <random>

#include "nest/nest.hpp"
#include "nest/tests/checker.hpp"

namespace quorvina::core::nest {
namespace {

std::vector<std::uint8_t> blob(std::mt19937& gen, std::int32_t w, std::int32_t h) {
  std::vector<std::uint8_t> cells(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  // Kind 0 leaves the rectangle full. Kinds 1 and 3 draw once per cell and may, by chance, leave a
  // mask with no occupied cell at all.
  const int kind = std::uniform_int_distribution<int>(0, 3)(gen);
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) {
      bool on = true;
      if (kind == 1) on = std::uniform_int_distribution<int>(0, 3)(gen) != 0;  // holes
      // The rows widen downwards and the last one is full: with w = 4 and h = 2, row 0 has x up to
      // 2 (three cells) and row 1 all four.
      if (kind == 2) on = x <= (w * (y + 1)) / h;                              // triangle
      if (kind == 3) on = std::uniform_int_distribution<int>(0, 6)(gen) == 0;  // sparse
      cells[static_cast<std::size_t>(y) * w + x] = on ? 1 : 0;
    }
  return cells;
}

// The request follows from the seed alone, so a seed printed by a failing test is enough to
// rebuild it. Adding, removing or moving a draw changes everything drawn after it.
NestRequest generate(std::uint32_t seed) {
  std::mt19937 gen(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  NestRequest req;
  req.widthCells = pick(4, 40);
  req.spacingCells = pick(0, 3);
  req.keepGarments = pick(0, 1) == 1;
  req.blockLayout = static_cast<BlockLayout>(pick(0, 2));
  req.maxLengthCells = pick(0, 2) == 0 ? 0 : pick(3, 40);
  req.workers = static_cast<std::uint32_t>(pick(1, 3));
  req.totalPasses = static_cast<std::uint32_t>(pick(1, 12));
  // Generous, so that the pass count rather than the clock ends the search; the tests compare
  // r.passes with totalPasses.
  req.timeLimitMs = 60000;
  const int n = pick(0, 12);
  for (int i = 0; i < n; ++i) {
    NestMask m;
    m.id = "m" + std::to_string(i);
    m.w = pick(1, 14);
    m.h = pick(1, 14);
    m.cells = blob(gen, m.w, m.h);
    static const std::int32_t all[] = {0, 90, 180, 270};
    // Rotations may repeat, and a mask may get none, in which case it cannot be placed and belongs
    // in the unplaced list.
    const int count = pick(0, 4);
    for (int r = 0; r < count; ++r) m.rotations.push_back(all[pick(0, 3)]);
    // One mask in three has no garment; the others draw from -2 to 3, so negative numbers and 0
    // are covered as set garments.
    if (pick(0, 2) > 0) m.garment = pick(-2, 3);
    const int tilts = pick(0, 3) == 0 ? pick(1, 2) : 0;
    for (int t = 0; t < tilts; ++t) {
      NestTilt tilt;
      // Between 0.5 and 40.5 either way and never 0, so a placement with tilt 0 can only mean the
      // mask itself.
      tilt.tilt = (pick(0, 1) ? 1 : -1) * (0.5 + pick(0, 80) * 0.5);
      // The size is drawn around the mask's, not computed from the angle; the floor of 1 matters
      // when a side of 1 draws -1.
      tilt.w = std::max(1, m.w + pick(-1, 2));
      tilt.h = std::max(1, m.h + pick(-1, 2));
      tilt.cells = blob(gen, tilt.w, tilt.h);
      m.tilts.push_back(std::move(tilt));
    }
    req.masks.push_back(std::move(m));
  }
  return req;
}

TEST(RandomRequests, EveryLayoutPassesTheChecker) {
  for (std::uint32_t seed = 1; seed <= 1000; ++seed) {
    const NestRequest req = generate(seed);
    NestContext ctx;
    const NestResult r = nest_run(req, std::make_shared<std::atomic<bool>>(false), ctx);
    const auto problems = testing::check_layout(req, r);
    // Stops at the first bad seed and prints the layout with it, while a wrong pass count below
    // lets the loop go on.
    ASSERT_TRUE(problems.empty()) << "seed " << seed << "\n"
                                  << testing::describe(problems) << nest_result_json(r);
    EXPECT_EQ(r.passes, req.totalPasses) << seed;
  }
}

// The batch loop written out plainly, one pass after another: the results and the previews that a search
// with `workers` passes per batch must give, however its threads run the passes.
std::pair<NestResult, std::vector<std::string>> batch_loop(const NestRequest& req) {
  const JobPieces job = build_pieces(req);
  const PassInputs in = pass_inputs(job, req);
  std::optional<NestResult> best;
  std::vector<std::uint32_t> bestOrder(job.pieces.size());
  // The plain order stands in until a pass has succeeded. It matters when the first batch has more
  // than three passes: with 5 workers, passes 3 and 4 are perturbed from it.
  for (std::uint32_t i = 0; i < bestOrder.size(); ++i) bestOrder[i] = i;
  NestRandom random;
  std::vector<std::string> previews;
  std::uint32_t k = 0;
  while (k < req.totalPasses) {
    // The last batch is cut to the total: 3 workers and 7 passes give ends 3, 6 and 7.
    const std::uint32_t end = std::min(k + req.workers, req.totalPasses);
    // The whole batch gets its orders before any of its passes runs, so each random order starts
    // from the best of earlier batches. Draws happen in pass order and only from pass 3 on, which
    // fixes the random sequence.
    std::vector<std::vector<std::uint32_t>> orders;
    for (std::uint32_t p = k; p < end; ++p)
      orders.push_back(p < 3 ? sorted_order(job.pieces, p) : perturbed_order(bestOrder, random));
    for (std::uint32_t p = k; p < end; ++p) {
      auto r = nest_pass(orders[p - k], p != 0, in);
      // Strictly shorter, so the earliest pass wins a tie. A pass without a result leaves the best
      // and its order alone.
      if (r && (!best || r->lengthCells < best->lengthCells)) {
        best = std::move(r);
        bestOrder = orders[p - k];
      }
    }
    k = end;
    // At most one preview per batch, taken after all its passes and only if the best changed; an
    // improvement overtaken within the same batch is not shown.
    if (best && (previews.empty() || previews.back() != nest_result_json(*best)))
      previews.push_back(nest_result_json(*best));
  }
  NestResult out;
  if (best)
    out = *best;
  else
    out.unplaced = job.unplaced;
  // Counts the passes launched, replacing whatever count the winning pass carried.
  out.passes = k;
  return {out, previews};
}

TEST(RandomRequests, SeveralWorkersGiveTheResultsAndPreviewsOfThePlainBatchLoop) {
  struct Log : NestSink {
    std::vector<std::string> previews;
    void preview(std::uint32_t, const NestResult& r) override { previews.push_back(nest_result_json(r)); }
    void progress(std::uint32_t, std::uint32_t) override {}
  };
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    NestRequest req = generate(seed);
    // A separate generator, so these draws do not disturb those inside generate.
    std::mt19937 gen(seed * 7919);
    req.workers = std::uniform_int_distribution<std::uint32_t>(2, 9)(gen);
    req.totalPasses = std::uniform_int_distribution<std::uint32_t>(1, 60)(gen);
    // The plain loop never looks at the clock, so the search must not be cut short by it either.
    req.timeLimitMs = 600000;
    const auto [want, wantPreviews] = batch_loop(req);
    Log log;
    NestContext ctx;
    ctx.sink = &log;
    const NestResult got = nest_run(req, std::make_shared<std::atomic<bool>>(false), ctx);
    ASSERT_EQ(nest_result_json(got), nest_result_json(want)) << "seed " << seed;
    ASSERT_EQ(log.previews, wantPreviews) << "seed " << seed;
  }
}

TEST(RandomRequests, CopiesShareTheirFloorsAndEveryPassStaysTheSame) {
  // Copies of a piece start their search where the previous copy stopped; the passes must not change.
  int shared = 0;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    NestRequest req = generate(seed);
    std::mt19937 gen(seed * 104729);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    // Taken before the loop, which appends to the same vector; a live size would make it copy the
    // copies.
    const std::size_t distinct = req.masks.size();
    for (std::size_t i = 0; i < distinct; ++i)
      for (int c = pick(0, 4); c > 0; --c) {
        NestMask copy = req.masks[i];
        // Keeps ids distinct, such as "m3/2", since the copies otherwise equal their original.
        copy.id += "/" + std::to_string(c);
        req.masks.push_back(std::move(copy));
      }
    const JobPieces job = build_pieces(req);
    const PassInputs with = pass_inputs(job, req);
    PassInputs without = with;
    // The only difference between the two inputs: no floor slots, so nothing is shared between
    // copies.
    without.floorSlots = 0;
    std::size_t slotsWanted = 0;
    // Pieces with the same floorSlot count as copies, and only the first of them needs slots, one
    // per variant. Three copies with 4 variants and a single piece with 2 give 6 slots and add 2
    // to shared.
    for (std::size_t i = 0; i < job.pieces.size(); ++i) {
      bool copyOfEarlier = false;
      for (std::size_t j = 0; j < i && !copyOfEarlier; ++j)
        copyOfEarlier = job.pieces[j].floorSlot == job.pieces[i].floorSlot;
      if (copyOfEarlier)
        ++shared;
      else
        slotsWanted += job.pieces[i].variants.size();
    }
    ASSERT_EQ(job.floorSlots, slotsWanted) << seed;
    NestRandom random;
    std::vector<std::uint32_t> order = sorted_order(job.pieces, 0);
    for (int pass = 0; pass < 6; ++pass) {
      const auto a = nest_pass(order, false, with);
      const auto b = nest_pass(order, false, without);
      ASSERT_EQ(a.has_value(), b.has_value()) << seed;
      if (a) {
        ASSERT_EQ(nest_result_json(*a), nest_result_json(*b)) << "seed " << seed << " pass " << pass;
      }
      // Perturbs the previous order rather than a best one, so the comparison moves through a
      // chain of orders.
      order = perturbed_order(order, random);
    }
  }
  // Guards the test itself: with few copies, equal results would show little about sharing.
  EXPECT_GT(shared, 500);
}

TEST(RandomRequests, TimedSearchesCountWholeBatchesOnly) {
  // Passes run ahead of their batch are never counted: a search stopped by its time limit reports a
  // multiple of the batch width.
  NestRequest req = generate(3);
  // Wide enough for each source at each rotation, since masks reach 14 cells and tilted variants
  // 16.
  req.widthCells = 30;
  for (std::uint32_t workers : {2u, 5u}) {
    req.workers = workers;
    // Far more passes than 30 ms should allow, so the clock is meant to end the search. The total
    // is itself a multiple of 2 and 5, so the check would hold even if it were reached.
    req.totalPasses = 1000000;
    req.timeLimitMs = 30;
    NestContext ctx;
    const NestResult r = nest_run(req, std::make_shared<std::atomic<bool>>(false), ctx);
    EXPECT_EQ(r.passes % workers, 0u) << workers;
    // The first batch runs whole whatever the time limit, so the count is at least one batch.
    EXPECT_GE(r.passes, workers);
    EXPECT_TRUE(testing::check_layout(req, r).empty());
  }
}

}  // namespace
}  // namespace quorvina::core::nest
