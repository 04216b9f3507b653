/*
 * Serves the adapt_unit command: the "request" argument is parsed, adapted in one synchronous call
 * and answered as JSON, and a failed parse returns before any adaptation.
 */
#include "production/adapt_command.hpp"

#include "adapt/adapt.hpp"

namespace quorvina::production {

using namespace host;
namespace {

Result<Reply> adapt_unit(Call& call, App&) {
  QV_TRY(request, arg_with(call, "request", core::adapt::read_adapt_request));
  return Reply::of(core::adapt::adapt_result_json(core::adapt::adapt_design(request)));
}

constexpr Command kCommands[] = {{"adapt_unit", Runs::Runtime, &adapt_unit}};

}  // namespace

std::span<const Command> adapt_commands() {
  return kCommands;
}

}  // namespace quorvina::production
