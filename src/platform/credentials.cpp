// The Secret Service through libsecret's synchronous calls.
#include "platform/credentials.hpp"

#include <libsecret/secret.h>

#include "platform/platform.hpp"

namespace quorvina::platform {
namespace {

// Entries are found again by the schema's name and these attributes, so changing either would
// leave stored secrets unreachable. The null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.harnomelle.quorvina.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of `error`: the message is copied before the error is freed. The fallback text
// covers both a null error and one without a message.
std::string take_error(GError* error, const char* otherwise) {
  if (!error) return otherwise;
  std::string text = error->message ? error->message : otherwise;
  g_error_free(error);
  return text;
}

// Holds no state; each call brings its own error pointer. The attribute name and value pairs are
// variadic and must end with nullptr, or libsecret would read past them.
class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::string, std::string> read(const std::string& service, const std::string& user) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "user",
                                                user.c_str(), nullptr);
    // A null secret can mean failure or absence, so the error is checked first to tell them apart.
    if (error) return std::unexpected(take_error(error, "the credential store failed"));
    if (!secret) return std::unexpected(std::string("no such entry"));
    // The copy must come before the free, which wipes and releases libsecret's buffer.
    std::string out(secret);
    secret_password_free(secret);
    return out;
  }

  std::expected<void, std::string> write(const std::string& service, const std::string& user,
                                         const std::string& secret) override {
    GError* error = nullptr;
    // The label is only what keyring tools display, such as "mail (ana)"; lookups go by the
    // attributes.
    std::string label = service + " (" + user + ")";
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &error, "service", service.c_str(),
                                             "user", user.c_str(), nullptr);
    // `ok` may be false with no error set; `take_error` then returns the fallback text.
    if (!ok || error) return std::unexpected(take_error(error, "the credential store failed"));
    return {};
  }

  std::expected<void, std::string> remove(const std::string& service, const std::string& user) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                  "user", user.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error, "the credential store failed"));
    // False without an error means that nothing matched, which is reported in the same words as in
    // `read`.
    if (!removed) return std::unexpected(std::string("no such entry"));
    return {};
  }
};

}  // namespace

// Built on the first call, which C++ makes thread-safe, and kept until the program exits, so
// callers may hold on to the reference.
CredentialStore& system_credential_store() {
  static SecretServiceStore store;
  return store;
}

CredentialStore& Platform::credentials() {
  return system_credential_store();
}

}  // namespace quorvina::platform
