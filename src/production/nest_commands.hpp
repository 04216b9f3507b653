// The nesting commands: nest_pieces reads the binary request (a JSON head, then the cells of every
// mask), runs the search as a blocking job with its cancel flag in NestJobs; cancel_nest sets the flag.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "host/command.hpp"
#include "nest/records.hpp"
#include "production/nest_jobs.hpp"

namespace quorvina::production {

// Bounds of a request, refused with "El pedido de acomodado no es válido".
inline constexpr std::size_t kMaxNestMasks = 10'000;
inline constexpr std::size_t kMaxRotations = 16;
inline constexpr std::size_t kMaxTilts = 64;
inline constexpr std::int32_t kMaxNestSpacing = 1'000;
// The cells held at once: all cell blocks of the body together, and with them, when garments are kept
// together, the mask of the largest garment block and its rotated copies (blocks are built one at a time).
inline constexpr std::uint64_t kMaxNestCells = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxTimeLimitMs = 3'600'000;

struct NestJob {
  std::uint32_t job = 0;
  core::nest::NestRequest request;
};

// The body of a nest_pieces call; `processors` as the platform reports them (0 when it cannot tell).
host::Result<NestJob> read_nest_request(std::string_view body, unsigned processors);
host::Result<NestJob> read_nest_request(std::string_view body);

// The processors available to this process; 0 when the system cannot tell.
unsigned available_processors();

std::span<const host::Command> nest_commands();

}  // namespace quorvina::production
