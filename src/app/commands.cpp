// The command table: every command the page may call, with where it runs. A name not listed is declined.
#include "app/commands.hpp"

#include "lib/adapt_command.hpp"
#include "lib/eps.hpp"
#include "lib/file_commands.hpp"
#include "lib/fonts.hpp"
#include "lib/nest_commands.hpp"
#include "lib/refine_command.hpp"
#include "lib/tiff_commands.hpp"
#include "lib/trace_command.hpp"
#include "recovery/commands.hpp"

namespace quorvina::app {

std::vector<lib::Command> command_table() {
  std::vector<lib::Command> table;
  auto add = [&](std::span<const lib::Command> commands) {
    table.insert(table.end(), commands.begin(), commands.end());
  };
  // One line per module, each listing its own commands.
  add(lib::file_commands());
  add(lib::nest_commands());
  add(lib::tiff_commands());
  add(lib::adapt_commands());
  add(lib::refine_commands());
  add(lib::font_commands());
  add(lib::eps_commands());
  add(recovery::recovery_commands());
  add(lib::trace_commands());
  return table;
}

}  // namespace quorvina::app
