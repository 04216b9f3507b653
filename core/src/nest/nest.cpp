// The nesting search driver.
#include "nest/nest.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <system_error>
#include <thread>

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

void emit_preview(NestContext& ctx, const NestResult& best) {
  if (ctx.previewLength == best.lengthCells) return;
  ctx.previewLength = best.lengthCells;
  if (!ctx.sink) return;
  try {
    ctx.sink->preview(ctx.job, best);
  } catch (...) {
  }
}

void emit_progress(NestContext& ctx, std::uint32_t passes) {
  const auto now = Clock::now();
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - ctx.progressInstant).count() < 100) return;
  ctx.progressInstant = now;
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
  return job;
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

std::vector<std::uint32_t> perturbed_order(std::span<const std::uint32_t> best, NestRandom& random) {
  std::vector<std::uint32_t> order(best.begin(), best.end());
  const double u = random.next();
  const int swaps = static_cast<int>(std::floor(3.0 * u)) + 1;
  const std::size_t n = order.size();
  if (n < 2) return order;
  for (int i = 0; i < swaps; ++i) {
    const auto a = static_cast<std::size_t>(std::floor(random.next() * static_cast<double>(n)));
    const auto b = static_cast<std::size_t>(std::floor(random.next() * static_cast<double>(n)));
    std::swap(order[a], order[b]);
  }
  return order;
}

NestResult nest_run(NestRequest request, const CancelFlag& cancel, NestContext& ctx) {
  const JobPieces job = build_pieces(request);
  const std::size_t n = job.pieces.size();

  PassInputs inputs;
  inputs.pieces = job.pieces;
  inputs.unplaced = job.unplaced;
  inputs.widthCells = request.widthCells;
  inputs.maxLengthCells = request.maxLengthCells;
  inputs.keepGarments = request.keepGarments;
  inputs.cancel = cancel.get();
  inputs.searchStart = Clock::now();
  inputs.deadline = deadline_after(inputs.searchStart, request.timeLimitMs);

  const std::uint32_t workers = std::max<std::uint32_t>(request.workers, 1);
  const std::uint32_t total = request.totalPasses;
  std::optional<NestResult> best;
  std::vector<std::uint32_t> bestOrder(n);
  std::iota(bestOrder.begin(), bestOrder.end(), 0u);
  NestRandom random;
  std::uint32_t k = 0;

  PassCrew crew;
  std::vector<std::vector<std::uint32_t>> orders;
  std::vector<std::optional<NestResult>> outcomes;
  while (k < total) {
    if (k > 0 && Clock::now() > inputs.deadline) break;
    if (cancel && cancel->load(std::memory_order_relaxed)) break;
    const std::uint32_t end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{k} + workers, total));
    const std::uint32_t count = end - k;
    orders.clear();
    for (std::uint32_t p = k; p < end; ++p)
      orders.push_back(p < 3 ? sorted_order(job.pieces, p) : perturbed_order(bestOrder, random));
    outcomes.assign(count, std::nullopt);
    if (count == 1) {
      run_pass_thread(orders[0], k != 0, inputs, outcomes[0]);
    } else {
      const std::uint32_t first = k;
      crew.run(count,
               [&](std::size_t i) { run_pass_thread(orders[i], first + i != 0, inputs, outcomes[i]); });
    }
    k = end;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!outcomes[i]) continue;
      if (!best || outcomes[i]->lengthCells < best->lengthCells) {
        best = std::move(outcomes[i]);
        bestOrder = std::move(orders[i]);
      }
    }
    if (best) emit_preview(ctx, *best);
    emit_progress(ctx, k);
  }

  if (best) {
    best->passes = k;
    return std::move(*best);
  }
  NestResult empty;
  empty.unplaced = job.unplaced;
  empty.passes = k;
  return empty;
}

}  // namespace quorvina::core::nest
