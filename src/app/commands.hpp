// The command table of the program.
#pragma once

#include <vector>

#include "lib/command.hpp"

namespace quorvina::app {

std::vector<lib::Command> command_table();

}  // namespace quorvina::app
