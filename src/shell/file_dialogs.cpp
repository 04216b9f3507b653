// pick_open, pick_open_many and pick_save: the system's file chooser, owned by the window and shown on the
// main thread while the command's pool task waits; every chosen path enters the file scope. Without a
// window they answer as cancelled.
#include "host/file_scope.hpp"
#include "host/utf8.hpp"
#include "shell/desktop_call.hpp"
#include "shell/shell.hpp"

namespace quorvina::shell {

using namespace host;
namespace {

// A FileFilter: an object with `name` and `extensions`, or an array of exactly those two, name first.
Result<platform::FileFilter> read_filter(const json::Value& v) {
  if (v.is_array()) {
    auto items = v.items();
    if (items.size() != 2)
      return std::unexpected("invalid length " + std::to_string(items.size()) +
                             ", expected struct FileFilter with 2 elements" + json::at(v));
    QV_TRY(name, json::as<std::string>(items[0]));
    QV_TRY(extensions, json::as<std::vector<std::string>>(items[1]));
    return platform::FileFilter{std::move(name), std::move(extensions)};
  }
  QV_TRY(o, json::Object::of(v, "FileFilter"));
  QV_TRY(name, o.req<std::string>("name"));
  QV_TRY(extensions, o.req<std::vector<std::string>>("extensions"));
  return platform::FileFilter{std::move(name), std::move(extensions)};
}

Result<std::vector<platform::FileFilter>> read_filters(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::detail::invalid_type(v, "a sequence"));
  std::vector<platform::FileFilter> out;
  for (const auto& item : v.items()) {
    QV_TRY(filter, read_filter(item));
    out.push_back(std::move(filter));
  }
  return out;
}

// `file_dialog_builder`: the title, always, and the filters in their order, unchanged.
Result<platform::FileDialog> dialog_of(const Call& call, platform::PickMode mode) {
  QV_TRY(title, arg<std::string>(call, "title"));
  QV_TRY(filters, arg_with(call, "filters", read_filters));
  return platform::FileDialog{.mode = mode, .title = std::move(title), .filters = std::move(filters)};
}

// Shows the dialog and waits; without a window, nothing is chosen.
Result<std::vector<std::string>> show(App& app, platform::FileDialog dialog) {
  return on_main_and_wait<std::vector<std::string>>(
      app,
      [dialog = std::move(dialog)](platform::Desktop& d, std::function<void(std::vector<std::string>)> done) {
        d.dialogs().pick(dialog, std::move(done));
      },
      std::vector<std::string>{});
}

Result<Reply> pick_open(Call& call, App& app) {
  QV_TRY(dialog, dialog_of(call, platform::PickMode::Open));
  QV_TRY(chosen, show(app, std::move(dialog)));
  if (chosen.empty()) return Reply::null();
  auto path = allow_path(app.state<FileScope>(), chosen.front());
  if (!path) return Reply::null();
  return Reply::text(*path);
}

Result<Reply> pick_open_many(Call& call, App& app) {
  QV_TRY(dialog, dialog_of(call, platform::PickMode::OpenMany));
  QV_TRY(chosen, show(app, std::move(dialog)));
  std::vector<std::string> out;
  for (const auto& p : chosen)
    if (auto path = allow_path(app.state<FileScope>(), p)) out.push_back(std::move(*path));
  return Reply::of(json::Json(out));
}

Result<Reply> pick_save(Call& call, App& app) {
  QV_TRY(dialog, dialog_of(call, platform::PickMode::Save));
  std::optional<std::string> default_path;
  if (find_arg(call, "defaultPath")) {
    QV_TRY(given, arg<std::optional<std::string>>(call, "defaultPath"));
    default_path = std::move(given);
  }
  if (default_path) {
    const fs::path given = *default_path;
    if (auto name = last_component(given); name && is_utf8(*name)) dialog.name = *name;
    // The parent is a starting folder only when it is absolute.
    if (auto parent = parent_dir(given); parent && parent->native().starts_with('/'))
      dialog.folder = parent->native();
  }
  QV_TRY(chosen, show(app, std::move(dialog)));
  if (chosen.empty()) return Reply::null();
  const std::string& path = chosen.front();
  app.state<FileScope>().allow(path, true);
  if (!is_utf8(path)) return Reply::null();
  return Reply::text(path);
}

constexpr Command kCommands[] = {
    {"pick_open", Runs::Blocking, &pick_open},
    {"pick_open_many", Runs::Blocking, &pick_open_many},
    {"pick_save", Runs::Blocking, &pick_save},
};

}  // namespace

std::span<const Command> dialog_commands() {
  return kCommands;
}

}  // namespace quorvina::shell
