// The nesting search driver.
#include "nest/nest.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <numeric>

#include "nest/blocks.hpp"
#include "nest/crew.hpp"

namespace quorvina::core::nest {
namespace {

PieceVariant make_variant(const CellMask& m, double tilt, std::int32_t rotation, std::int32_t spacing) {
  PieceVariant v;
  v.runs = row_runs(m.cells, m.w, m.h);
  v.dilated = dilate_runs(v.runs, spacing);
  v.tilt = tilt;
  v.rotation = rotation;
  v.w = m.w;
  v.h = m.h;
  v.spacingRadius = spacing;
  return v;
}

// Whether a preview is due after a batch whose best is `best`; records it in the preview state.
bool preview_due(std::optional<std::int64_t>& previewLength, const NestResult& best) {
  if (previewLength == best.lengthCells) return false;
  previewLength = best.lengthCells;
  return true;
}

// Whether a progress event is due (100 ms since the last); moves the progress instant on.
bool progress_due(Clock::time_point& progressInstant) {
  const auto now = Clock::now();
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - progressInstant).count() < 100)
    return false;
  progressInstant = now;
  return true;
}

void send_preview(const NestContext& ctx, const NestResult& best) {
  if (!ctx.sink) return;
  try {
    ctx.sink->preview(ctx.job, best);
  } catch (...) {
  }
}

void send_progress(const NestContext& ctx, std::uint32_t passes) {
  if (!ctx.sink) return;
  try {
    ctx.sink->progress(ctx.job, passes);
  } catch (...) {
  }
}

}  // namespace

JobPieces build_pieces(const NestRequest& request) {
  JobPieces job;
  job.pieces.reserve(request.masks.size());
  for (const NestMask& mask : request.masks) {
    NestPiece piece;
    piece.garment = mask.garment;
    piece.id = mask.id;
    for (std::uint8_t c : mask.cells) piece.area += c;
    auto add_source = [&](double tilt, std::int32_t w, std::int32_t h,
                          const std::vector<std::uint8_t>& cells) {
      for (std::int32_t rotation : mask.rotations) {
        const CellMask rotated = rotate_mask(w, h, cells, rotation);
        if (rotated.w > request.widthCells) continue;
        piece.variants.push_back(make_variant(rotated, tilt, rotation, request.spacingCells));
      }
    };
    add_source(0.0, mask.w, mask.h, mask.cells);
    for (const NestTilt& t : mask.tilts) add_source(t.tilt, t.w, t.h, t.cells);
    if (piece.variants.empty()) {
      job.unplaced.push_back(mask.id);
      continue;
    }
    piece.longestSide = std::max(mask.w, mask.h);
    job.pieces.push_back(std::move(piece));
  }
  if (request.keepGarments) job.pieces = group_garments(std::move(job.pieces), request);
  job.floorSlots = assign_floor_slots(job.pieces);
  return job;
}

NestRows nest_rows(std::span<const NestPiece> pieces, std::int32_t spacing) {
  NestRows rows;
  for (const NestPiece& piece : pieces) {
    if (piece.variants.empty()) continue;
    std::uint64_t tallest = 0;
    for (const PieceVariant& v : piece.variants) {
      rows.variants += v.runs.size() + v.dilated.size();
      tallest = std::max<std::uint64_t>(tallest, v.runs.size());
    }
    rows.pass += tallest + static_cast<std::uint64_t>(std::max(spacing, 0));
  }
  return rows;
}

NestRows request_rows(const NestRequest& request) {
  NestRows rows;
  const auto spacing = static_cast<std::uint64_t>(std::max(request.spacingCells, 0));
  for (const NestMask& mask : request.masks) {
    std::optional<std::uint64_t> tallest;
    auto add_source = [&](std::int32_t w, std::int32_t h) {
      for (std::int32_t rotation : mask.rotations) {
        const bool quarter = rotation == 90 || rotation == 270;
        if ((quarter ? h : w) > request.widthCells) continue;
        const auto height = static_cast<std::uint64_t>(std::max(quarter ? w : h, 0));
        rows.variants += 2 * (height + spacing);
        tallest = std::max(tallest.value_or(0), height);
      }
    };
    add_source(mask.w, mask.h);
    for (const NestTilt& t : mask.tilts) add_source(t.w, t.h);
    if (tallest) rows.pass += *tallest + spacing;
  }
  return rows;
}

std::uint32_t pass_threads(const NestRows& rows, std::uint32_t workers) {
  if (rows.variants >= kMaxNestRows) return 1;
  if (rows.pass == 0) return workers;
  const std::uint64_t fit = (kMaxNestRows - rows.variants) / rows.pass;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(fit, 1, std::max<std::uint32_t>(workers, 1)));
}

std::vector<std::uint32_t> sorted_order(std::span<const NestPiece> pieces, std::uint32_t pass) {
  std::vector<std::uint32_t> order(pieces.size());
  std::iota(order.begin(), order.end(), 0u);
  auto key = [&](std::uint32_t i) -> std::int64_t {
    const NestPiece& p = pieces[i];
    switch (pass) {
      case 0:
        return p.area;
      case 1:
        return p.longestSide;
      default:
        return static_cast<std::int64_t>(p.longestSide) * p.area;
    }
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return key(a) > key(b); });
  return order;
}

namespace {

// The random swaps of one pass, drawn from the job's generator in pass order. They do not depend on the
// order they are applied to, so the passes of later batches can draw theirs before their batch starts.
struct Swaps {
  int count = 0;
  std::array<std::pair<std::size_t, std::size_t>, 3> pairs{};
};

Swaps draw_swaps(std::size_t n, NestRandom& random) {
  Swaps out;
  const double u = random.next();
  const int swaps = static_cast<int>(std::floor(3.0 * u)) + 1;
  if (n < 2) return out;
  out.count = swaps;
  for (int i = 0; i < swaps; ++i) {
    const auto a = static_cast<std::size_t>(std::floor(random.next() * static_cast<double>(n)));
    const auto b = static_cast<std::size_t>(std::floor(random.next() * static_cast<double>(n)));
    out.pairs[static_cast<std::size_t>(i)] = {a, b};
  }
  return out;
}

std::vector<std::uint32_t> swapped(std::span<const std::uint32_t> base, const Swaps& swaps) {
  std::vector<std::uint32_t> order(base.begin(), base.end());
  for (int i = 0; i < swaps.count; ++i) {
    const auto [a, b] = swaps.pairs[static_cast<std::size_t>(i)];
    std::swap(order[a], order[b]);
  }
  return order;
}

// The search state of one job: the best result and its order, the generator, the passes launched.
struct SearchState {
  std::optional<NestResult> best;
  std::vector<std::uint32_t> bestOrder;  // the identity while there is no best
  std::int64_t bestTag = -1;             // which order bestOrder is (see ParallelSearch)
  NestRandom random;
  std::uint32_t k = 0;

  // Takes the outcome of the next pass in pass-index order.
  void take(std::optional<NestResult>& outcome, std::vector<std::uint32_t>& order, std::int64_t tag) {
    if (!outcome) return;
    if (!best || outcome->lengthCells < best->lengthCells) {
      best = std::move(outcome);
      bestOrder = std::move(order);
      bestTag = tag;
    }
  }
};

// The batches of a job with several workers. The batch loop is the same as with one worker, but the
// passes run on a crew that is handed passes of the next batches before their batch begins, built on the
// assumption that the batches before them do not improve the best (or improve it as far as their passes
// have already shown). A pass whose order is found to rest on another best than the one its batch really
// starts from is withdrawn and built again; passes handed out beyond the batch where the search ends are
// dropped uncounted. Each order is tagged: -2 for the sorted orders of passes 0 to 2, -1 for the identity,
// otherwise the serial number of the pass whose order it perturbs, so equal tags mean equal orders.
//
// The thread that finishes a pass does the bookkeeping under the crew's lock: it evaluates the batches
// whose passes have all ended, sends their events, makes the checks before the next batch and hands
// out passes. So the search never waits for one particular thread to be scheduled, and the events and
// checks keep the order of the plain loop. The job's thread waits for the end.
class ParallelSearch {
 public:
  static constexpr std::int64_t kSorted = -2;
  // How many batches, the one being evaluated included, may be handed out at once.
  static constexpr std::uint64_t kBatchesAhead = 4;

  ParallelSearch(const JobPieces& job, const PassInputs& inputs, std::uint32_t workers, std::uint32_t threads,
                 std::uint32_t total, SearchState& state)
      : job_(job),
        inputs_(inputs),
        workers_(workers),
        total_(total),
        state_(state),
        crew_(
            threads,
            [this](PassTask& t) {
              run_pass_thread(t.order, t.withDeadline, inputs_, t.outcome, &t.withdrawn);
            },
            [this](const PassCrew::Task& t) { finished(t); }) {}

  // Runs the search to its end. The events go out on the pass threads, one batch after another under
  // the crew's lock; `ctx` is not touched by anyone else meanwhile.
  void run(NestContext& ctx) {
    ctx_ = &ctx;
    auto lock = crew_.lock();
    advance();
    crew_.wait(lock, [&] { return done_; });
  }

 private:
  struct Slot {
    PassCrew::Task task;
    bool finished = false;
  };

  // A pass has ended (the lock is held).
  void finished(const PassCrew::Task& t) {
    if (t->ran && t->withdrawn.load(std::memory_order_relaxed)) ++ctx_->passesDiscarded;
    if (done_ || t->pass < state_.k || t->pass - state_.k >= window_.size()) return;
    Slot& s = window_[t->pass - state_.k];
    if (s.task != t) return;
    s.finished = true;
    advance();
  }

  // Evaluates every batch whose passes have all ended with their events, makes the checks before the
  // next batch, ends the search or hands out passes (the lock is held).
  void advance() {
    while (!done_) {
      if (checkDue_) {
        checkDue_ = false;
        if (state_.k >= total_ || (state_.k > 0 && Clock::now() > inputs_.deadline) ||
            (inputs_.cancel && inputs_.cancel->load(std::memory_order_relaxed))) {
          done_ = true;
          for (const Slot& s : window_)
            if (s.task) s.task->withdrawn.store(true, std::memory_order_relaxed);
          window_.clear();
          crew_.stop();
          break;
        }
      }
      const std::uint32_t end =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{state_.k} + workers_, total_));
      // Passes built on a best that the batches before them have not kept are built again first.
      refresh();
      if (!std::all_of(window_.begin(), window_.begin() + (end - state_.k),
                       [](const Slot& s) { return s.finished; }))
        break;
      for (std::uint32_t p = state_.k; p < end; ++p) {
        PassTask& t = *window_.front().task;
        state_.take(t.outcome, t.order, t.serial);
        window_.pop_front();
      }
      state_.k = end;
      while (!swaps_.empty() && swapsFrom_ < state_.k) {
        swaps_.pop_front();
        ++swapsFrom_;
      }
      if (state_.best && preview_due(ctx_->previewLength, *state_.best)) send_preview(*ctx_, *state_.best);
      if (progress_due(ctx_->progressInstant)) send_progress(*ctx_, state_.k);
      checkDue_ = true;
    }
    if (done_) crew_.wake_owner();
  }

  const Swaps& swaps_of(std::uint32_t pass) {
    while (swapsFrom_ + swaps_.size() <= pass)
      swaps_.push_back(draw_swaps(job_.pieces.size(), state_.random));
    return swaps_[pass - swapsFrom_];
  }

  // Hands out the passes of the window with the order each would get if no unfinished pass improved the
  // best, withdrawing those built on another order.
  void refresh() {
    const std::uint64_t k = state_.k;
    const auto windowEnd =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(total_, k + kBatchesAhead * workers_));
    while (k + window_.size() < windowEnd) window_.emplace_back();
    const NestResult* best = state_.best ? &*state_.best : nullptr;
    std::int64_t tag = state_.bestTag;
    const std::vector<std::uint32_t>* order = &state_.bestOrder;
    for (std::uint64_t batch = k; batch < windowEnd; batch += workers_) {
      const std::int64_t batchTag = tag;
      const std::vector<std::uint32_t>* batchOrder = order;
      const std::uint64_t batchEnd = std::min<std::uint64_t>(batch + workers_, windowEnd);
      for (std::uint64_t p = batch; p < batchEnd; ++p) {
        Slot& s = window_[p - k];
        const std::int64_t want = p < 3 ? kSorted : batchTag;
        if (!s.task || s.task->base != want) {
          if (s.task) s.task->withdrawn.store(true, std::memory_order_relaxed);
          auto t = std::make_shared<PassTask>();
          t->pass = static_cast<std::uint32_t>(p);
          t->serial = nextSerial_++;
          t->base = want;
          t->withDeadline = p != 0;
          t->order = p < 3 ? sorted_order(job_.pieces, static_cast<std::uint32_t>(p))
                           : swapped(*batchOrder, swaps_of(static_cast<std::uint32_t>(p)));
          s.task = t;
          s.finished = false;
          crew_.queue(std::move(t));
        } else if (s.finished && s.task->outcome &&
                   (!best || s.task->outcome->lengthCells < best->lengthCells)) {
          best = &*s.task->outcome;
          tag = s.task->serial;
          order = &s.task->order;
        }
      }
    }
  }

  const JobPieces& job_;
  const PassInputs& inputs_;
  const std::uint32_t workers_;
  const std::uint32_t total_;
  SearchState& state_;
  std::deque<Slot> window_;  // passes state.k, state.k + 1, ...
  std::deque<Swaps> swaps_;  // the swaps of passes swapsFrom_, swapsFrom_ + 1, ...
  std::uint32_t swapsFrom_ = 3;
  std::int64_t nextSerial_ = 0;
  NestContext* ctx_ = nullptr;
  bool checkDue_ = true;  // the checks before the next batch are still to be made
  bool done_ = false;
  PassCrew crew_;  // last: its threads stop before the rest goes
};

}  // namespace

std::vector<std::uint32_t> perturbed_order(std::span<const std::uint32_t> best, NestRandom& random) {
  return swapped(best, draw_swaps(best.size(), random));
}

PassInputs pass_inputs(const JobPieces& job, const NestRequest& request) {
  PassInputs inputs;
  inputs.pieces = job.pieces;
  inputs.unplaced = job.unplaced;
  inputs.floorSlots = job.floorSlots;
  inputs.widthCells = request.widthCells;
  inputs.maxLengthCells = request.maxLengthCells;
  inputs.keepGarments = request.keepGarments;
  return inputs;
}

NestResult nest_run(NestRequest request, const CancelFlag& cancel, NestContext& ctx) {
  const JobPieces job = build_pieces(request);
  const std::size_t n = job.pieces.size();

  PassInputs inputs = pass_inputs(job, request);
  inputs.cancel = cancel.get();
  inputs.searchStart = Clock::now();
  inputs.deadline = deadline_after(inputs.searchStart, request.timeLimitMs);

  const std::uint32_t workers = std::max<std::uint32_t>(request.workers, 1);
  const std::uint32_t total = request.totalPasses;
  SearchState state;
  state.bestOrder.resize(n);
  std::iota(state.bestOrder.begin(), state.bestOrder.end(), 0u);

  if (workers > 1 && total > 1) {
    std::uint32_t threads = pass_threads(nest_rows(job.pieces, request.spacingCells), workers);
    if (ctx.threadCap > 0) threads = std::min(threads, ctx.threadCap);
    ParallelSearch(job, inputs, workers, threads, total, state).run(ctx);
  } else {
    // Batches of one pass, on the job's own thread.
    while (state.k < total) {
      if (state.k > 0 && Clock::now() > inputs.deadline) break;
      if (cancel && cancel->load(std::memory_order_relaxed)) break;
      std::vector<std::uint32_t> order =
          state.k < 3 ? sorted_order(job.pieces, state.k) : perturbed_order(state.bestOrder, state.random);
      std::optional<NestResult> outcome;
      run_pass_thread(order, state.k != 0, inputs, outcome);
      state.take(outcome, order, -1);
      ++state.k;
      if (state.best && preview_due(ctx.previewLength, *state.best)) send_preview(ctx, *state.best);
      if (progress_due(ctx.progressInstant)) send_progress(ctx, state.k);
    }
  }

  if (state.best) {
    state.best->passes = state.k;
    return std::move(*state.best);
  }
  NestResult empty;
  empty.unplaced = job.unplaced;
  empty.passes = state.k;
  return empty;
}

}  // namespace quorvina::core::nest
