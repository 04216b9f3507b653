// The command table: every command the page may call, with where it runs. A name not listed is declined.
#include "app/commands.hpp"

#include "backend/commands.hpp"
#include "backend/site_links.hpp"
#include "backend/team_link.hpp"
#include "backend/tech_sheet.hpp"
#include "files/file_commands.hpp"
#include "fonts/eps.hpp"
#include "fonts/fonts.hpp"
#include "models/models.hpp"
#include "production/adapt_command.hpp"
#include "production/nest_commands.hpp"
#include "production/refine_command.hpp"
#include "production/tiff_commands.hpp"
#include "recovery/commands.hpp"
#include "shell/shell.hpp"
#include "updates/updates.hpp"
#include "vectorize/trace_command.hpp"

namespace quorvina::app {

std::vector<host::Command> command_table() {
  std::vector<host::Command> table;
  auto add = [&](std::span<const host::Command> commands) {
    table.insert(table.end(), commands.begin(), commands.end());
  };
  // One line per module, each listing its own commands.
  add(files::file_commands());
  add(production::nest_commands());
  add(production::tiff_commands());
  add(production::adapt_commands());
  add(production::refine_commands());
  add(fonts::font_commands());
  add(fonts::eps_commands());
  add(recovery::recovery_commands());
  add(vectorize::trace_commands());
  add(shell::shell_commands());
  add(shell::dialog_commands());
  add(models::model_commands());
  add(backend::backend_commands());
  add(backend::tech_sheet_commands());
  add(backend::team_link_commands());
  add(backend::site_link_commands());
  add(updates::update_commands());
  return table;
}

}  // namespace quorvina::app
