// The shell's side of the page: its own commands (named plugin:<group>|<command>), second launches,
// dropped files and the file dialogs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "host/command.hpp"
#include "platform/single_instance/single_instance.hpp"

namespace quorvina::shell {

// The capability list (events, paths, window and app queries, the message box), the refusal of every other
// plugin:* name, and opened_files.
std::span<const host::Command> shell_commands();
// pick_open, pick_open_many, pick_save.
std::span<const host::Command> dialog_commands();

// The plain suffix test of command-line documents: at least four bytes ending in ".qvd" in any case.
bool names_document(std::string_view arg);

// A later launch: brings the window forward, enters its .qvd arguments into the scope (writable), queues
// them in OpenedFiles and tells the page with "open-file". Main thread.
void on_second_instance(host::App& app, const platform::Launch& launch);

// The final drop of a drag on the window or the web view: every path enters the scope (writable only for
// .qvd documents) and the page receives "drag-drop" with the paths and the position. Main thread.
void on_drag_drop(host::App& app, const std::vector<std::string>& paths, double x, double y);

// The event the page receives when the user asks to close the window.
inline constexpr std::string_view kCloseRequested = "close-requested";
inline constexpr std::string_view kDragDrop = "drag-drop";

}  // namespace quorvina::shell
