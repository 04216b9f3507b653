// The command dispatcher: picks a command by its exact name, runs it where the table says and replies once.
#pragma once

#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/app.hpp"
#include "host/command.hpp"
#include "host/runtime.hpp"

namespace quorvina::host {

class Dispatcher {
 public:
  using Done = std::function<void(Result<Reply>)>;

  Dispatcher(App& app, Runtime& runtime, std::vector<Command> table);

  // Dispatches one call; false (and `done` is never called) when the name is not a command.
  // Main-thread commands must be delivered on the main thread: they run before this returns, unless their
  // JSON text is long (over 64 KiB), which is read on a worker first. A JSON call's text is read into its
  // arguments where the command runs, never by the caller.
  bool invoke_handler(Call call, Done done);

  const Command* find(std::string_view name) const;

 private:
  App& app_;
  Runtime& runtime_;
  std::vector<Command> table_;
  std::unordered_map<std::string_view, const Command*> by_name_;
  std::vector<const Command*> by_prefix_;  // entries whose name ends in "*"
};

// Reads a JSON call's text (its body) into its arguments and lets the text go; a call already read, or
// with raw bytes, is left as it is. A text that does not parse fails with the argument error of the reader.
Result<void> read_arguments(Call& call);

// Reads the call's arguments, runs the command, and turns anything either throws into a failure text.
Result<Reply> run_command(const Command& command, Call& call, App& app);

}  // namespace quorvina::host
