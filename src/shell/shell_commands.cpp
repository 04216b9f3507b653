// The shell's commands of the capability list: events, paths, window, web-view and app queries and the
// message box, each named plugin:<group>|<command>; every other plugin:* name is refused. Also opened_files.
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "host/folders.hpp"
#include "host/states.hpp"
#include "shell/desktop_call.hpp"
#include "shell/paths.hpp"
#include "shell/shell.hpp"

namespace quorvina::shell {

using namespace host;
namespace {

Result<Reply> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// An optional argument: absent and null both give `fallback`.
template <class T>
Result<T> opt_arg(const Call& call, std::string_view key, T fallback) {
  // Only a call with JSON arguments can take the fallback. A value that is present and not null
  // goes to arg, so the fallback does not hide one that arg rejects.
  if (call.is_json) {
    const json::Value* v = find_arg(call, key);
    if (!v || v->is_null()) return fallback;
  }
  return arg<T>(call, key);
}

// ---- events ----

// Event names of the page: letters, digits, "-", "/", ":" and "_".
Result<std::string> event_name(const Call& call) {
  QV_TRY(name, arg<std::string>(call, "event"));
  // Starting from the emptiness test refuses "" too, since the loop does not run for it. The
  // characters are read as unsigned char because std::isalnum is undefined for negative values.
  bool ok = !name.empty();
  for (unsigned char c : name) ok = ok && (std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_');
  if (!ok) return std::unexpected("invalid event name: " + name);
  return name;
}

// The listeners the page registered, by id; events reach the page whether or not it listens, and its own
// bridge calls the handlers.
struct Listeners {
  std::mutex m;
  // The last id given; raised before use, so the first listener gets 1.
  std::uint32_t next = 0;
  std::map<std::uint32_t, std::string> by_id;
};
Listeners& listeners() {
  static Listeners l;
  return l;
}

Result<Reply> event_listen(Call& call, App&) {
  QV_TRY(name, event_name(call));
  auto& l = listeners();
  std::lock_guard lock(l.m);
  std::uint32_t id = ++l.next;
  l.by_id[id] = name;
  return Reply::of(json::Json(id));
}

Result<Reply> event_unlisten(Call& call, App&) {
  QV_TRY(name, event_name(call));
  QV_TRY(id, arg<std::uint32_t>(call, "eventId"));
  auto& l = listeners();
  std::lock_guard lock(l.m);
  // Id and name must both match. An unknown id, a second unlisten or a different name changes
  // nothing, and the page still gets null instead of an error.
  if (auto it = l.by_id.find(id); it != l.by_id.end() && it->second == name) l.by_id.erase(it);
  return Reply::null();
}

// The shared end of emit and emit_to, called once the name has been checked. The payload travels
// as JSON text, and a missing one is sent as "null", the same text an explicit null gives.
Result<Reply> emit_payload(const Call& call, const std::string& name, App& app) {
  std::string payload = "null";
  if (const json::Value* p = find_arg(call, "payload")) payload = json::dump(json::to_nlohmann(*p));
  app.emit(name, std::move(payload));
  return Reply::null();
}

Result<Reply> event_emit(Call& call, App& app) {
  QV_TRY(name, event_name(call));
  return emit_payload(call, name, app);
}

// The target: a label, or an object with a label (or of kind "Any"); only the window "main" exists.
Result<Reply> event_emit_to(Call& call, App& app) {
  QV_TRY(name, event_name(call));
  QV_TRY(target, arg<json::Value>(call, "target"));
  bool here = false;
  if (target.is_string()) {
    here = target.string() == "main";
  } else if (target.is_object()) {
    const json::Value* label = target.find("label");
    const json::Value* kind = target.find("kind");
    here = (label && label->string() == "main") || (kind && kind->string() == "Any");
  } else {
    return fail(argument_error(call, "target", "expected a label or an event target"));
  }
  // A well-formed target that is not this window counts as success: the page gets null and no
  // event is sent.
  if (!here) return Reply::null();
  return emit_payload(call, name, app);
}

// ---- paths ----

std::optional<fs::path> env_dir(const char* name, const char* fallback_under_home) {
  // A value that does not begin with "/" is ignored as if unset. With XDG_CACHE_HOME unset and
  // HOME=/home/u, the cache folder becomes /home/u/.cache; without a usable HOME there is no
  // result.
  if (const char* v = std::getenv(name); v && v[0] == '/') return fs::path(v);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return fs::path(home) / fallback_under_home;
}

// The numbering of the base folders is the one of the page's path module.
std::optional<fs::path> base_directory(std::uint32_t directory) {
  const std::string id = "com.harnomelle.quorvina";
  // The numbers are part of the calls the page makes, so they cannot be changed here alone. 4 and
  // 5 share a folder, as do 14 and 15. A number without a case gives no folder, and the page sees
  // the same "unknown path" as for a folder that cannot be determined.
  switch (directory) {
    case 2:  // cache
      return env_dir("XDG_CACHE_HOME", ".cache");
    case 3:  // config
      return env_dir("XDG_CONFIG_HOME", ".config");
    case 4:  // data
    case 5:  // local data
      return env_dir("XDG_DATA_HOME", ".local/share");
    case 6:  // documents
      return documents_dir();
    case 12:  // temporary
      return temp_dir();
    case 13:  // app config
      if (auto d = env_dir("XDG_CONFIG_HOME", ".config")) return *d / id;
      return std::nullopt;
    case 14:  // app data
    case 15:  // app local data
      return app_data_dir();
    case 16:  // app cache
      if (auto d = env_dir("XDG_CACHE_HOME", ".cache")) return *d / id;
      return std::nullopt;
    case 21:  // home
      // The fallback does not come into play: it needs the very HOME that has just failed the same
      // test, so an unusable HOME gives no folder.
      return env_dir("HOME", ".");
    default:
      return std::nullopt;
  }
}

Result<Reply> path_resolve_directory(Call& call, App&) {
  QV_TRY(directory, arg<std::uint32_t>(call, "directory"));
  QV_TRY(sub, opt_arg<std::string>(call, "path", ""));
  auto base = base_directory(directory);
  if (!base) return fail("unknown path");
  std::string out = base->string();
  // The environment may spell a folder with a final "/"; one is taken off, except from the root.
  if (out != "/" && out.ends_with('/')) out.pop_back();
  // join puts even a `path` with a leading "/" below the base: "/w" and "/a" give "/w/a". Without
  // `path` the base is returned as it was spelled, not normalised.
  if (!sub.empty()) out = join({out, sub});
  return Reply::text(out);
}

// resolve needs an absolute folder to fall back on, so a working folder that cannot be read
// becomes "/".
std::string working_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? "/" : cwd.string();
}

Result<Reply> path_resolve(Call& call, App&) {
  QV_TRY(parts, arg<std::vector<std::string>>(call, "paths"));
  return Reply::text(resolve(parts, working_dir()));
}
Result<Reply> path_normalize(Call& call, App&) {
  QV_TRY(path, arg<std::string>(call, "path"));
  return Reply::text(normalize(path));
}
Result<Reply> path_join(Call& call, App&) {
  QV_TRY(parts, arg<std::vector<std::string>>(call, "paths"));
  return Reply::text(join(parts));
}
Result<Reply> path_dirname(Call& call, App&) {
  QV_TRY(path, arg<std::string>(call, "path"));
  return Reply::text(dirname(path));
}
// The page gets an error, not null, for a name without an extension; "a." succeeds with an empty
// text.
Result<Reply> path_extname(Call& call, App&) {
  QV_TRY(path, arg<std::string>(call, "path"));
  auto ext = extname(path);
  if (!ext) return fail("Couldn't get the extension of the file");
  return Reply::text(*ext);
}
// An absent `ext` becomes "", which basename takes as nothing to remove. A path with no name to
// give, such as "/" or "a/..", is an error.
Result<Reply> path_basename(Call& call, App&) {
  QV_TRY(path, arg<std::string>(call, "path"));
  QV_TRY(ext, opt_arg<std::string>(call, "ext", ""));
  auto name = basename(path, ext);
  if (!name) return fail("Couldn't get the basename");
  return Reply::text(*name);
}
Result<Reply> path_is_absolute(Call& call, App&) {
  QV_TRY(path, arg<std::string>(call, "path"));
  return Reply::of(json::Json(is_absolute(path)));
}

// ---- the window (main thread) ----

// The window the call names by its label ("main" when none is given); `kind` names what was looked for.
Result<platform::Window*> labelled(const Call& call, App& app, std::string_view kind) {
  QV_TRY(label, opt_arg<std::string>(call, "label", "main"));
  platform::Desktop* desktop = app.desktop();
  if (!desktop) return std::unexpected(std::string(kNoWindow));
  platform::Window* w = desktop->window();
  if (!w || w->label() != label) return std::unexpected(std::string(kind) + " not found: " + label);
  return w;
}

Result<platform::Window*> window_of(const Call& call, App& app) {
  return labelled(call, app, "window");
}

json::Ordered size_json(platform::Size s) {
  return {{"width", s.width}, {"height", s.height}};
}
json::Ordered position_json(platform::Position p) {
  return {{"x", p.x}, {"y", p.y}};
}
json::Ordered monitor_json(const std::optional<platform::Monitor>& m) {
  if (!m) return nullptr;
  return {{"name", m->name},
          {"size", size_json(m->size)},
          {"position", position_json(m->position)},
          {"scaleFactor", m->scale_factor}};
}

// A query answered from the window that `Lookup` finds for the call.
template <auto Lookup, auto Query>
Result<Reply> query_of(Call& call, App& app) {
  QV_TRY(w, Lookup(call, app));
  return Reply::of(Query(*w));
}
template <auto Query>
constexpr auto window_query = &query_of<window_of, Query>;

constexpr auto inner_size = [](platform::Window& w) { return size_json(w.inner_size()); };
constexpr auto outer_size = [](platform::Window& w) { return size_json(w.outer_size()); };
constexpr auto inner_position = [](platform::Window& w) { return position_json(w.inner_position()); };
constexpr auto outer_position = [](platform::Window& w) { return position_json(w.outer_position()); };
constexpr auto scale_factor = [](platform::Window& w) { return json::Ordered(w.scale_factor()); };
constexpr auto is_maximized = [](platform::Window& w) { return json::Ordered(w.state().maximized); };
constexpr auto is_minimized = [](platform::Window& w) { return json::Ordered(w.state().minimized); };
constexpr auto is_fullscreen = [](platform::Window& w) { return json::Ordered(w.state().fullscreen); };
constexpr auto is_focused = [](platform::Window& w) { return json::Ordered(w.state().focused); };
constexpr auto is_decorated = [](platform::Window& w) { return json::Ordered(w.state().decorated); };
constexpr auto is_resizable = [](platform::Window& w) { return json::Ordered(w.state().resizable); };
constexpr auto is_visible = [](platform::Window& w) { return json::Ordered(w.state().visible); };
constexpr auto title = [](platform::Window& w) { return json::Ordered(w.title()); };
constexpr auto theme = [](platform::Window& w) {
  return json::Ordered(w.theme() == platform::Theme::Dark ? "dark" : "light");
};
constexpr auto current_monitor = [](platform::Window& w) { return monitor_json(w.current_monitor()); };
constexpr auto primary_monitor = [](platform::Window& w) { return monitor_json(w.primary_monitor()); };
constexpr auto available_monitors = [](platform::Window& w) {
  json::Ordered list = json::Ordered::array();
  for (const auto& m : w.monitors()) list.push_back(monitor_json(m));
  return list;
};

// ---- the web view (main thread) ----

// The web view the call names: the window's own, labelled like it.
Result<platform::Window*> webview_of(const Call& call, App& app) {
  return labelled(call, app, "webview");
}

template <auto Query>
constexpr auto webview_query = &query_of<webview_of, Query>;

constexpr auto webview_size = [](platform::Window& w) { return size_json(w.webview_size()); };
constexpr auto webview_position = [](platform::Window& w) { return position_json(w.webview_position()); };

Result<Reply> get_all_webviews(Call&, App& app) {
  platform::Desktop* desktop = app.desktop();
  if (!desktop) return fail(std::string(kNoWindow));
  json::Ordered list = json::Ordered::array();
  if (platform::Window* w = desktop->window())
    list.push_back({{"windowLabel", w->label()}, {"label", w->label()}});
  return Reply::of(list);
}

Result<Reply> window_destroy(Call& call, App& app) {
  QV_TRY(w, window_of(call, app));
  w->destroy();
  return Reply::null();
}
Result<Reply> window_toggle_maximize(Call& call, App& app) {
  QV_TRY(w, window_of(call, app));
  w->toggle_maximize();
  return Reply::null();
}

// ---- the application ----

Result<Reply> app_version(Call&, App& app) {
  return Reply::text(app.config().version);
}
Result<Reply> app_name(Call&, App& app) {
  return Reply::text(app.config().product_name);
}
Result<Reply> app_identifier(Call&, App& app) {
  return Reply::text(app.config().identifier);
}

// ---- the message box (waits for the user on a pool thread) ----

struct ButtonSet {
  // Both lists need the same length and order, because the index of the pressed button looks up
  // the answer.
  std::vector<std::string> labels;   // as shown
  std::vector<std::string> answers;  // what the page gets for each
};

// No buttons, null and "ok" all give a single OK. The two-button sets put the refusing answer
// first, so in "yes-no" index 0 is "no" and index 1 is "yes". A list of one to three labels is
// shown and returned unchanged.
Result<ButtonSet> buttons_of(const Call& call) {
  const json::Value* v = call.is_json ? find_arg(call, "buttons") : nullptr;
  if (!v || v->is_null() || (v->is_string() && v->string() == "ok")) return ButtonSet{{"_OK"}, {"ok"}};
  if (v->is_string() && v->string() == "ok-cancel") return ButtonSet{{"_Cancel", "_OK"}, {"cancel", "ok"}};
  if (v->is_string() && v->string() == "yes-no") return ButtonSet{{"_No", "_Yes"}, {"no", "yes"}};
  auto labels = json::as<std::vector<std::string>>(*v);
  if (!labels || labels->empty() || labels->size() > 3)
    return std::unexpected(
        argument_error(call, "buttons", "expected \"ok\", \"ok-cancel\", \"yes-no\" or one to three labels"));
  return ButtonSet{*labels, *labels};
}

Result<Reply> dialog_message(Call& call, App& app) {
  QV_TRY(message, arg<std::string>(call, "message"));
  QV_TRY(title, opt_arg<std::string>(call, "title", ""));
  QV_TRY(kind, opt_arg<std::string>(call, "kind", "info"));
  QV_TRY(buttons, buttons_of(call));
  platform::MessageBox box{.title = title, .message = message, .buttons = buttons.labels};
  // "info" leaves `box.kind` at its default; an unknown word is refused before anything is shown.
  if (kind == "warning")
    box.kind = platform::MessageKind::Warning;
  else if (kind == "error")
    box.kind = platform::MessageKind::Error;
  else if (kind != "info")
    return fail(argument_error(call, "kind", "expected \"info\", \"warning\" or \"error\""));
  // Hands the dialog to the main thread and blocks this one until `done` delivers the pressed
  // index. This is why the command is registered as Blocking: on the main thread it would wait for
  // itself. The lambda holds its own copy of `box`.
  QV_TRY(pressed, on_main_and_wait<std::optional<std::size_t>>(
                      app, [box](platform::Desktop& d, std::function<void(std::optional<std::size_t>)> done) {
                        d.dialogs().message(box, std::move(done));
                      }));
  // No index, or one beyond the list, answers null. For "yes-no", a press of 1 returns "yes".
  if (!pressed || *pressed >= buttons.answers.size()) return Reply::null();
  return Reply::text(buttons.answers[*pressed]);
}

// ---- everything else under plugin: ----

// Groups of the shell's default set that have no counterpart in this host.
constexpr std::string_view kUnavailable[] = {"image", "menu", "resources", "tray"};

Result<Reply> refuse_plugin(Call& call, App&) {
  std::string_view name = call.name;
  // 7 is the length of "plugin:", and a shorter name would make substr throw. In "plugin:tray|new"
  // the bar is at 11, and 11 - 7 = 4 characters give "tray". Without a bar the length is 0, the
  // group is empty and the general refusal follows.
  std::string_view group = name.substr(7, name.find('|') == std::string_view::npos ? 0 : name.find('|') - 7);
  for (auto g : kUnavailable)
    if (group == g) return fail(call.name + " is not available in this host");
  return fail(call.name + " not allowed: the window main may not call it");
}

// ---- the open queue ----

Result<Reply> opened_files(Call&, App& app) {
  auto& opened = app.state<OpenedFiles>();
  std::vector<std::string> taken;
  {
    std::lock_guard lock(opened.m);
    // Swapping with an empty vector takes the documents and clears the queue in one step, so each
    // entry is handed out once. on_second_instance queues under the same mutex before it emits
    // "open-file", so a page that asks after the event finds them unless an earlier call took
    // them. With nothing queued the answer is an empty list.
    taken.swap(opened.queue);
  }
  return Reply::of(json::Json(taken));
}

constexpr Command kCommands[] = {
    {"plugin:event|listen", Runs::Main, &event_listen},
    {"plugin:event|unlisten", Runs::Main, &event_unlisten},
    {"plugin:event|emit", Runs::Main, &event_emit},
    {"plugin:event|emit_to", Runs::Main, &event_emit_to},
    {"plugin:path|resolve_directory", Runs::Main, &path_resolve_directory},
    {"plugin:path|resolve", Runs::Main, &path_resolve},
    {"plugin:path|normalize", Runs::Main, &path_normalize},
    {"plugin:path|join", Runs::Main, &path_join},
    {"plugin:path|dirname", Runs::Main, &path_dirname},
    {"plugin:path|extname", Runs::Main, &path_extname},
    {"plugin:path|basename", Runs::Main, &path_basename},
    {"plugin:path|is_absolute", Runs::Main, &path_is_absolute},
    {"plugin:window|inner_size", Runs::Main, window_query<inner_size>},
    {"plugin:window|outer_size", Runs::Main, window_query<outer_size>},
    {"plugin:window|inner_position", Runs::Main, window_query<inner_position>},
    {"plugin:window|outer_position", Runs::Main, window_query<outer_position>},
    {"plugin:window|scale_factor", Runs::Main, window_query<scale_factor>},
    {"plugin:window|is_maximized", Runs::Main, window_query<is_maximized>},
    {"plugin:window|is_minimized", Runs::Main, window_query<is_minimized>},
    {"plugin:window|is_fullscreen", Runs::Main, window_query<is_fullscreen>},
    {"plugin:window|is_focused", Runs::Main, window_query<is_focused>},
    {"plugin:window|is_decorated", Runs::Main, window_query<is_decorated>},
    {"plugin:window|is_resizable", Runs::Main, window_query<is_resizable>},
    {"plugin:window|is_visible", Runs::Main, window_query<is_visible>},
    {"plugin:window|title", Runs::Main, window_query<title>},
    {"plugin:window|theme", Runs::Main, window_query<theme>},
    {"plugin:window|current_monitor", Runs::Main, window_query<current_monitor>},
    {"plugin:window|primary_monitor", Runs::Main, window_query<primary_monitor>},
    {"plugin:window|available_monitors", Runs::Main, window_query<available_monitors>},
    {"plugin:window|destroy", Runs::Main, &window_destroy},
    {"plugin:window|internal_toggle_maximize", Runs::Main, &window_toggle_maximize},
    {"plugin:webview|webview_size", Runs::Main, webview_query<webview_size>},
    {"plugin:webview|webview_position", Runs::Main, webview_query<webview_position>},
    {"plugin:webview|get_all_webviews", Runs::Main, &get_all_webviews},
    {"plugin:app|version", Runs::Main, &app_version},
    {"plugin:app|name", Runs::Main, &app_name},
    {"plugin:app|identifier", Runs::Main, &app_identifier},
    {"plugin:dialog|message", Runs::Blocking, &dialog_message},
    {"plugin:*", Runs::Main, &refuse_plugin},
    {"opened_files", Runs::Main, &opened_files},
};

}  // namespace

std::span<const Command> shell_commands() {
  return kCommands;
}

}  // namespace quorvina::shell
