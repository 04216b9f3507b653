/*
 * Saves, lists, restores and deletes recovery copies of open documents, as commands called by the
 * page. File names are built from the session id in the app's state and from names sent by the
 * caller, which are checked before they become part of a path. A save goes through keep_alive and
 * then writes the copy and its metadata, with the bytes either in memory or already streamed to a
 * temporary file by open_streamed_save. Commands that take a whole copy id pass through claim_copy
 * first, which refuses the copies of another running session.
 */
#include "recovery/commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "host/app.hpp"
#include "host/file_scope.hpp"
#include "recovery/session.hpp"
#include "recovery/store.hpp"

namespace quorvina::recovery {
namespace {

using host::Call;
using host::Reply;

const std::string& current_session(host::App& app) {
  return app.state<RecoverySession>().id;
}

// Copies of a session that is still running belong to the instance that runs it.
Result<CopyId> claim_copy(const fs::path& folder, std::string_view id, std::string_view current) {
  // Splitting also checks both parts against the name rule, so an accepted id holds no "/" or "."
  // and stays inside the folder.
  auto parts = split_copy_id(id);
  if (!parts) return parts;
  // The caller's own session passes, because session_alive answers false when both ids are equal.
  if (session_alive(folder, parts->session, current)) return std::unexpected(std::string(kOtherInstance));
  return parts;
}

// A session that writes copies is running: its liveness file is made fresh before each write, so that
// no other instance takes the copy for one left behind while the heartbeat has yet to re-create the file
// (after recovery_clear, say).
void keep_alive(const fs::path& folder, const std::string& session) {
  // The result is dropped: a liveness file that cannot be refreshed does not stop the save.
  touch_alive(alive_path(folder, session));
}

bool exists_entry(const fs::path& path) {
  struct stat st {};
  // Only ENOENT counts as absent. lstat looks at the entry itself, so a dangling link counts as
  // present.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Result<Reply> recovery_save(Call& call, host::App& app) {
  QV_TRY(tab, host::header(call, "x-tab"));
  QV_TRY(meta_header, host::header(call, "x-meta"));
  QV_TRY(meta, host::percent_decode(meta_header));
  if (!valid_meta(meta)) return std::unexpected(std::string(kBadMeta));
  QV_TRY(body, host::raw_body(call));
  QV_TRY(folder, recovery_dir());
  if (auto ok = valid_copy_name(tab); !ok) return std::unexpected(ok.error());
  const std::string& session = current_session(app);
  keep_alive(folder, session);
  // The tab cannot contain "_", and a session id is digits, "-" and digits, so split_copy_id cuts
  // at the right place: "1000-42_a1" gives back "1000-42" and "a1".
  const std::string id = session + "_" + tab;
  // Null when the body did not stream into a temporary file; the bytes in memory are then written
  // instead.
  auto* streamed = dynamic_cast<host::StreamedTemp*>(call.streamed.get());
  const fs::path target = copy_path(folder, id);
  if (auto ok = streamed ? finish_streamed(*streamed, target) : write_atomic(target, *body); !ok)
    return std::unexpected(ok.error());
  // Metadata comes second because both files use the same temporary name, which the copy must have
  // given up first. A crash in between on a first save leaves a copy without metadata, which
  // list_copies skips.
  if (auto ok = write_atomic(meta_path(folder, id), meta); !ok) return std::unexpected(ok.error());
  return Reply::null();
}

}  // namespace

// Repeats the checks of recovery_save before the body arrives. A failed check gives null rather
// than an error, and recovery_save then reports the reason itself.
std::shared_ptr<host::StreamedBody> open_streamed_save(const host::Headers& headers, host::App& app) {
  if (!app.has_state<RecoverySession>()) return nullptr;
  auto tab = headers.text("x-tab");
  auto meta_header = headers.text("x-meta");
  if (!tab || !meta_header) return nullptr;
  auto meta = host::percent_decode(*meta_header);
  if (!meta || !valid_meta(*meta)) return nullptr;
  auto folder = recovery_dir();
  if (!folder || !valid_copy_name(*tab)) return nullptr;
  const std::string& session = current_session(app);
  keep_alive(*folder, session);
  // Must be the same path that recovery_save builds from these headers, since finish_streamed
  // refuses a copy opened for another target.
  return open_streamed_copy(copy_path(*folder, session + "_" + *tab));
}

namespace {

Result<Reply> recovery_asset(Call& call, host::App& app) {
  QV_TRY(asset, host::header(call, "x-asset"));
  QV_TRY(ext, host::header(call, "x-ext"));
  QV_TRY(body, host::raw_body(call));
  QV_TRY(folder, recovery_dir());
  if (auto ok = valid_copy_name(asset); !ok) return std::unexpected(ok.error());
  if (auto ok = check_asset_ext(ext); !ok) return std::unexpected(ok.error());
  // Assets are named by their content: one already there is the same image.
  fs::path target = asset_path(folder, current_session(app), asset, ext);
  if (exists_entry(target)) return Reply::null();
  keep_alive(folder, current_session(app));
  if (auto ok = write_atomic(target, *body); !ok) return std::unexpected(ok.error());
  return Reply::null();
}

Result<Reply> recovery_drop(Call& call, host::App& app) {
  QV_TRY(tab, host::arg<std::string>(call, "tab"));
  QV_TRY(folder, recovery_dir());
  if (auto ok = valid_copy_name(tab); !ok) return std::unexpected(ok.error());
  // The images stay: they are named by session, not by tab, so another tab may still use them.
  remove_copy(folder, current_session(app) + "_" + tab);
  return Reply::null();
}

Result<Reply> recovery_clear(Call&, host::App& app) {
  QV_TRY(folder, recovery_dir());
  QV_TRY(names, list_names(folder));
  const std::string& session = current_session(app);
  // The closing "_" keeps session "1000-4" from matching the files of "1000-42".
  const std::string prefix = session + "_";
  std::error_code ec;
  for (const std::string& name : names)
    if (name.starts_with(prefix)) fs::remove(folder / name, ec);
  // The liveness file has no "_" after the session id, so the loop above does not reach it.
  fs::remove(alive_path(folder, session), ec);
  return Reply::null();
}

Result<Reply> recovery_list(Call&, host::App& app) {
  QV_TRY(folder, recovery_dir());
  QV_TRY(entries, list_copies(folder, current_session(app)));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RecoveryEntry& e : entries) out.push_back(to_json(e));
  return Reply::of(out);
}

// The document path of a restored copy may be saved over again: an absolute path of a ".qvd" document.
void allow_document_path(const fs::path& folder, const std::string& id, host::App& app) {
  auto text = read_store_file(meta_path(folder, id), kMaxMeta);
  if (!text || !valid_meta(*text)) return;
  auto meta = nlohmann::json::parse(*text, nullptr, false);
  // valid_meta accepts any JSON value, so a bare number or an array can get this far.
  if (!meta.is_object()) return;
  auto path = meta.find("path");
  if (path == meta.end() || !path->is_string()) return;
  const std::string& p = path->get_ref<const std::string&>();
  if (!p.starts_with('/') || !host::has_extension(p, "qvd")) return;
  app.state<host::FileScope>().allow(p, true);
}

Result<Reply> recovery_read(Call& call, host::App& app) {
  QV_TRY(id, host::arg<std::string>(call, "id"));
  QV_TRY(folder, recovery_dir());
  QV_TRY(parts, claim_copy(folder, id, current_session(app)));
  (void)parts;
  auto bytes = read_store_file(copy_path(folder, id));
  if (!bytes) return std::unexpected("No se pudo leer la copia: " + bytes.error());
  // Reached only once the copy has been read, so a failed restore grants no access to the
  // document. Metadata without a usable path does not fail the restore.
  allow_document_path(folder, id, app);
  return Reply::bytes(std::move(*bytes));
}

Result<Reply> recovery_read_asset(Call& call, host::App& app) {
  QV_TRY(id, host::arg<std::string>(call, "id"));
  QV_TRY(asset, host::arg<std::string>(call, "asset"));
  QV_TRY(ext, host::arg<std::string>(call, "ext"));
  QV_TRY(folder, recovery_dir());
  QV_TRY(parts, claim_copy(folder, id, current_session(app)));
  if (auto ok = valid_copy_name(asset); !ok) return std::unexpected(ok.error());
  if (auto ok = check_asset_ext(ext); !ok) return std::unexpected(ok.error());
  // The tab part of the id plays no role here; images belong to the whole session.
  auto bytes = read_store_file(asset_path(folder, parts.session, asset, ext));
  if (!bytes) return std::unexpected("No se pudo leer la imagen de la copia: " + bytes.error());
  return Reply::bytes(std::move(*bytes));
}

Result<Reply> recovery_discard(Call& call, host::App& app) {
  QV_TRY(id, host::arg<std::string>(call, "id"));
  QV_TRY(folder, recovery_dir());
  QV_TRY(parts, claim_copy(folder, id, current_session(app)));
  remove_copy(folder, id);
  // Listed after the removal, so the copy just discarded no longer counts as a user of the images.
  QV_TRY(names, list_names(folder));
  const std::string prefix = parts.session + "_";
  // With "S_a" discarded and "S_b.copia" still there, the images of S stay; discarding "S_b" too
  // lets the loop below remove everything left of S.
  for (const std::string& name : names)
    if (name.starts_with(prefix) && name.ends_with(".copia")) return Reply::null();  // assets still in use
  std::error_code ec;
  for (const std::string& name : names)
    if (name.starts_with(prefix)) fs::remove(folder / name, ec);
  fs::remove(alive_path(folder, parts.session), ec);
  return Reply::null();
}

constexpr host::Command kCommands[] = {
    {"recovery_save", host::Runs::Runtime, &recovery_save},
    {"recovery_asset", host::Runs::Runtime, &recovery_asset},
    {"recovery_drop", host::Runs::Main, &recovery_drop},
    {"recovery_clear", host::Runs::Main, &recovery_clear},
    {"recovery_list", host::Runs::Runtime, &recovery_list},
    {"recovery_read", host::Runs::Runtime, &recovery_read},
    {"recovery_read_asset", host::Runs::Runtime, &recovery_read_asset},
    {"recovery_discard", host::Runs::Main, &recovery_discard},
};

}  // namespace

std::span<const host::Command> recovery_commands() {
  // The table has static storage, so the returned span stays valid for the whole run.
  return kCommands;
}

}  // namespace quorvina::recovery
