// Later launches and dropped files: the two ways documents reach a running instance besides its dialogs.
#include "host/file_scope.hpp"
#include "host/states.hpp"
#include "host/utf8.hpp"
#include "shell/shell.hpp"

namespace quorvina::shell {

using namespace host;

bool names_document(std::string_view arg) {
  if (arg.size() < 4) return false;
  std::string_view tail = arg.substr(arg.size() - 4);
  static constexpr std::string_view qvd = ".qvd";
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != qvd[i]) return false;
  return true;
}

void on_second_instance(App& app, const platform::Launch& launch) {
  if (platform::Desktop* desktop = app.desktop())
    if (platform::Window* window = desktop->window()) window->present();
  std::vector<std::string> documents;
  auto& scope = app.state<FileScope>();
  for (std::size_t i = 1; i < launch.args.size(); ++i) {
    const std::string& arg = launch.args[i];
    if (!names_document(arg)) continue;
    // Only absolute paths enter the scope and the queue: a relative one with no absolute folder to
    // resolve it would name a file in this instance's own folder.
    if (!arg.starts_with('/') && !launch.cwd.starts_with('/')) continue;
    fs::path path = arg.starts_with('/') ? fs::path(arg) : fs::path(launch.cwd) / arg;
    scope.allow(path, true);
    documents.push_back(utf8_lossy(path.native()));
  }
  if (documents.empty()) return;
  {
    auto& opened = app.state<OpenedFiles>();
    std::lock_guard lock(opened.m);
    opened.queue.insert(opened.queue.end(), documents.begin(), documents.end());
  }
  app.emit("open-file", "null");
}

void on_drag_drop(App& app, const std::vector<std::string>& paths, double x, double y) {
  auto& scope = app.state<FileScope>();
  json::Ordered list = json::Ordered::array();
  for (const auto& p : paths) {
    scope.allow(p, has_extension(p, "qvd"));
    list.push_back(utf8_lossy(p));
  }
  json::Ordered payload = {{"paths", std::move(list)}, {"position", {{"x", x}, {"y", y}}}};
  app.emit(kDragDrop, json::dump(payload));
}

}  // namespace quorvina::shell
