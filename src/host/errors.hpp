// Failure texts shared by the commands that touch files.
#pragma once

#include <string>
#include <string_view>

namespace quorvina::host {

// "No se pudo guardar: {}"
std::string save_error(std::string_view detail);
// The system's description of an errno value: strerror text and " (os error N)".
std::string os_error(int error_number);

}  // namespace quorvina::host
