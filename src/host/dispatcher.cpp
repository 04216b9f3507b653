/*
 * Finds the command for a call, moves the call to the thread its table entry asks for, and there
 * reads the JSON text, runs the handler and passes the outcome to the callback. The callback
 * therefore runs on whichever thread finished the work. Queued tasks hold the dispatcher and
 * pointers into its table, so the dispatcher must outlive them.
 */
#include "host/dispatcher.hpp"

#include <memory>
#include <new>

namespace quorvina::host {

namespace {
constexpr std::size_t kMainArguments = 64 * 1024;  // longer JSON arguments are not read on the main loop
}

// Both indexes point into table_, and the map's keys view its names, so the table must not change
// after this. Of two entries with the same name, the first is kept.
Dispatcher::Dispatcher(App& app, Runtime& runtime, std::vector<Command> table)
    : app_(app), runtime_(runtime), table_(std::move(table)) {
  for (const auto& c : table_) {
    if (c.name.ends_with('*'))
      by_prefix_.push_back(&c);
    else
      by_name_.emplace(c.name, &c);
  }
}

const Command* Dispatcher::find(std::string_view name) const {
  auto it = by_name_.find(name);
  if (it != by_name_.end()) return it->second;
  // Prefixes are tried in table order: with "a*" listed before "ab*", the name "abc" gets "a*".
  for (const Command* c : by_prefix_)
    if (name.starts_with(c->name.substr(0, c->name.size() - 1))) return c;
  return nullptr;
}

Result<void> read_arguments(Call& call) {
  if (!call.is_json || call.body.empty()) return {};
  const std::string text = std::move(call.body);  // let go once the tree is built
  // A moved-from string has no guaranteed content; the explicit empty one marks the call as read,
  // which makes a second read do nothing.
  call.body = std::string();
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("invalid args for command " + call.name + ": " + parsed.error());
  call.args = std::move(*parsed);
  return {};
}

Result<Reply> run_command(const Command& command, Call& call, App& app) {
  try {
    if (auto read = read_arguments(call); !read) return std::unexpected(std::move(read.error()));
    return command.run(call, app);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("memoria insuficiente"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool Dispatcher::invoke_handler(Call call, Done done) {
  const Command* command = find(call.name);
  if (!command) return false;
  // Raw bodies of any size, and JSON of exactly 65,536 bytes, still run right here.
  if (command->runs == Runs::Main && !(call.is_json && call.body.size() > kMainArguments)) {
    done(run_command(*command, call, app_));
    return true;
  }
  // Copying a task then copies a pointer, not the body.
  auto shared = std::make_shared<Call>(std::move(call));
  if (command->runs == Runs::Main) {
    // Arguments too long to read on the main loop are read on a worker; the command still runs on main.
    runtime_.post_worker([this, command, shared, done = std::move(done)]() mutable {
      Result<void> read;
      try {
        read = read_arguments(*shared);
      } catch (const std::bad_alloc&) {
        read = std::unexpected(std::string("memoria insuficiente"));
      }
      if (!read) {
        // A failed read is answered from the worker, without going through the main thread.
        done(std::unexpected(std::move(read.error())));
        return;
      }
      // run_command reads the arguments again, but finds the body empty and goes straight to the
      // handler.
      runtime_.post_main(
          [this, command, shared, done = std::move(done)]() { done(run_command(*command, *shared, app_)); });
    });
    return true;
  }
  auto task = [this, command, call = std::move(shared), done = std::move(done)]() {
    done(run_command(*command, *call, app_));
  };
  if (command->runs == Runs::Runtime)
    runtime_.post_worker(std::move(task));
  else if (command->runs == Runs::Serial)
    runtime_.post_serial(std::move(task));
  else
    runtime_.post_blocking(std::move(task));
  return true;
}

}  // namespace quorvina::host
