/*
 * Builds the backend's HTTP requests, sorts the answers into JSON values or failures, and looks
 * after the stored refresh token. A request goes from backend_agent through Agent::request to
 * classify, which parses with a depth limit. Commands that need an access token get it from
 * account_session, which trades the stored refresh token for it and keeps the replacement. Sign-in
 * and sign-out meet that refresh through one generation counter: a caller reads it before its
 * request, and a change by the time the answer is in makes the answer void. Where both locks are
 * needed, session_lock is taken before store_lock.
 */
#include "backend/client.hpp"

#include <mutex>

#include "host/app.hpp"

namespace quorvina::backend {
namespace {

// With kSessionUser this is the key of the stored refresh token; changing either leaves an
// existing entry unfound.
constexpr const char* kService = "Quorvina";
constexpr const char* kSessionUser = "sesion";

// Held by account_session across its refresh, so that refreshes run one after another, each from the
// token the one before stored. It guards no data.
std::mutex session_lock;

// The stored session's generation: every sign-in and sign-out starts a new one. A refresh that began under
// an older generation stores nothing and yields no session, so that a sign-out wins over whatever was in
// flight. Every read, write and removal of the entry happens under this lock (never across a request).
std::mutex store_lock;
// Lives in memory only, starting from 0 in each process, so it orders the work of this process
// alone.
std::uint64_t generation = 0;

// nlohmann's DOM builder that gives up beyond kMaxDepth levels.
class DepthLimited : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  // The false turns off the base's own throwing, so that failures come back as results.
  explicit DepthLimited(Json& root) : Base(root, false) {}
  // The depth is tested before the base builds anything; a false return makes the parser stop
  // there.
  bool start_object(std::size_t n) { return deeper() && Base::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
  bool end_object() {
    // Leaving a level gives it back, so the limit is on nesting and not on the number of
    // containers: "[[],[]]" never goes above 2.
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  // Keeps the parser's message for read_json and stops the parse. It hides the base's handler, so
  // the base's error flag is not set here.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }
  std::string error;

 private:
  bool deeper() {
    if (++depth_ <= kMaxDepth) return true;
    error = "recursion limit exceeded";
    return false;
  }
  int depth_ = 0;
};

}  // namespace

std::string sign_in_sentence(std::string_view words) {
  return std::string(kSignInPrefix) + std::string(words);
}

Backend Backend::of(host::App& app) {
  return Backend{app.config(), app.platform().http(), app.platform().credentials()};
}

platform::HttpRequest Agent::request(std::string method, std::string url) const {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = std::chrono::seconds(30);
  r.total_timeout = overall;
  r.max_redirects = 5;
  r.max_body = kMaxAnswer;
  r.ca_file = ca_file;
  r.carries_secret = carries_secret;
  return r;
}

// The agent keeps a pointer to the backend's HTTP client and must not outlive it. A ca_file is
// passed on only when the configuration names one.
Agent backend_agent(const Backend& backend, std::chrono::seconds overall) {
  Agent a;
  a.http = &backend.http;
  a.overall = overall;
  if (!backend.config.ca_file.empty()) a.ca_file = backend.config.ca_file;
  return a;
}

// Returns nothing for malformed text, text after the value, or nesting beyond the limit, and then
// fills why if the caller gave one. A valid "null" is a value, not a failure.
std::optional<Json> read_json(std::string_view text, std::string* why) {
  Json root;
  DepthLimited sax(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    sax.error = e.what();
  }
  // Both tests are needed: a stop by deeper or parse_error shows only in ok, while errors that the
  // base notes itself show in is_errored.
  if (!ok || sax.is_errored()) {
    if (why) *why = sax.error.empty() ? "invalid JSON" : sax.error;
    return std::nullopt;
  }
  return root;
}

// A 400 to 599 answer keeps its status, with a null body when that is not JSON. Below 400 the body
// must parse: a 204 with nothing in it ends as the same bare failure as a request that got no
// answer.
Outcome classify(const std::expected<platform::HttpResponse, platform::HttpError>& sent) {
  if (!sent) return std::unexpected(BackendFailure{});
  int status = sent->head.status;
  if (status >= 400 && status <= 599) {
    auto body = read_json(sent->body);
    return std::unexpected(
        BackendFailure{static_cast<std::uint16_t>(status), body ? std::move(*body) : Json()});
  }
  if (status < 400 && status > 0) {
    auto body = read_json(sent->body);
    if (body) return std::move(*body);
  }
  return std::unexpected(BackendFailure{});
}

platform::HttpHeaderList backend_headers(const Backend& backend, const std::optional<std::string>& token) {
  platform::HttpHeaderList h = {{"apikey", backend.config.publishable_key}};
  if (token) h.emplace_back("authorization", "Bearer " + *token);
  return h;
}

Outcome backend_get(const Backend& backend, const std::string& address, const std::string& token) {
  Agent agent = backend_agent(backend, std::chrono::seconds(60));
  auto request = agent.request("GET", address);
  request.headers = backend_headers(backend, token);
  return classify(agent.http->send(request));
}

Outcome backend_send(const Backend& backend, const Agent& agent, const std::string& address,
                     const std::optional<std::string>& token, const Json& body) {
  auto request = agent.request("POST", address);
  request.headers = backend_headers(backend, std::nullopt);
  request.headers.emplace_back("content-type", "application/json");
  if (token) request.headers.emplace_back("authorization", "Bearer " + *token);
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw from dump.
  request.body = body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  return classify(agent.http->send(request));
}

std::expected<CredentialEntry, std::string> credential_entry(const Backend& backend,
                                                             const std::string& user) {
  return CredentialEntry{&backend.credentials, kService, user};
}

std::uint64_t session_generation() {
  std::lock_guard lock(store_lock);
  return generation;
}

// began must be read before the sign-in request is sent. If it was 4 and a sign-out has made the
// generation 5, nothing is stored and the result is false. Two sign-ins that both began at 4
// cannot both store either, since the first moves it to 5.
bool store_session(const Backend& backend, const std::string& refresh_token, std::uint64_t began) {
  auto entry = credential_entry(backend, kSessionUser);
  std::lock_guard lock(store_lock);
  if (generation != began) return false;
  ++generation;
  if (entry) (void)entry->set_secret(refresh_token);
  return true;
}

void end_session(const Backend& backend) {
  auto entry = credential_entry(backend, kSessionUser);
  std::lock_guard lock(store_lock);
  // Raised whether or not the removal works, so a refresh in flight is void either way.
  // session_lock is not taken, so a sign-out does not wait for that refresh.
  ++generation;
  if (entry) (void)entry->remove();
}

// The id is returned whatever its JSON type, null included; account_session takes it only when it
// is a text.
std::optional<Json> json_user_id(const Json& value) {
  const Json* user = nullptr;
  if (value.is_object()) {
    auto it = value.find("user");
    if (it != value.end()) user = &*it;
  }
  if (!user || !user->is_object()) return std::nullopt;
  auto id = user->find("id");
  if (id == user->end()) return std::nullopt;
  return *id;
}

std::expected<AccountSession, std::string> account_session(const Backend& backend) {
  std::lock_guard lock(session_lock);
  auto entry = credential_entry(backend, kSessionUser);
  if (!entry) return std::unexpected(std::string(kNotSignedIn));
  std::uint64_t began = 0;
  std::expected<std::string, std::string> stored;
  {
    // The generation and the token are read under one lock so that they belong together; the block
    // ends before the request so that a sign-out can get in meanwhile.
    std::lock_guard store(store_lock);
    began = generation;
    stored = entry->secret();
  }
  if (!stored) return std::unexpected(std::string(kNotSignedIn));

  Agent agent = backend_agent(backend, std::chrono::seconds(60));
  agent.carries_secret = true;
  auto answer = backend_send(backend, agent, backend.address("/auth/v1/token?grant_type=refresh_token"),
                             std::nullopt, Json{{"refresh_token", *stored}});
  // Signed out (or in again) while the refresh was out: its answer belongs to a session that is gone.
  std::unique_lock store(store_lock);
  // Tested before the answer is looked at, and the lock stays held until the new token is written,
  // so no sign-out can fall between the two.
  if (generation != began) return std::unexpected(std::string(kNotSignedIn));
  if (!answer) {
    auto status = answer.error().status;
    if (status == 0 || status == 429 || status >= 500) return std::unexpected(std::string(kNetwork));
    return std::unexpected(std::string(kNotSignedIn));
  }
  if (!answer->is_object()) return std::unexpected(std::string(kUnexpected));
  // The new refresh token is kept before the access token is checked, so an answer lacking the
  // latter still leaves the newest one stored. The generation stays as it is, because a refresh
  // continues the same session.
  if (auto refresh = answer->find("refresh_token"); refresh != answer->end() && refresh->is_string())
    (void)entry->set_secret(refresh->get<std::string>());
  store.unlock();
  auto access = answer->find("access_token");
  if (access == answer->end() || !access->is_string()) return std::unexpected(std::string(kUnexpected));
  AccountSession session;
  session.access_token = access->get<std::string>();
  if (auto id = json_user_id(*answer); id && id->is_string()) session.user_id = id->get<std::string>();
  return session;
}

// Replaces an "action" already in the object. An array or a plain value would make the key access
// throw, hence object_or_empty first.
Json set_action(Json object, std::string_view action) {
  object["action"] = std::string(action);
  return object;
}

Json object_or_empty(const Json& payload) {
  return payload.is_object() ? payload : Json::object();
}

// Matches the whole sentence, so account_session must hand kNotSignedIn over unaltered; other
// failures pass through as they are.
std::string session_failure(const std::string& sentence, std::string_view feature_words) {
  if (sentence == kNotSignedIn) return sign_in_sentence(feature_words);
  return sentence;
}

// A missing key, a value that is not a text and an empty text all give the same empty result.
std::string text_field(const Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace quorvina::backend
