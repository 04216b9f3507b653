// Team links: the `team_link` command that opens order forms for a team on the hosted backend, with an
// optional picture of the design, and the readers and sentences it applies.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/tech_sheet.hpp"
#include "host/command.hpp"

namespace quorvina::backend {

inline constexpr std::string_view kUnknownLink = "Link desconocido.";
inline constexpr std::string_view kLinkGone = "Ese link ya no existe.";
inline constexpr std::string_view kTeamWords = "usar los links para equipos.";
inline constexpr std::size_t kTeamImageMax = 5'242'880;  // 5 MiB

// A link code: 4 to 12 letters and digits, trimmed; else "Link desconocido.".
std::expected<std::string, std::string> team_link_code(std::optional<std::string_view> text);
template <class V>
std::expected<std::string, std::string> team_link_code(const V& value) {
  return team_link_code(text_of(value));
}

// The sentence of a failed link request (connection, sign-in, "too many links", "bad data", the status).
std::string team_error_message(std::uint16_t status, const nlohmann::json& body);

// What a picture step ("subir", "asociar") reports when it fails: the client's description of a request
// that got no answer, or the status and the first 200 characters of the error answer's body.
std::string image_step_error(std::string_view step, const RequestFailure& failure);

struct Backend;  // backend/client.hpp
// Uploads the design picture of a new link and links it to the row: true, or a text naming what failed
// ("imagen ilegible", "imagen no válida", or the step's report). Never a failure of the command.
nlohmann::json upload_team_image(const Backend& backend, const std::string& token, const std::string& user_id,
                                 const std::string& code, std::string_view base64);

// The commands of this file: team_link.
std::span<const host::Command> team_link_commands();

}  // namespace quorvina::backend
