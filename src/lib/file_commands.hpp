// The file commands: read_file, write_file, temp_file_path, open_with_default_app, initial_file,
// installer_language.
#pragma once

#include <span>

#include "lib/command.hpp"

namespace quorvina::lib {

std::span<const Command> file_commands();

// "No se pudo guardar: {}"
std::string save_error(std::string_view detail);
// The system's description of an errno value: strerror text and " (os error N)".
std::string os_error(int error_number);

}  // namespace quorvina::lib
