// The recovery commands: recovery_save, recovery_asset, recovery_drop, recovery_clear, recovery_list,
// recovery_read, recovery_read_asset and recovery_discard.
#pragma once

#include <memory>
#include <span>

#include "host/command.hpp"

namespace quorvina::recovery {

std::span<const host::Command> recovery_commands();

// For the head of a recovery_save call with a raw body: the copy's temporary file, opened (and the
// session's liveness made fresh), when the call would certainly write it (its headers read and valid, the
// folder there, the temporary file created). Nothing otherwise, and the call goes the usual way with its
// body in memory.
std::shared_ptr<host::StreamedBody> open_streamed_save(const host::Headers& headers, host::App& app);

}  // namespace quorvina::recovery
