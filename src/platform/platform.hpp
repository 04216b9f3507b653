// The operating-system services that the host's commands use; tests stand in for them.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quorvina::platform {

class ChildProcess;     // platform/process.hpp
class HttpClient;       // platform/http_client.hpp
class CredentialStore;  // platform/credentials.hpp

class Platform {
 public:
  virtual ~Platform() = default;
  // Opens a file with the user's default application (xdg-open, no shell); the error is the opener's.
  virtual std::expected<void, std::string> open_with_default_app(const std::string& path) = 0;
  // Starts a child process quietly (spawn_quiet in platform/process.hpp, the default); tests stand in.
  virtual std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(
      const std::string& program, const std::vector<std::string>& args);
  // The HTTP client (system_http_client in platform/http_client.hpp, the default); tests stand in.
  virtual HttpClient& http();
  // The credential store (system_credential_store in platform/credentials.hpp, the default); tests stand in.
  virtual CredentialStore& credentials();
};

// The real services of this system.
Platform& system_platform();

}  // namespace quorvina::platform
