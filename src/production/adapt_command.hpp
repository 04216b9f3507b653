// adapt_unit: the size adaptation of one design unit, answered as matrices, fixes and holds.
#pragma once

#include <span>

#include "host/command.hpp"

namespace quorvina::production {

std::span<const host::Command> adapt_commands();

}  // namespace quorvina::production
