// The recovery commands: recovery_save, recovery_asset, recovery_drop, recovery_clear, recovery_list,
// recovery_read, recovery_read_asset and recovery_discard.
#pragma once

#include <span>

#include "host/command.hpp"

namespace quorvina::recovery {

std::span<const host::Command> recovery_commands();

}  // namespace quorvina::recovery
