// A private Secret Service for a test: a D-Bus session bus of its own (dbus-daemon) with
// gnome-keyring-daemon unlocked on it, its keyring files in a folder of the test's.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quorvina::testing {

class SecretService {
 public:
  // The keyring lives in `folder` (made if missing).
  explicit SecretService(const std::filesystem::path& folder);
  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  const std::string& bus_address() const { return address_; }
  // What a host needs to reach it: DBUS_SESSION_BUS_ADDRESS.
  std::map<std::string, std::string> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

  // The secret stored under these attributes (read with secret-tool), or none.
  std::optional<std::string> lookup(const std::string& service, const std::string& user) const;

 private:
  std::map<std::string, std::string> tool_env() const;

  std::filesystem::path folder_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace quorvina::testing
