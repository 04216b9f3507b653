// The operating-system services that the host's commands use; tests stand in for them.
#pragma once

#include <expected>
#include <string>

namespace quorvina::platform {

class Platform {
 public:
  virtual ~Platform() = default;
  // Opens a file with the user's default application (xdg-open, no shell); the error is the opener's.
  virtual std::expected<void, std::string> open_with_default_app(const std::string& path) = 0;
};

// The real services of this system.
Platform& system_platform();

}  // namespace quorvina::platform
