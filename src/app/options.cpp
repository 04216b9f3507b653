/*
 * Sorts the launch arguments into documents, flags and one action, and picks the folder sent along
 * with the documents. The documents that read_command_line gathers decide in hand_over_folder
 * whether a missing working folder matters. Nothing here prints or exits; the caller acts on the
 * results.
 */
#include "app/options.hpp"

#include "shell/shell.hpp"

namespace quorvina::app {

using shell::names_document;

CommandLine read_command_line(std::span<const std::string> args) {
  CommandLine line;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Tested before the dash, so "-a.qvd" is a document and not an unknown option.
    if (names_document(a)) {
      line.documents.push_back(a);
      continue;
    }
    if (!a.starts_with('-') || a == "-" || a == "--") continue;
    if (a == "--headless") {
      line.headless = true;
      continue;
    }
    if (a == "--automation") continue;  // lets a WebDriver session drive the window
    // The loop goes on after the action is settled: "--help --bad --headless a.qvd" stays Help,
    // yet headless and the document are still recorded.
    if (line.action != CommandLine::Action::Run) continue;
    if (a == "--help" || a == "-h") {
      line.action = CommandLine::Action::Help;
    } else if (a == "--version" || a == "-V") {
      line.action = CommandLine::Action::Version;
    } else {
      line.action = CommandLine::Action::Refuse;
      line.refused = a;
    }
  }
  return line;
}

std::string usage() {
  return "Usage: quorvina [--headless] [FILE.qvd ...]\n"
         "Quorvina designs sublimation-printed garments and team kits and prepares them for production.\n"
         "\n"
         "  FILE.qvd       a design document to open (any name ending in .qvd, in any letter case);\n"
         "                 when Quorvina is already running, the documents go to its window and this\n"
         "                 launch ends\n"
         "  --headless     no window: serve the page on 127.0.0.1 and print its address,\n"
         "                 http://127.0.0.1:PORT/#token=TOKEN, to open in a browser\n"
         "  -h, --help     print this help and exit\n"
         "  -V, --version  print the version and exit\n";
}

std::optional<std::string> hand_over_folder(const CommandLine& line, const std::optional<std::string>& cwd) {
  // An empty or relative cwd counts as not found.
  if (cwd && cwd->starts_with('/')) return *cwd;
  // Without a folder, "/a.qvd" alone gives "/", but adding "b.qvd" gives nothing.
  for (const auto& d : line.documents)
    if (!d.starts_with('/')) return std::nullopt;
  return "/";
}

}  // namespace quorvina::app
