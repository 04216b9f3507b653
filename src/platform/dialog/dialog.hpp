// Native dialogs owned by the application's window: file choosers and the message box. Both calls are
// made on the main thread and return at once; `done` runs later on the main thread, exactly once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvina::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, passed on unchanged
};

enum class PickMode { Open, OpenMany, Save };

struct FileDialog {
  PickMode mode = PickMode::Open;
  std::string title{};
  std::vector<FileFilter> filters{};    // offered in this order
  std::optional<std::string> folder{};  // the starting folder
  std::optional<std::string> name{};    // the proposed file name (save)
};

enum class MessageKind { Info, Warning, Error };

struct MessageBox {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::vector<std::string> buttons;  // labels, left to right; the last one is the default
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen local paths in the dialog's order; empty when cancelled. Items that are not local files
  // are left out.
  virtual void pick(FileDialog dialog, std::function<void(std::vector<std::string>)> done) = 0;
  // The index of the pressed button, or none when the box was closed without one.
  virtual void message(MessageBox box, std::function<void(std::optional<std::size_t>)> done) = 0;
};

}  // namespace quorvina::platform
