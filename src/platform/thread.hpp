// Runs a function on a new thread with a stack of a given size and waits for it.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvina::platform {

// False when the thread could not be started.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace quorvina::platform
