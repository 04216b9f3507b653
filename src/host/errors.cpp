/*
 * Builds the user's save-failure text and the system's description of an errno value.
 */
#include "host/errors.hpp"

#include <cstring>

namespace quorvina::host {

std::string save_error(std::string_view detail) {
  return "No se pudo guardar: " + std::string(detail);
}

std::string os_error(int error_number) {
  char buffer[256];
  // The GNU strerror_r may leave the buffer unused, so its result is what counts.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace quorvina::host
