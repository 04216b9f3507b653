// tech_sheet: the page's five sheet actions relayed to the hosted backend ("list", "save", "image",
// "prune", "delete"), each after a fresh account session, every request on a fresh 60-second agent.
#include "backend/tech_sheet.hpp"

#include <array>
#include <vector>

#include "backend/client.hpp"
#include "backend/module.hpp"
#include "backend/unread_request.hpp"
#include "host/app.hpp"

namespace quorvina::backend {
namespace {

using host::Call;
using host::Reply;
using host::Result;

// Used in two ways: alone for deletions, where the paths travel in the body, and followed by code
// and name for an upload.
constexpr std::string_view kImages = "/storage/v1/object/tech-sheets";

// The object paths (code "/" name) of a sheet's pictures, in listing order; the first 1000 at most.
std::expected<std::vector<std::string>, std::string> list_sheet_images(const Backend& backend,
                                                                       const std::string& token,
                                                                       const std::string& code) {
  auto answer = backend_send(backend, backend_agent(backend, std::chrono::seconds(60)),
                             backend.address("/storage/v1/object/list/tech-sheets"), token,
                             Json{{"prefix", code}, {"limit", 1000}, {"offset", 0}});
  if (!answer) return std::unexpected(sheet_error_message(answer.error().status, answer.error().body));
  std::vector<std::string> paths;
  // An answer of another shape counts as a sheet without pictures, not as a failure.
  if (!answer->is_array()) return paths;
  for (const auto& entry : *answer) {
    // Keeps the bound even if the answer holds more entries than the limit asked for.
    if (paths.size() == 1000) break;
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    // The listing gives names without the folder, so the code is put back in front: "a.jpg" under
    // "abcd1234" becomes "abcd1234/a.jpg". Deletion and the comparison in prune both need this
    // full form.
    if (name != entry.end() && name->is_string()) paths.push_back(code + "/" + name->get<std::string>());
  }
  return paths;
}

// Deletes the pictures at those object paths in one request; none sends nothing.
std::expected<void, std::string> delete_sheet_images(const Backend& backend, const std::string& token,
                                                     const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  auto sent = send_unread(backend, {"DELETE",
                                    backend.address(kImages),
                                    token,
                                    "application/json",
                                    {},
                                    json_text(Json{{"prefixes", paths}})});
  if (!sent) return std::unexpected(sheet_request_error(sent.error()));
  return {};
}

Result<Reply> save(const Backend& backend, const std::string& token, const core::json::Value& payload) {
  Json sheet_code = nullptr;
  // A missing or null code is sent on as null. One that is present must pass the reader, so a
  // malformed code ends the command instead of being taken for an absent one.
  if (const auto* given = payload_field(payload, "code"); given && !given->is_null()) {
    QV_TRY(code, tech_sheet_code(given));
    sheet_code = code;
  }
  Json body = {{"sheet_code", sheet_code},
               {"title", payload_value(payload, "title")},
               {"data", payload_value(payload, "data")}};
  auto answer = backend_send(backend, backend_agent(backend, std::chrono::seconds(60)),
                             backend.address("/rest/v1/rpc/tech_sheet_save"), token, body);
  if (!answer) return fail(sheet_error_message(answer.error().status, answer.error().body));
  // The reply uses the code the backend answered with, not the one from the payload, which may
  // have been absent.
  QV_TRY(code, tech_sheet_code(*answer));
  return reply(Json{{"code", code}, {"url", backend.config.site_url + "/f/" + code}});
}

// Code, name, base64 and JPEG checks all come before the upload, so a refused picture causes no
// storage request.
Result<Reply> image(const Backend& backend, const std::string& token, const core::json::Value& payload) {
  QV_TRY(code, tech_sheet_code(payload_field(payload, "code")));
  QV_TRY(name, sheet_image_name(payload_field(payload, "name")));
  auto text = text_of(payload_field(payload, "data"));
  // Data that is missing, not a text or not decodable ends in the same "unreadable" sentence;
  // bytes that decode but have the wrong start or size get the "invalid" one.
  std::optional<std::string> bytes = text ? decode_base64(*text) : std::nullopt;
  if (!bytes) return fail(kUnreadableImage);
  if (!jpeg_within(*bytes, kSheetImageMax)) return fail(kInvalidImage);
  // The x-upsert header lets a picture sent again under the same name replace the stored one. The
  // decoded bytes are moved into the request, so they must not be used afterwards.
  auto sent = send_unread(backend, {"POST",
                                    backend.address(std::string(kImages) + "/" + code + "/" + name),
                                    token,
                                    "image/jpeg",
                                    {{"x-upsert", "true"}},
                                    std::move(*bytes)});
  if (!sent) return fail(sheet_request_error(sent.error()));
  return reply(Json{{"name", name}});
}

Result<Reply> prune(const Backend& backend, const std::string& token, const core::json::Value& payload) {
  QV_TRY(code, tech_sheet_code(payload_field(payload, "code")));
  std::vector<std::string> kept;
  // Names to keep are only compared with listed paths, never sent, so they skip the name check and
  // an unknown one has no effect. When "keep" is missing or not an array the kept set is empty,
  // and every listed picture is deleted.
  if (const auto* keep = payload_field(payload, "keep"); keep && keep->is_array())
    for (const auto& item : keep->items())
      if (item.is_string()) kept.push_back(code + "/" + std::string(item.string()));
  QV_TRY(listed, list_sheet_images(backend, token, code));
  // With a.jpg, b.jpg and c.jpg listed and b.jpg kept, a.jpg and c.jpg are deleted and "removed"
  // is 2.
  std::vector<std::string> doomed;
  for (auto& path : listed)
    if (std::find(kept.begin(), kept.end(), path) == kept.end()) doomed.push_back(std::move(path));
  if (auto deleted = delete_sheet_images(backend, token, doomed); !deleted) return fail(deleted.error());
  // This counts the paths asked to be deleted; the backend's answer is not consulted for a number.
  return reply(Json{{"removed", doomed.size()}});
}

Result<Reply> remove(const Backend& backend, const std::string& token, const core::json::Value& payload) {
  QV_TRY(code, tech_sheet_code(payload_field(payload, "code")));
  // Pictures go before the row. If listing or deleting them fails, the command stops with the row
  // still in place, so the sheet stays listed and the deletion can be repeated.
  QV_TRY(listed, list_sheet_images(backend, token, code));
  if (auto deleted = delete_sheet_images(backend, token, listed); !deleted) return fail(deleted.error());
  auto sent = send_unread(backend, {"DELETE",
                                    backend.address("/rest/v1/tech_sheets?code=eq." + code),
                                    token,
                                    std::nullopt,
                                    {},
                                    std::nullopt});
  if (!sent) return fail(sheet_request_error(sent.error()));
  return reply(Json{{"deleted", code}});
}

Result<Reply> tech_sheet(Call& call, host::App& app) {
  QV_TRY(action, host::arg<std::string>(call, "action"));
  QV_TRY(payload, any_arg(call, "payload"));
  // As the last return handles "delete" by elimination, an action added to this array needs a
  // branch of its own above it.
  constexpr std::array<std::string_view, 5> actions = {"save", "list", "image", "prune", "delete"};
  if (std::find(actions.begin(), actions.end(), action) == actions.end()) return fail(kUnknownAction);
  Backend backend = Backend::of(app);
  auto session = account_session(backend);
  if (!session) return fail(session_failure(session.error(), kSheetWords));
  // A reference into the session, which lives until the function returns; the handlers use it only
  // during their call.
  const std::string& token = session->access_token;
  if (action == "list") {
    // Most recently updated first, 100 at most. The sheet's data column is left out of the
    // selection, which keeps the listing small.
    auto answer = backend_get(
        backend,
        backend.address(
            "/rest/v1/tech_sheets?select=code,title,created_at,updated_at&order=updated_at.desc&limit=100"),
        token);
    if (!answer) return fail(sheet_error_message(answer.error().status, answer.error().body));
    return reply(*answer);
  }
  if (action == "save") return save(backend, token, *payload);
  if (action == "image") return image(backend, token, *payload);
  if (action == "prune") return prune(backend, token, *payload);
  return remove(backend, token, *payload);
}

constexpr std::array kCommands{
    host::Command{"tech_sheet", host::Runs::Blocking, &tech_sheet},
};

}  // namespace

// The span points at a constant array with static storage, so callers may hold it for the whole
// run.
std::span<const host::Command> tech_sheet_commands() {
  return kCommands;
}

}  // namespace quorvina::backend
