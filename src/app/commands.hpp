// The command table of the program.
#pragma once

#include <vector>

#include "host/command.hpp"

namespace quorvina::app {

std::vector<host::Command> command_table();

}  // namespace quorvina::app
