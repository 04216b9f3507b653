// The relays to the backend's tables and server functions: shop rules, the assistant, piece feedback
// and the community. Each passes the page's value on and the answer back, and says a refusal its own way.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "backend/commands.hpp"
#include "backend/module.hpp"
#include "host/app.hpp"

namespace quorvina::backend {
namespace {

// Endings for sign_in_sentence: each follows "para ", so it starts in lower case and brings its
// own full stop.
constexpr std::string_view kShopWords = "guardar las reglas de tu taller.";
constexpr std::string_view kAssistantWords = "usar el asistente.";
// The same words that end kNotSignedIn, so a missing session and a 401 read alike in the
// community.
constexpr std::string_view kCommunityWords = "usar la comunidad.";

// Replaces the first "{}" only: "(código {})" with 503 gives "(código 503)". The text must contain
// "{}", since replace throws when find has no match.
std::string fill(std::string_view text, long long value) {
  std::string out(text);
  out.replace(out.find("{}"), 2, std::to_string(value));
  return out;
}

// The sentence of an error code in a table of (code, sentence), or none.
template <std::size_t N>
std::optional<std::string> code_sentence(
    const std::string& code, const std::array<std::pair<std::string_view, std::string_view>, N>& table) {
  // The match is exact and case-sensitive, and the first matching row wins; an empty code matches
  // none of the tables used here.
  for (const auto& [name, text] : table)
    if (code == name) return std::string(text);
  return std::nullopt;
}

// A body key read as a signed 64-bit integer: a JSON integer that fits, else 0.
long long int64_field(const Json& body, std::string_view key) {
  if (!body.is_object()) return 0;
  auto it = body.find(key);
  if (it == body.end()) return 0;
  // Tested first because is_number_integer is also true for unsigned values. 9223372036854775808
  // is one above the signed maximum and gives 0 instead of wrapping to a negative number; -5 takes
  // the branch below, and 3.0 is a float and gives 0.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) ? 0
                                                                                 : static_cast<long long>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// Reads or saves the account's rules. Both arguments are read and the action is checked before the
// session, so a malformed call costs no request.
Result<host::Reply> shop_rules(host::Call& call, host::App& app) {
  QV_TRY(action, host::arg<std::string>(call, "action"));
  QV_TRY(payload, payload_arg(call, "payload"));
  if (action != "get" && action != "save") return fail(kUnknownAction);
  Backend backend = Backend::of(app);
  auto session = account_session(backend);
  // Swaps the community wording of kNotSignedIn for this feature's; a connection failure passes as
  // it is.
  if (!session) return fail(session_failure(session.error(), kShopWords));
  if (action == "get") {
    auto answer = backend_get(backend, backend.address("/rest/v1/shop_rules?select=data,updated_at"),
                              session->access_token);
    if (!answer) return fail(shop_rules_error(answer.error().status, answer.error().body));
    // The table answers with an array of rows. The first row goes to the page, and an empty array
    // becomes null, meaning nothing has been saved yet.
    if (answer->is_array() && !answer->empty()) return reply(answer->front());
    return host::Reply::null();
  }
  // A payload that is no object, or has no "data", sends an explicit null under "data" rather than
  // leaving the key out.
  Json data = payload.is_object() && payload.contains("data") ? payload["data"] : Json();
  auto answer = backend_send(backend, backend_agent(backend, std::chrono::seconds(60)),
                             backend.address("/rest/v1/rpc/shop_rules_save"), session->access_token,
                             Json{{"data", data}});
  if (!answer) return fail(shop_rules_error(answer.error().status, answer.error().body));
  // The save function's whole answer becomes the value of "updated_at", whatever its kind,
  // matching the column name that "get" selects.
  return reply(Json{{"updated_at", *answer}});
}

// The payload goes out unchanged, with no action added and no conversion to an object.
Result<host::Reply> assistant(host::Call& call, host::App& app) {
  QV_TRY(payload, payload_arg(call, "payload"));
  Backend backend = Backend::of(app);
  auto session = account_session(backend);
  if (!session) return fail(session_failure(session.error(), kAssistantWords));
  // Three minutes overall instead of the 60 seconds used by the other relays; the connect limit
  // stays at 30 seconds.
  auto answer = backend_send(backend, backend_agent(backend, std::chrono::seconds(180)),
                             backend.address("/functions/v1/assistant"), session->access_token, payload);
  if (!answer) return fail(assistant_error(answer.error().status, answer.error().body));
  return reply(*answer);
}

// The samples may be any JSON value and are forwarded without inspection, next to the version
// under the key "app_version".
Result<host::Reply> piece_feedback(host::Call& call, host::App& app) {
  QV_TRY(samples, payload_arg(call, "samples"));
  QV_TRY(version, host::arg<std::string>(call, "appVersion"));
  Backend backend = Backend::of(app);
  QV_TRY(session, account_session(backend));
  auto answer = backend_send(backend, backend_agent(backend, std::chrono::seconds(60)),
                             backend.address("/functions/v1/piece-feedback"), session.access_token,
                             Json{{"app_version", version}, {"samples", samples}});
  // No sentence table here: a refusal gives only its number, such as "código 413".
  if (!answer) return fail("código " + std::to_string(answer.error().status));
  return reply(*answer);
}

Result<host::Reply> community(host::Call& call, host::App& app) {
  QV_TRY(action, host::arg<std::string>(call, "action"));
  QV_TRY(payload, payload_arg(call, "payload"));
  // The accepted actions; a new one must be added here or it is refused before any request is
  // made.
  static constexpr std::array<std::string_view, 6> actions = {"list",   "mine",   "download",
                                                              "upload", "delete", "report"};
  if (std::find(actions.begin(), actions.end(), action) == actions.end()) return fail(kUnknownAction);
  Backend backend = Backend::of(app);
  // No session_failure is needed, as kNotSignedIn already speaks of the community.
  QV_TRY(session, account_session(backend));
  // A payload that is not an object is replaced by an empty one first, so the action can be set on
  // it.
  auto answer = backend_send(backend, backend_agent(backend, std::chrono::seconds(60)),
                             backend.address("/functions/v1/community"), session.access_token,
                             set_action(object_or_empty(payload), action));
  if (!answer) return fail(community_error(answer.error().status, answer.error().body));
  return reply(*answer);
}

}  // namespace

// The order decides: no answer, then 401, then the message text, then the number. A 400 whose
// message contains "too big" gets the logo sentence; another 400 ends in "(código 400)".
std::string shop_rules_error(std::uint16_t status, const Json& body) {
  std::string message = text_field(body, "message");
  if (status == 0) return std::string(kNetwork);
  if (status == 401) return sign_in_sentence(kShopWords);
  // A substring search, so the words may stand anywhere in the message; a missing message is ""
  // and never matches.
  if (message.find("too big") != std::string::npos)
    return "Los logos son muy pesados para guardarlos. Usá imágenes más chicas.";
  return fill("No se pudieron guardar las reglas (código {}).", status);
}

// 401 is settled before the body's code is read, so an expired sign-in wins over any code sent
// with it. Known codes then win over the general sentences chosen by status.
std::string assistant_error(std::uint16_t status, const Json& body) {
  if (status == 0) return "No se pudo conectar con el asistente. Revisá tu internet e intentá de nuevo.";
  if (status == 401) return sign_in_sentence(kAssistantWords);
  std::string code = text_field(body, "error");
  // Most codes become a sentence, but "no_credits" is passed through as the bare code.
  static const std::array<std::pair<std::string_view, std::string_view>, 9> codes = {{
      {"busy", "El asistente está con mucho trabajo. Probá de nuevo en un minuto."},
      {"too_big", "La conversación quedó muy larga. Empezá una nueva."},
      {"outdated", "Hay una versión nueva de Quorvina: actualizala para seguir usando el asistente."},
      {"ai_error", "La IA no pudo responder. Probá de nuevo en unos minutos."},
      {"no_credits", "no_credits"},
      {"help_limit", "Llegaste al límite de preguntas de ayuda de hoy. Mañana podés seguir preguntando."},
      {"not_configured", "El asistente todavía no está habilitado. Probá de nuevo más tarde."},
      {"image_rejected", "La IA de imágenes no quiso hacer ese dibujo. Probá describirlo de otra forma."},
      {"images_not_configured", "Dibujar ilustraciones todavía no está habilitado."},
  }};
  // Carries two numbers instead of a sentence: spent 120 and budget 100 give "quota:120:100". A
  // missing or non-integer number becomes 0, so the three-part shape holds.
  if (code == "quota")
    return "quota:" + std::to_string(int64_field(body, "spent")) + ":" +
           std::to_string(int64_field(body, "budget"));
  if (auto text = code_sentence(code, codes)) return *text;
  // Reached only without a known code, so a 404 that carries "busy" still gets the busy sentence.
  if (status == 404) return "El asistente todavía no está habilitado. Probá de nuevo más tarde.";
  if (status <= 499) return fill("El asistente no pudo hacer el pedido (código {}).", status);
  return fill("El servidor del asistente no respondió (código {}). Probá de nuevo en unos minutos.", status);
}

// Follows assistant_error's order: no answer, 401, known codes, then the status.
std::string community_error(std::uint16_t status, const Json& body) {
  if (status == 0) return "No se pudo conectar con la comunidad. Revisá tu internet e intentá de nuevo.";
  if (status == 401) return sign_in_sentence(kCommunityWords);
  std::string code = text_field(body, "error");
  static const std::array<std::pair<std::string_view, std::string_view>, 6> codes = {{
      {"too_big", "El molde o su vista previa son demasiado grandes."},
      {"bad_file", "El archivo no es una moldería válida."},
      {"too_many", "Ya tenés 10 moldes esperando revisión. Esperá a que se revisen para subir más."},
      {"no_rights", "Tenés que confirmar que podés compartir este molde."},
      {"not_found", "Ese molde ya no está disponible."},
      {"bad_fields", "Completá el nombre y la categoría."},
  }};
  // Looked up before the 404 test, so "not_found" tells of one missing pattern while a 404 without
  // a known code tells of the whole community being unavailable.
  if (auto text = code_sentence(code, codes)) return *text;
  // Needs both the code and status 500: a 503 with "server_error" falls to the numbered server
  // sentence below.
  if (code == "server_error" && status == 500)
    return "La comunidad tuvo un problema en el servidor. Probá de nuevo en unos minutos.";
  if (status == 404) return "La comunidad todavía no está habilitada. Probá de nuevo más tarde.";
  if (status >= 500)
    return fill("El servidor de la comunidad no respondió (código {}). Probá de nuevo en unos minutos.",
                status);
  return fill("La comunidad no pudo hacer el pedido (código {}).", status);
}

// Each handler waits on the network, so all are registered as blocking. The static table outlives
// the returned span.
std::span<const host::Command> relay_commands() {
  static const std::array<host::Command, 4> table = {{
      {"shop_rules", host::Runs::Blocking, shop_rules},
      {"assistant", host::Runs::Blocking, assistant},
      {"piece_feedback", host::Runs::Blocking, piece_feedback},
      {"community", host::Runs::Blocking, community},
  }};
  return table;
}

}  // namespace quorvina::backend
