// Start-up of the host: configuration, managed states, the set-up hook, the dispatcher and the bridge.
#pragma once

#include "app/options.hpp"

namespace quorvina::app {

// The executable's entry: the process's signal dispositions, the options that answer by themselves, then run.
int program_main(int argc, char** argv);

// Builds and runs the application with its command line, read from the same arguments; never returns.
[[noreturn]] void run(int argc, char** argv, const CommandLine& line);

}  // namespace quorvina::app
