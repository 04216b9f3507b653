// What window mode adds to the platform: the window, its dialogs and the main thread that owns them.
#pragma once

#include <functional>

#include "platform/dialog/dialog.hpp"
#include "platform/window/window.hpp"

namespace quorvina::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The window "main", or null before it exists and after it closed. Main thread only.
  virtual Window* window() = 0;
  // Main thread only.
  virtual Dialogs& dialogs() = 0;
  // Runs a function on the main thread; callable from any thread.
  virtual void post_main(std::function<void()> fn) = 0;
};

}  // namespace quorvina::platform
