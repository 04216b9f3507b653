#include "host/config.hpp"

namespace quorvina::host {

// In a file of its own, so that every use reads these bytes: the version stands once in the executable.
const char kVersion[] = "1.0.38";

}  // namespace quorvina::host
