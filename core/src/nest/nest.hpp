// The nesting search: builds the pieces of a request, runs placement passes in parallel batches with
// sorted and randomly perturbed orders, keeps the shortest layout and reports previews and progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nest/pass.hpp"
#include "nest/records.hpp"

namespace quorvina::core::nest {

// The job's cancel flag, shared between the job table, the command that cancels and the search.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Where the search's events go; the command layer implements it. A throwing sink is ignored.
struct NestSink {
  virtual ~NestSink() = default;
  // The best result improved.
  virtual void preview(std::uint32_t job, const NestResult& result) = 0;
  // Passes launched so far; at most one call per 100 ms.
  virtual void progress(std::uint32_t job, std::uint32_t passes) = 0;
};

// The emit context of one job.
struct NestContext {
  NestSink* sink = nullptr;  // null: no events
  std::uint32_t job = 0;
  Clock::time_point progressInstant = Clock::now();  // the job's start; moved on at each progress event
  std::optional<std::int64_t> previewLength;         // lengthCells of the last preview sent
  // At most this many pass threads (0: as many as the workers and the row budget allow). The batches stay
  // as wide as the workers, so the result is the same; benchmarks use it to time the same passes on fewer
  // threads.
  std::uint32_t threadCap = 0;
  // Passes started and thrown away, built on a best that did not hold or past the end of the search
  // (filled in by the search).
  std::uint64_t passesDiscarded = 0;
};

// The job's pieces and the ids of the masks that fit the sheet width in no variant.
struct JobPieces {
  std::vector<NestPiece> pieces;
  std::vector<std::string> unplaced;
  std::size_t floorSlots = 0;  // assign_floor_slots over the pieces
};

// Rotation and tilt variants of every mask, in request order; garment blocks when keepGarments is set.
JobPieces build_pieces(const NestRequest& request);

// The inputs of the passes over these pieces (no time limit, no cancel flag); they point into `job`.
PassInputs pass_inputs(const JobPieces& job, const NestRequest& request);

// The rows of runs that one job may hold at once (each row is a small list of its own, some 30 to 70
// bytes): the runs and dilated runs of every variant, and the sheets of every pass thread. The request
// reader refuses a job whose variants and the sheets of one pass would pass it; the search runs no more
// pass threads than fit in it beside the variants.
inline constexpr std::uint64_t kMaxNestRows = std::uint64_t{1} << 24;

// The rows held by these pieces (NestRows).
NestRows nest_rows(std::span<const NestPiece> pieces, std::int32_t spacing);
// The same for the pieces that the request's masks become on their own (garments not grouped), found from
// the sizes alone, before any piece is built.
NestRows request_rows(const NestRequest& request);

// The pass threads that fit in kMaxNestRows beside the variants: `workers` at most, at least 1. Batches
// stay `workers` passes wide, so fewer threads run the same passes with the same orders.
std::uint32_t pass_threads(const NestRows& rows, std::uint32_t workers);

// The job's random state: a 32-bit linear congruential generator seeded with 12345.
struct NestRandom {
  std::uint32_t s = 12345;
  double next() {
    s = s * 1664525u + 1013904223u;
    return static_cast<double>(s) / 4294967296.0;
  }
};

// The identity order sorted (stably) by area, longest side, or their product, largest first (pass 0, 1, 2).
std::vector<std::uint32_t> sorted_order(std::span<const NestPiece> pieces, std::uint32_t pass);

// A copy of `best` with 1 to 3 random swaps (passes 3 and later).
std::vector<std::uint32_t> perturbed_order(std::span<const std::uint32_t> best, NestRandom& random);

// One nesting job. Returns the best layout found, also when cancelled or out of time.
NestResult nest_run(NestRequest request, const CancelFlag& cancel, NestContext& context);

}  // namespace quorvina::core::nest
