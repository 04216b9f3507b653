// The module's command table.
#include "backend/commands.hpp"

#include <vector>

#include "backend/module.hpp"

namespace quorvina::backend {

// Joins the parts once, on the first call. The vector is static, so the returned span stays valid
// and later calls reuse it.
std::span<const host::Command> backend_commands() {
  static const std::vector<host::Command> table = [] {
    std::vector<host::Command> all;
    for (auto part : {account_commands(), relay_commands(), announcement_commands()})
      all.insert(all.end(), part.begin(), part.end());
    return all;
  }();
  return table;
}

}  // namespace quorvina::backend
