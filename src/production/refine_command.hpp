// refine_pieces: the refinement of a placement on fine cells, run as a blocking job.
#pragma once

#include <span>

#include "host/command.hpp"

namespace quorvina::production {

std::span<const host::Command> refine_commands();

}  // namespace quorvina::production
