// team_link: the page's four link actions relayed to the hosted backend ("list", "entries", "create",
// "delete"), each after a fresh account session, every request on a fresh 60-second agent.
#include "backend/team_link.hpp"

#include <array>

#include "backend/client.hpp"
#include "backend/module.hpp"
#include "backend/unread_request.hpp"
#include "host/app.hpp"

namespace quorvina::backend {
namespace {

using host::Call;
using host::Reply;
using host::Result;

// The code is checked before it is joined to the query, so only letters and digits reach the
// filter.
Result<Reply> entries(const Backend& backend, const std::string& token, const core::json::Value& payload) {
  QV_TRY(code, team_link_code(payload_field(payload, "code")));
  auto answer = backend_get(backend,
                            backend.address("/rest/v1/team_links?select=code,title,ask_notes,notes_label,"
                                            "team_entries(name,number,size,qty,notes,created_at)&code=eq." +
                                            code),
                            token);
  if (!answer) return fail(team_error_message(answer.error().status, answer.error().body));
  // An unknown code shows up as an empty array rather than a failed request. Past this test
  // front() is valid, and the page receives the link object itself instead of an array of one.
  if (!answer->is_array() || answer->empty()) return fail(kLinkGone);
  return reply(answer->front());
}

Result<Reply> create(const Backend& backend, const AccountSession& session,
                     const core::json::Value& payload) {
  // Only show_list and ask_notes are given a fallback, true and false; the other fields are read
  // without one. Title and sizes are not checked here: a "bad data" message from the backend
  // becomes the sentence for them.
  Json body = {{"title", payload_value(payload, "title")},
               {"sizes", payload_value(payload, "sizes")},
               {"show_list", payload_value(payload, "show_list", true)},
               {"ask_notes", payload_value(payload, "ask_notes", false)},
               {"notes_label", payload_value(payload, "notes_label")},
               {"closes_at", payload_value(payload, "closes_at")}};
  auto answer = backend_send(backend, backend_agent(backend, std::chrono::seconds(60)),
                             backend.address("/rest/v1/rpc/team_link_create"), session.access_token, body);
  if (!answer) return fail(team_error_message(answer.error().status, answer.error().body));
  // The answer is the new link's code. It passes the same reader as codes from the page because it
  // is about to become part of a storage path and two addresses.
  QV_TRY(code, team_link_code(*answer));
  // Three outcomes share this field: null when the payload holds no picture text, true when the
  // picture was stored and linked, or a text naming the failed step. The link already exists by
  // now, so a picture problem is reported inside a successful reply.
  Json image = nullptr;
  if (auto text = text_of(payload_field(payload, "image")))
    image = upload_team_image(backend, session.access_token, session.user_id, code, *text);
  return reply(Json{{"code", code}, {"url", backend.config.site_url + "/e/" + code}, {"image", image}});
}

Result<Reply> remove(const Backend& backend, const AccountSession& session,
                     const core::json::Value& payload) {
  QV_TRY(code, team_link_code(payload_field(payload, "code")));
  // The picture goes first and its result is dropped on purpose: a link may have no picture, and
  // that must not stop the row from being deleted. The path has to match the one upload_team_image
  // builds. Without a user id no such path exists, so the step is skipped.
  if (!session.user_id.empty())
    (void)send_unread(
        backend, {"DELETE",
                  backend.address("/storage/v1/object/team-links/" + session.user_id + "/" + code + ".jpg"),
                  session.access_token,
                  std::nullopt,
                  {},
                  std::nullopt});
  auto sent = send_unread(backend, {"DELETE",
                                    backend.address("/rest/v1/team_links?code=eq." + code),
                                    session.access_token,
                                    std::nullopt,
                                    {},
                                    std::nullopt});
  // Only the status decides the sentence: the error answer's body is not read.
  if (!sent) return fail(team_error_message(sent.error().status, nullptr));
  return reply(Json{{"deleted", code}});
}

// Checks the action before asking for a session, so an unknown one is refused without signing in.
// Each branch then gets the same backend and session.
Result<Reply> team_link(Call& call, host::App& app) {
  QV_TRY(action, host::arg<std::string>(call, "action"));
  QV_TRY(payload, any_arg(call, "payload"));
  // Deletion is the fall-through at the end of this function. An action added here needs its own
  // branch before that last return, otherwise it would run as "delete".
  constexpr std::array<std::string_view, 4> actions = {"list", "entries", "create", "delete"};
  if (std::find(actions.begin(), actions.end(), action) == actions.end()) return fail(kUnknownAction);
  Backend backend = Backend::of(app);
  auto session = account_session(backend);
  if (!session) return fail(session_failure(session.error(), kTeamWords));
  if (action == "list") {
    // Newest links first, 50 at most. The quantities of each link's entries come embedded in the
    // same answer, which spares one request per link.
    auto answer =
        backend_get(backend,
                    backend.address("/rest/v1/team_links?select=code,title,closed_at,closes_at,created_at,"
                                    "team_entries(qty)&order=created_at.desc&limit=50"),
                    session->access_token);
    if (!answer) return fail(team_error_message(answer.error().status, answer.error().body));
    return reply(*answer);
  }
  if (action == "entries") return entries(backend, session->access_token, *payload);
  if (action == "create") return create(backend, *session, *payload);
  return remove(backend, *session, *payload);
}

constexpr std::array kCommands{
    host::Command{"team_link", host::Runs::Blocking, &team_link},
};

}  // namespace

// Runs decode, check, upload and link in that order, returning at the first failure. The local
// checks come before any request, so an unreadable or oversized picture sends nothing.
Json upload_team_image(const Backend& backend, const std::string& token, const std::string& user_id,
                       const std::string& code, std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) return "imagen ilegible";
  // The limit applies to the decoded bytes, not to the longer base64 text, and a picture of
  // exactly kTeamImageMax bytes still passes.
  if (user_id.empty() || !jpeg_within(*bytes, kTeamImageMax)) return "imagen no válida";
  const std::string path = user_id + "/" + code + ".jpg";
  auto uploaded = send_unread(backend, {"POST",
                                        backend.address("/storage/v1/object/team-links/" + path),
                                        token,
                                        "image/jpeg",
                                        {},
                                        std::move(*bytes)});
  if (!uploaded) return image_step_error("subir", uploaded.error());
  // The row is pointed at the picture only after the upload succeeded, so this step cannot name an
  // object that was not stored. If it fails, the uploaded picture stays in storage and the report
  // begins with "asociar".
  auto linked = send_unread(backend, {"PATCH",
                                      backend.address("/rest/v1/team_links?code=eq." + code),
                                      token,
                                      "application/json",
                                      {},
                                      json_text(Json{{"image_path", path}})});
  if (!linked) return image_step_error("asociar", linked.error());
  return true;
}

std::span<const host::Command> team_link_commands() {
  return kCommands;
}

}  // namespace quorvina::backend
