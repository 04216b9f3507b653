// The online commands over the hosted-backend client: account_sign_in, account_sign_out, account_recover,
// account, shop_rules, assistant, piece_feedback, community and announcements, and the sentences with
// which each turns a refused request into text.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "backend/client.hpp"
#include "host/command.hpp"

namespace quorvina::backend {

// Every command of this module.
std::span<const host::Command> backend_commands();

// Trims Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string trim_unicode(std::string_view text);

// The sentence of a refused shop-rules request (both actions).
std::string shop_rules_error(std::uint16_t status, const Json& body);
// The failure text of a refused assistant request.
std::string assistant_error(std::uint16_t status, const Json& body);
// The sentence of a refused community request.
std::string community_error(std::uint16_t status, const Json& body);

// Whole minutes since 1970-01-01 00:00 UTC, rounded down; 0 before 1970.
long long minute_number(std::chrono::system_clock::time_point now);
// The announcements file's address with the minute number.
std::string announcements_address(const std::string& base, std::chrono::system_clock::time_point now);

}  // namespace quorvina::backend
