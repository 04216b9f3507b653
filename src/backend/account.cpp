// The account commands: sign in, sign out, password reset and the account function's actions.
#include <array>
#include <cstdint>

#include "backend/commands.hpp"
#include "backend/module.hpp"
#include "host/app.hpp"
#include "host/utf8.hpp"

namespace quorvina::backend {
namespace {

constexpr std::string_view kWrongCredentials = "El correo o la contraseña no son correctos.";
constexpr std::string_view kConfirmEmail = "Falta confirmar tu correo: revisá el mensaje que te enviamos.";

// The sign-in's error code: "error_code" when the body has that key (a non-text there means none), else
// "code" when it is a text.
std::string sign_in_code(const Json& body) {
  // "error_code" decides alone once it is present: {"error_code": 7, "code": "x"} gives "", while
  // {"code": "x"} gives "x".
  if (!body.is_object()) return {};
  if (auto it = body.find("error_code"); it != body.end())
    return it->is_string() ? it->get<std::string>() : "";
  return text_field(body, "code");
}

Result<host::Reply> account_sign_in(host::Call& call, host::App& app) {
  QV_TRY(email, host::arg<std::string>(call, "email"));
  QV_TRY(password, host::secret_arg(call, "password"));
  Backend backend = Backend::of(app);
  Json body = {{"email", trim_unicode(email)}, {"password", password}};
  const std::uint64_t began = session_generation();
  Agent agent = backend_agent(backend, std::chrono::seconds(60));
  agent.carries_secret = true;  // the password
  auto answer =
      backend_send(backend, agent, backend.address("/auth/v1/token?grant_type=password"), std::nullopt, body);
  if (!answer) {
    auto status = answer.error().status;
    if (status == 0 || status >= 500) return fail(kNetwork);
    return fail(sign_in_code(answer.error().body) == "email_not_confirmed" ? kConfirmEmail
                                                                           : kWrongCredentials);
  }
  auto text = [&](const char* key) {
    auto it = answer->is_object() ? answer->find(key) : answer->end();
    return it != answer->end() && it->is_string();
  };
  if (!text("access_token") || !text("refresh_token")) return fail(kUnexpected);
  // A sign-out while the grant was out wins: the session it would have stored is not kept.
  if (!store_session(backend, (*answer)["refresh_token"].get<std::string>(), began))
    return fail(kNotSignedIn);
  return host::Reply::null();
}

Result<host::Reply> account_sign_out(host::Call&, host::App& app) {
  // Signed out either way: an entry that was never there, or a store that cannot be reached, holds
  // no session that a later command could use; a refresh still out stores nothing after this.
  end_session(Backend::of(app));
  return host::Reply::null();
}

// Answers null unless the status is 429 or 0: a 404, for example, looks the same to the page as an
// accepted request.
Result<host::Reply> account_recover(host::Call& call, host::App& app) {
  QV_TRY(email, host::arg<std::string>(call, "email"));
  Backend backend = Backend::of(app);
  std::string address =
      backend.address("/auth/v1/recover?redirect_to=") + backend.config.site_url + "/restablecer";
  auto answer = backend_send(backend, backend_agent(backend, std::chrono::seconds(60)), address, std::nullopt,
                             Json{{"email", trim_unicode(email)}});
  // The status is read only after !answer, since a successful outcome has no error to look at.
  if (!answer && answer.error().status == 429) return fail(kTooManyLinks);
  if (!answer && answer.error().status == 0) return fail(kNetwork);
  return host::Reply::null();
}

Result<host::Reply> account(host::Call& call, host::App& app) {
  QV_TRY(action, host::arg<std::string>(call, "action"));
  QV_TRY(payload, payload_arg(call, "payload"));
  // Checked before account_session, so an unknown action neither spends a refresh request nor
  // touches the stored token.
  if (action != "contact" && action != "milestone") return fail(kUnknownAction);
  Backend backend = Backend::of(app);
  QV_TRY(session, account_session(backend));
  // The action is written last, over any "action" in the payload, so what is sent is always the
  // name checked above.
  auto answer = backend_send(backend, backend_agent(backend, std::chrono::seconds(60)),
                             backend.address(backend.config.account_function), session.access_token,
                             set_action(object_or_empty(payload), action));
  // Gives the bare number, as in "código 503"; no answer at all gives "código 0".
  if (!answer) return fail("código " + std::to_string(answer.error().status));
  return reply(*answer);
}

}  // namespace

// Copies the trimmed part, so the result does not depend on the caller's buffer.
std::string trim_unicode(std::string_view text) {
  return std::string(host::trim_white_space(text));
}

// The table is static because the returned span only points into it.
std::span<const host::Command> account_commands() {
  static const std::array<host::Command, 4> table = {{
      {"account_sign_in", host::Runs::Blocking, account_sign_in},
      {"account_sign_out", host::Runs::Blocking, account_sign_out},
      {"account_recover", host::Runs::Blocking, account_recover},
      {"account", host::Runs::Blocking, account},
  }};
  return table;
}

}  // namespace quorvina::backend
