// The search driver: pieces, orders, the random swaps, batches, ties, events, time and cancellation.
#include "nest/nest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

#include "nest/crew.hpp"
#include "nest/tests/checker.hpp"
#include "nest/tests/support.hpp"

namespace quorvina::core::nest {
namespace {

using testing::rect;
using testing::request_of;
using testing::shape;

struct Recorder : NestSink {
  std::vector<std::pair<std::uint32_t, NestResult>> previews;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress_calls;
  bool throws = false;
  void preview(std::uint32_t job, const NestResult& r) override {
    previews.emplace_back(job, r);
    if (throws) throw std::runtime_error("window gone");
  }
  void progress(std::uint32_t job, std::uint32_t passes) override {
    progress_calls.emplace_back(job, passes);
    if (throws) throw std::runtime_error("window gone");
  }
};

NestResult run(const NestRequest& req, NestSink* sink = nullptr, CancelFlag cancel = nullptr) {
  NestContext ctx;
  ctx.sink = sink;
  ctx.job = 9;
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  return nest_run(req, cancel, ctx);
}

TEST(BuildPieces, VariantsInSourceThenRotationOrder) {
  NestMask m = shape("p", {"##.", "#.."}, {90, 0, 90});
  m.tilts.push_back(NestTilt{4.5, 2, 2, {1, 1, 0, 1}});
  auto req = request_of(2, {m, rect("wide", 3, 3, {0, 180}), rect("none", 1, 1, {})});
  const JobPieces job = build_pieces(req);
  ASSERT_EQ(job.pieces.size(), 1u);
  EXPECT_EQ(job.unplaced, (std::vector<std::string>{"wide", "none"}));
  const NestPiece& p = job.pieces[0];
  EXPECT_EQ(p.area, 3);
  EXPECT_EQ(p.longestSide, 3);
  // The own mask at 90 (2 wide) twice; at 0 it is 3 wide and dropped; the tilt at 0 and twice at 90.
  std::vector<std::pair<double, std::int32_t>> got;
  for (const auto& v : p.variants) got.emplace_back(v.tilt, v.rotation);
  EXPECT_EQ(got,
            (std::vector<std::pair<double, std::int32_t>>{{0, 90}, {0, 90}, {4.5, 90}, {4.5, 0}, {4.5, 90}}));
}

// The rows told from the request's sizes are those the built pieces hold, over random masks with tilts,
// rotations (some too wide for the sheet, some repeated) and spacings.
TEST(NestRows, RequestRowsAsBuilt) {
  std::mt19937 gen(11);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  const std::vector<std::vector<std::int32_t>> rotations = {{}, {0}, {90}, {0, 90, 180, 270}, {0, 0, 270}};
  for (int round = 0; round < 40; ++round) {
    std::vector<NestMask> masks;
    for (int i = 0; i < pick(0, 6); ++i) {
      NestMask m = rect("p" + std::to_string(i), pick(1, 12), pick(1, 12),
                        rotations[static_cast<std::size_t>(pick(0, 4))]);
      for (int t = 0; t < pick(0, 2); ++t) {
        const std::int32_t w = pick(1, 12), h = pick(1, 12);
        m.tilts.push_back(NestTilt{2.5, w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h), 1)});
      }
      masks.push_back(std::move(m));
    }
    const auto req = request_of(pick(1, 12), masks, pick(0, 3));
    const NestRows told = request_rows(req);
    const NestRows built = nest_rows(build_pieces(req).pieces, req.spacingCells);
    EXPECT_EQ(told.variants, built.variants) << round;
    EXPECT_EQ(told.pass, built.pass) << round;
  }
}

TEST(NestRows, PassThreadsFitBesideTheVariants) {
  const std::uint64_t max = kMaxNestRows;
  struct Case {
    std::uint64_t variants, pass;
    std::uint32_t workers, threads;
  } cases[] = {
      {0, 0, 14, 14},                       // nothing to hold
      {1000, 100, 14, 14},                  // a marker: far within
      {max - 14 * 1000, 1000, 14, 14},      // exactly 14 sheets beside the variants
      {max - 14 * 1000 + 1, 1000, 14, 13},  // one row less
      {max - 1, 1000, 14, 1},               // not even one sheet: one thread all the same
      {max + 5, 0, 14, 1},
      {0, 0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pass_threads(NestRows{c.variants, c.pass}, c.workers), c.threads)
        << c.variants << " " << c.pass;
}

TEST(PassOrders, ThreeStableSorts) {
  // area, longestSide: a 12/6, b 16/4, c 12/6, d 16/8
  const auto req = request_of(20, {rect("a", 2, 6), rect("b", 4, 4), rect("c", 6, 2), rect("d", 8, 2)});
  const JobPieces job = build_pieces(req);
  EXPECT_EQ(sorted_order(job.pieces, 0), (std::vector<std::uint32_t>{1, 3, 0, 2}));
  EXPECT_EQ(sorted_order(job.pieces, 1), (std::vector<std::uint32_t>{3, 0, 2, 1}));
  EXPECT_EQ(sorted_order(job.pieces, 2), (std::vector<std::uint32_t>{3, 0, 2, 1}));  // 128, 72, 72, 64
}

TEST(PassOrders, FirstRandomPassOfTenPieces) {
  std::vector<std::uint32_t> best(10);
  std::iota(best.begin(), best.end(), 0u);
  NestRandom random;
  const auto order = perturbed_order(best, random);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{5, 1, 2, 3, 4, 0, 6, 7, 8, 9}));
  // One draw for the count, then two per swap.
  NestRandom again;
  const double u = again.next();
  EXPECT_NEAR(u, 0.02, 0.01);
  again.next();
  again.next();
  EXPECT_EQ(again.s, random.s);
}

TEST(PassOrders, ShortOrdersStillDrawOnce) {
  NestRandom random;
  const std::vector<std::uint32_t> one{0};
  EXPECT_EQ(perturbed_order(one, random), one);
  NestRandom once;
  once.next();
  EXPECT_EQ(random.s, once.s);
}

TEST(NestRun, EdgeResults) {
  struct Case {
    std::string name;
    NestRequest req;
    bool cancelled;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"no masks", request_of(10, {}, 0, 2, 4), false,
       R"({"placements":[],"unplaced":[],"lengthCells":0,"sheets":[0],"passes":4})"},
      {"no passes", request_of(10, {rect("a", 2, 2)}, 0, 2, 0), false,
       R"({"placements":[],"unplaced":[],"lengthCells":0,"sheets":[],"passes":0})"},
      {"all too wide", request_of(3, {rect("a", 4, 4), rect("b", 5, 1, {0, 180})}, 0, 3, 5), false,
       R"({"placements":[],"unplaced":["a","b"],"lengthCells":0,"sheets":[0],"passes":5})"},
      {"cancelled before start", request_of(10, {rect("a", 2, 2), rect("b", 11, 1)}, 0, 3, 6), true,
       R"({"placements":[],"unplaced":["b"],"lengthCells":0,"sheets":[],"passes":0})"},
  };
  for (const auto& c : cases) {
    auto flag = std::make_shared<std::atomic<bool>>(c.cancelled);
    EXPECT_EQ(nest_result_json(run(c.req, nullptr, flag)), c.json) << c.name;
  }
}

TEST(NestRun, EqualLengthsKeepTheEarlierPass) {
  // Pass 0 puts the 4 x 4 piece first, passes 1 and 2 the 2 x 6 one; every layout is 6 long.
  for (std::uint32_t workers : {1u, 3u}) {
    const auto req = request_of(6, {rect("square", 4, 4), rect("bar", 2, 6)}, 0, workers, 3);
    const NestResult r = run(req);
    ASSERT_EQ(r.placements.size(), 2u);
    EXPECT_EQ(r.placements[0].id, "square");
    EXPECT_EQ(r.lengthCells, 6);
    EXPECT_EQ(r.passes, 3u);
  }
}

TEST(NestRun, ZeroTimeLimitRunsTheFirstBatchOnly) {
  std::vector<NestMask> masks;
  for (int i = 0; i < 6; ++i) masks.push_back(rect("p" + std::to_string(i), 2 + i % 3, 3));
  auto req = request_of(10, masks, 0, 4, 40);
  req.timeLimitMs = 0;
  const NestResult r = run(req);
  EXPECT_EQ(r.passes, 4u);
  EXPECT_EQ(r.placements.size(), 6u);
  // Pass 0 has no deadline and is the result.
  JobPieces job = build_pieces(req);
  PassInputs in;
  in.pieces = job.pieces;
  in.widthCells = 10;
  auto pass0 = nest_pass(sorted_order(job.pieces, 0), false, in);
  ASSERT_TRUE(pass0);
  pass0->passes = 4;
  EXPECT_EQ(r, *pass0);
}

TEST(NestRun, CancelDuringTheSearch) {
  struct CancelOnPreview : NestSink {
    CancelFlag flag;
    void preview(std::uint32_t, const NestResult&) override { flag->store(true); }
    void progress(std::uint32_t, std::uint32_t) override {}
  };
  std::vector<NestMask> masks;
  for (int i = 0; i < 8; ++i) masks.push_back(rect("p" + std::to_string(i), 1 + i, 2, {0, 90}));
  const auto req = request_of(12, masks, 1, 2, 1000);
  CancelOnPreview sink;
  sink.flag = std::make_shared<std::atomic<bool>>(false);
  const NestResult r = run(req, &sink, sink.flag);
  EXPECT_EQ(r.passes, 2u);  // the first batch ran, then the loop saw the flag
  EXPECT_EQ(r.placements.size(), 8u);
}

TEST(NestRun, PreviewsOnImprovementAndProgress) {
  const auto req = request_of(6, {rect("square", 4, 4), rect("bar", 2, 6), rect("dot", 1, 1)}, 0, 1, 5);
  Recorder rec;
  NestContext ctx;
  ctx.sink = &rec;
  ctx.job = 3;
  ctx.progressInstant = Clock::now() - std::chrono::seconds(1);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const NestResult r = nest_run(req, flag, ctx);
  ASSERT_GE(rec.previews.size(), 1u);
  EXPECT_EQ(rec.previews[0].first, 3u);
  EXPECT_EQ(rec.previews[0].second.passes, 1u);
  for (std::size_t i = 1; i < rec.previews.size(); ++i)
    EXPECT_LT(rec.previews[i].second.lengthCells, rec.previews[i - 1].second.lengthCells);
  EXPECT_EQ(ctx.previewLength, r.lengthCells);
  // The first batch is 100 ms after the instant; the next ones come sooner.
  ASSERT_GE(rec.progress_calls.size(), 1u);
  EXPECT_EQ(rec.progress_calls[0], (std::pair<std::uint32_t, std::uint32_t>{3, 1}));
  // A sink that throws changes nothing.
  Recorder bad;
  bad.throws = true;
  EXPECT_EQ(run(req, &bad), r);
}

TEST(NestRun, ProgressCountsLaunchedPassesByBatch) {
  // A sink that waits past the 100 ms interval in every preview and progress call, so that every batch
  // reports: the counts grow by the batch width of 3, the last batch cut to the total of 7.
  struct Slow : Recorder {
    void progress(std::uint32_t job, std::uint32_t passes) override {
      Recorder::progress(job, passes);
      std::this_thread::sleep_for(std::chrono::milliseconds(101));
    }
  };
  const auto req = request_of(6, {rect("square", 4, 4), rect("bar", 2, 6)}, 0, 3, 7);
  Slow rec;
  NestContext ctx;
  ctx.sink = &rec;
  ctx.progressInstant = Clock::now() - std::chrono::seconds(1);
  const NestResult r = nest_run(req, std::make_shared<std::atomic<bool>>(false), ctx);
  EXPECT_EQ(r.passes, 7u);
  std::vector<std::uint32_t> counts;
  for (const auto& [job, passes] : rec.progress_calls) counts.push_back(passes);
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{3, 6, 7}));
}

NestRequest random_request(std::uint32_t seed, std::uint32_t workers, std::uint32_t total) {
  std::mt19937 gen(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  std::vector<NestMask> masks;
  for (int i = 0; i < 30; ++i) {
    NestMask m = rect("p" + std::to_string(i), pick(2, 14), pick(2, 14), {0, 90, 180, 270});
    for (auto& c : m.cells) c = pick(0, 4) != 0;
    m.garment = i % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(i % 5);
    masks.push_back(std::move(m));
  }
  auto req = request_of(40, masks, 1, workers, total);
  req.maxLengthCells = 30;
  return req;
}

TEST(NestRun, SameRequestSameWorkersSameBytes) {
  for (std::uint32_t workers : {1u, 4u}) {
    for (bool keep : {false, true}) {
      auto req = random_request(7, workers, 24);
      req.keepGarments = keep;
      const std::string a = nest_result_json(run(req));
      const std::string b = nest_result_json(run(req));
      EXPECT_EQ(a, b) << workers << " " << keep;
      const auto problems = testing::check_layout(req, run(req));
      EXPECT_TRUE(problems.empty()) << testing::describe(problems);
    }
  }
}

TEST(NestRun, BatchesOfOneAndManyAgreeOnTheSameOrders) {
  // With enough passes for the same order sequence the result does not depend on the thread count, as
  // long as both runs launch the same passes: 3 sorted passes then random ones from the same best.
  auto one = random_request(11, 1, 3);
  auto three = random_request(11, 3, 3);
  EXPECT_EQ(run(one), run(three));
}

}  // namespace
}  // namespace quorvina::core::nest

namespace quorvina::core::nest {
namespace {

TEST(PassCrew, RunsEveryTaskOnceLowestPassFirstAndSkipsWithdrawnOnes) {
  for (std::size_t threads : {0u, 1u, 3u}) {
    std::mutex mutex;
    std::vector<std::uint32_t> ran;
    std::atomic<bool> entered = false;
    std::size_t finished = 0;
    std::vector<std::uint32_t> withdrawnSeen;
    PassCrew* self = nullptr;
    PassCrew crew(
        threads,
        [&](PassTask& t) {
          entered = true;
          std::lock_guard lock(mutex);
          ran.push_back(t.pass);
          t.outcome = NestResult{};
        },
        [&](const PassCrew::Task& t) {
          // Called with the crew's lock held: it may hand out more.
          ++finished;
          if (!t->outcome) withdrawnSeen.push_back(t->pass);
          if (t->pass == 7) {
            auto more = std::make_shared<PassTask>();
            more->pass = 9;
            self->queue(more);
          }
          self->wake_owner();
        });
    self = &crew;
    std::vector<PassCrew::Task> tasks;
    for (std::uint32_t p : {5u, 2u, 7u, 1u, 4u, 3u}) {
      auto t = std::make_shared<PassTask>();
      t->pass = p;
      t->withdrawn = p == 4;
      tasks.push_back(t);
    }
    // The first pass handed out waits for `hold`; meanwhile the others queue up, and then go lowest first.
    std::unique_lock hold(mutex);
    {
      auto lock = crew.lock();
      crew.queue(tasks[0]);
    }
    while (threads > 0 && !entered) std::this_thread::yield();
    {
      auto lock = crew.lock();
      for (std::size_t i = 1; i < tasks.size(); ++i) crew.queue(tasks[i]);
    }
    hold.unlock();
    {
      auto lock = crew.lock();
      crew.wait(lock, [&] { return finished == tasks.size() + 1; });
      EXPECT_EQ(finished, tasks.size() + 1);
    }
    EXPECT_EQ(withdrawnSeen, std::vector<std::uint32_t>{4});
    std::lock_guard lock(mutex);
    if (threads == 0) {
      EXPECT_EQ(ran, (std::vector<std::uint32_t>{1, 2, 3, 5, 7, 9}));
    }
    if (threads == 1) {
      EXPECT_EQ(ran, (std::vector<std::uint32_t>{5, 1, 2, 3, 7, 9}));
    }
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::uint32_t>{1, 2, 3, 5, 7, 9})) << threads;
  }
}

}  // namespace
}  // namespace quorvina::core::nest
