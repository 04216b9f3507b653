// The program's command line: its options, the documents it names, and the working folder a later launch
// hands over with them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvina::app {

struct CommandLine {
  enum class Action {
    Run,      // start (or hand the documents to the running instance)
    Help,     // print the usage and end with 0
    Version,  // print "quorvina <version>" and end with 0
    Refuse,   // an unknown option: say so and end with 2
  };
  Action action = Action::Run;
  std::string refused;                 // the unknown option
  bool headless = false;               // --headless
  std::vector<std::string> documents;  // the arguments that name documents, as given, in order
};

// Reads the arguments after the program (args[0]). An argument that names a document (shell::names_document)
// is one whatever it begins with; any other that begins with "-" (besides "-" and "--") is an option, and
// the first of --help, --version and an unknown option decides the action. Other arguments are ignored.
CommandLine read_command_line(std::span<const std::string> args);

// What --help prints.
std::string usage();

// The working folder handed to the running instance, absolute: `cwd` (the process's own, when it could be
// found); "/" when it could not and no document needs it; nothing when a relative document needs it.
std::optional<std::string> hand_over_folder(const CommandLine& line, const std::optional<std::string>& cwd);

}  // namespace quorvina::app
