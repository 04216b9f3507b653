#include "production/refine_command.hpp"

#include "nest/refine.hpp"

namespace quorvina::production {

using namespace host;
namespace {

// Runs on the blocking pool (see the table below): the slide may take a while on large markers.
Result<Reply> refine_pieces(Call& call, App&) {
  QV_TRY(request, arg_with(call, "request", core::nest::read_refine_request));
  if (!core::nest::refine_request_valid(request))
    return std::unexpected(std::string("El pedido de ajuste no es válido"));
  auto result = core::nest::refine_layout(request);
  return Reply{Reply::Kind::Json, core::nest::refine_result_json(result)};
}

constexpr Command kCommands[] = {{"refine_pieces", Runs::Blocking, &refine_pieces}};

}  // namespace

std::span<const Command> refine_commands() {
  return kCommands;
}

}  // namespace quorvina::production
