// What the command files of this module share: the command tables of each file and small helpers.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "backend/client.hpp"
#include "host/command.hpp"

namespace quorvina::backend {

std::span<const host::Command> account_commands();
std::span<const host::Command> relay_commands();
std::span<const host::Command> announcement_commands();

using host::Result;

inline Result<host::Reply> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}
inline Result<host::Reply> fail(std::string text) {
  return std::unexpected(std::move(text));
}
inline Result<host::Reply> reply(const Json& value) {
  return host::Reply::of(value);
}

// A JSON argument of any kind, as a run-time value.
inline Result<Json> payload_arg(const host::Call& call, std::string_view key) {
  auto v = host::arg<core::json::Value>(call, key);
  if (!v) return std::unexpected(std::move(v.error()));
  return core::json::to_nlohmann(*v);
}

}  // namespace quorvina::backend
