// Window mode: the GTK main loop, the window "main" with its web view (the page's files from an HTTP origin
// that the host serves as the web view's proxy, or else from the application's own URI scheme; its calls on
// the ipc: scheme), events run as scripts in the page, dropped files and the close request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop.hpp"

namespace quorvina::platform {

// One request that the page made to one of the application's schemes (its files, or its calls on ipc:).
struct SchemeRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool from_own_page = false;  // made by the application's web view, from the application's origin
};

struct SchemeResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct DesktopOptions {
  std::string scheme = "quorvina";  // the page's files on <scheme>://localhost/ when not over HTTP
  std::string start_path = "/index.html";
  std::string title{};
  int width = 1280, height = 800;  // inner size, logical pixels
  std::string icon_png{};          // the window's icon, PNG bytes
  bool automation = false;         // let a WebDriver session drive the web view (tests only)
  // Answers one request to the scheme, exactly once, from any thread.
  std::function<void(SchemeRequest, std::function<void(SchemeResponse)>)> serve{};
  // The final drop of files on the window or the web view (main thread).
  std::function<void(std::vector<std::string> paths, double x, double y)> on_drop{};
  // The window exists: the set-up hook (main thread).
  std::function<void()> on_ready{};
};

class DesktopApp {
 public:
  // Opens the display; none (with the reason) when no display can be opened.
  static std::unique_ptr<DesktopApp> open(DesktopOptions options, std::string& why);
  virtual ~DesktopApp() = default;

  virtual Desktop& desktop() = 0;
  // The Cross-Origin-Embedder-Policy value under which this web view makes the page cross-origin isolated.
  virtual std::string_view isolating_embedder_policy() const = 0;
  // Shows the page at `address` ("http://<name>.localhost/...") instead of on the scheme, every http: request
  // of the web view going to `proxy` ("http://127.0.0.1:PORT", the host's own server). Only a document that
  // comes over HTTP can be cross-origin isolated in this engine. Called before run().
  virtual void show_page_over_http(std::string proxy, std::string address) = 0;
  // Creates the window and runs the main loop until the window closes.
  virtual void run() = 0;
  // Delivers an event to the page: a script run in it on the main thread. Any thread.
  virtual void emit(std::string event, std::string payload) = 0;
  // Ends the loop: the window closes without asking the page. Any thread.
  virtual void quit() = 0;
  // Closes the window as its close button does (the page gets the close request), and after a short
  // grace whatever the page does; a second call closes it at once. Any thread.
  virtual void request_close() = 0;
};

}  // namespace quorvina::platform
