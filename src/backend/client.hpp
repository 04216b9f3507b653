// The hosted-backend client that every online command stands on: the configured addresses and key, the
// request agents, `backend_get` and `backend_send` with their outcome classification, the account session
// kept in the credential store, `set_action` and the sentences several features share.
//
// Every function here blocks on the network or on the credential store: call them only inside a blocking
// job, never on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "host/config.hpp"
#include "platform/credentials.hpp"
#include "platform/http_client.hpp"

namespace quorvina::host {
class App;
}

namespace quorvina::backend {

using Json = nlohmann::json;  // run-time values: objects written with sorted keys

// Sentences shared by several features.
inline constexpr std::string_view kNetwork = "No se pudo conectar. Revisá tu internet e intentá de nuevo.";
inline constexpr std::string_view kTooManyLinks = "Pediste demasiados enlaces seguidos. Esperá unos minutos.";
inline constexpr std::string_view kUnexpected = "El servidor no respondió como se esperaba.";
inline constexpr std::string_view kSignInPrefix = "Entrá a tu cuenta en Ayuda > Mi cuenta para ";
// The session's own not-signed-in sentence (the community's words).
inline constexpr std::string_view kNotSignedIn =
    "Entrá a tu cuenta en Ayuda > Mi cuenta para usar la comunidad.";
inline constexpr std::string_view kUnknownAction = "Pedido desconocido.";

// "Entrá a tu cuenta en Ayuda > Mi cuenta para " + words.
std::string sign_in_sentence(std::string_view words);

// What the client needs of the running host: configuration, the HTTP client and the credential store.
struct Backend {
  const host::Config& config;
  platform::HttpClient& http;
  platform::CredentialStore& credentials;

  static Backend of(host::App& app);
  // The base address followed by `path`.
  std::string address(std::string_view path) const { return config.backend_url + std::string(path); }
};

// The settings of one request's agent (a fresh libcurl handle per request: nothing is shared).
struct Agent {
  platform::HttpClient* http = nullptr;
  std::chrono::seconds overall{60};
  std::optional<std::string> ca_file;
  // Its requests carry a credential in their body (a password, a refresh token), so that no redirect takes
  // them to another origin; a request with an access token is held so by the client itself.
  bool carries_secret = false;

  // A request with the agent's settings: 30-second connect limit, the overall limit, 5 redirects (only to
  // https:, and within the origin for a request that carries a credential).
  platform::HttpRequest request(std::string method, std::string url) const;
};

// Answers bigger than this are not read (status 0, as an unreadable answer).
inline constexpr std::size_t kMaxAnswer = std::size_t{64} << 20;

// Deeper JSON than this is not read (as serde_json's default), so no reader or writer runs out of stack.
inline constexpr int kMaxDepth = 128;

struct BackendFailure {
  std::uint16_t status = 0;  // 400..599, or 0 when no answer or an unreadable successful answer
  Json body;                 // the error answer read as JSON, null when not readable
};

using Outcome = std::expected<Json, BackendFailure>;

Agent backend_agent(const Backend& backend, std::chrono::seconds overall);

// GET with "apikey" and "authorization"; a fresh 60-second agent.
Outcome backend_get(const Backend& backend, const std::string& address, const std::string& token);

// POST of `body` as compact JSON with "apikey", "content-type" and, with a token, "authorization".
Outcome backend_send(const Backend& backend, const Agent& agent, const std::string& address,
                     const std::optional<std::string>& token, const Json& body);

// The request headers of the backend: "apikey", then "authorization" when a token is given.
platform::HttpHeaderList backend_headers(const Backend& backend, const std::optional<std::string>& token);

// The outcome of a sent request: a readable answer below 400, or the failure (see BackendFailure).
Outcome classify(const std::expected<platform::HttpResponse, platform::HttpError>& sent);

// Reads an answer body as JSON: strict UTF-8, no more than kMaxDepth levels; none when unreadable, with
// the reader's description in `why` when given.
std::optional<Json> read_json(std::string_view text, std::string* why = nullptr);

struct AccountSession {
  std::string access_token;
  std::string user_id;  // "" when the refresh answer had no text at /user/id
};

// A fresh access token from the stored refresh token, under the process-wide account-session lock; a
// rotated refresh token is stored before the access token is checked. Fails with one sentence (the
// not-signed-in one when the session ended while its refresh was out).
std::expected<AccountSession, std::string> account_session(const Backend& backend);

// The generation of the stored session: a sign-in or a sign-out starts the next one.
std::uint64_t session_generation();

// Stores the refresh token of a sign-in that began in generation `began` as the secret of the "sesion"
// entry (failures to write are ignored) and starts the next generation, so that a refresh still out from
// before stores nothing after it. False, and nothing stored, when a sign-out or another sign-in came after
// `began`.
bool store_session(const Backend& backend, const std::string& refresh_token, std::uint64_t began);

// Signs out: deletes the "sesion" entry (failures are ignored); a refresh still out from before stores
// nothing after it and gives no session.
void end_session(const Backend& backend);

// An entry of the credential store under the service "Quorvina".
struct CredentialEntry {
  platform::CredentialStore* store;
  std::string service;
  std::string user;

  std::expected<std::string, std::string> secret() const { return store->read(service, user); }
  std::expected<void, std::string> set_secret(const std::string& s) const {
    return store->write(service, user, s);
  }
  std::expected<void, std::string> remove() const { return store->remove(service, user); }
};
std::expected<CredentialEntry, std::string> credential_entry(const Backend& backend, const std::string& user);

// The value at the JSON pointer "/user/id", or none.
std::optional<Json> json_user_id(const Json& value);

// The object with "action" set to `action` (any earlier value replaced).
Json set_action(Json object, std::string_view action);

// The payload when it is an object, else an empty object.
Json object_or_empty(const Json& payload);

// A session failure as the feature says it: the not-signed-in sentence becomes the feature's own
// sign-in sentence; every other sentence passes unchanged.
std::string session_failure(const std::string& sentence, std::string_view feature_words);

// The text under `key` when the body is an object and that value is a text, else "".
std::string text_field(const Json& body, std::string_view key);

}  // namespace quorvina::backend
