// The real platform services: files handed to the user's default application through xdg-open, which is
// started and not waited for.
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace quorvina::platform {
namespace {

class SystemPlatform final : public Platform {
 public:
  std::expected<void, std::string> open_with_default_app(const std::string& path) override {
    if (path.find('\0') != std::string::npos)
      return std::unexpected(std::string("file name contained an unexpected NUL byte"));

    // Handed over: the opener may stay as long as the viewer it started, so it is not waited for. It
    // starts with the standard streams alone, so the bridge's sockets and the host's files stay here.
    auto started = spawn_detached("xdg-open", {path});
    if (!started) return std::unexpected("failed to run xdg-open: " + started.error());
    return {};
  }
};

}  // namespace

Platform& system_platform() {
  static SystemPlatform platform;
  return platform;
}

}  // namespace quorvina::platform
