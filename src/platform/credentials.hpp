// The credential store: secrets kept by the desktop's Secret Service (libsecret), each under a service
// name and a user name. Calls block on D-Bus: they belong on the blocking pool, never on the main thread.
#pragma once

#include <expected>
#include <string>

namespace quorvina::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of the entry; fails when there is none or the store cannot be reached.
  virtual std::expected<std::string, std::string> read(const std::string& service,
                                                       const std::string& user) = 0;
  // Creates or replaces the entry's secret.
  virtual std::expected<void, std::string> write(const std::string& service, const std::string& user,
                                                 const std::string& secret) = 0;
  // Deletes the entry; fails when there was none or the store cannot be reached.
  virtual std::expected<void, std::string> remove(const std::string& service, const std::string& user) = 0;
};

// The Secret Service of the session bus, under a schema of our own with the attributes "service" and
// "user"; items go to the default collection.
CredentialStore& system_credential_store();

}  // namespace quorvina::platform
