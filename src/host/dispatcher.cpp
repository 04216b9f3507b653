#include "host/dispatcher.hpp"

#include <memory>
#include <new>

namespace quorvina::host {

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
  for (const Command* c : by_prefix_)
    if (name.starts_with(c->name.substr(0, c->name.size() - 1))) return c;
  return nullptr;
}

Result<Reply> run_command(const Command& command, Call& call, App& app) {
  try {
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
  if (command->runs == Runs::Main) {
    done(run_command(*command, call, app_));
    return true;
  }
  auto task = [this, command, call = std::make_shared<Call>(std::move(call)), done = std::move(done)]() {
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
