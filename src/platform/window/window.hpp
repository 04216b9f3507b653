// The application's window as the shell's commands see it. Every call is made on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvina::platform {

struct Size {
  std::uint32_t width = 0, height = 0;  // physical pixels
};
struct Position {
  std::int32_t x = 0, y = 0;  // physical pixels
};
struct Monitor {
  std::string name;
  Size size;
  Position position;
  double scale_factor = 1;
};
enum class Theme { Light, Dark };

struct WindowState {
  bool maximized = false, minimized = false, fullscreen = false, focused = false, decorated = true,
       resizable = true, visible = true;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Size inner_size() = 0;
  virtual Size outer_size() = 0;
  virtual Position inner_position() = 0;
  virtual Position outer_position() = 0;
  virtual double scale_factor() = 0;
  // The web view that fills the window: its size, and its position in the window.
  virtual Size webview_size() = 0;
  virtual Position webview_position() = 0;
  virtual WindowState state() = 0;
  virtual std::string title() = 0;
  virtual Theme theme() = 0;
  virtual std::optional<Monitor> current_monitor() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::vector<Monitor> monitors() = 0;
  // Closes the window at once (the close request is not asked again); the application then ends.
  virtual void destroy() = 0;
  virtual void toggle_maximize() = 0;
  // Restores it from the minimised state, shows it and gives it the focus.
  virtual void present() = 0;
};

}  // namespace quorvina::platform
