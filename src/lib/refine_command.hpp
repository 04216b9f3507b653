// refine_pieces: the refinement of a placement on fine cells, run as a blocking job.
#pragma once

#include <span>

#include "lib/command.hpp"

namespace quorvina::lib {

std::span<const Command> refine_commands();

}  // namespace quorvina::lib
