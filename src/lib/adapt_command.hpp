// adapt_unit: the size adaptation of one design unit, answered as matrices, fixes and holds.
#pragma once

#include <span>

#include "lib/command.hpp"

namespace quorvina::lib {

std::span<const Command> adapt_commands();

}  // namespace quorvina::lib
