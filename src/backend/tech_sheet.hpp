// Technical sheets: the `tech_sheet` command that publishes a job's sheet and its pictures on the hosted
// backend, and the readers it applies to what the page sends (codes, picture names, base64 pictures),
// which the team links and the site links share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/command.hpp"

namespace quorvina::backend {

// The text of a JSON value, or none when it is not a text.
std::optional<std::string_view> text_of(const core::json::Value* value);
std::optional<std::string_view> text_of(const nlohmann::json& value);
inline std::optional<std::string_view> text_of(std::string_view text) {
  return text;
}

// A code of `min` to `max` ASCII letters and digits once trimmed of white space at both ends; a value that
// is not a text counts as "". The trimmed code, or nothing.
std::optional<std::string> alnum_code(std::optional<std::string_view> text, std::size_t min, std::size_t max);

inline constexpr std::string_view kUnknownSheet = "Ficha desconocida.";
inline constexpr std::string_view kBadImageName = "Nombre de imagen no válido.";
inline constexpr std::string_view kUnreadableImage = "Imagen ilegible.";
inline constexpr std::string_view kInvalidImage = "Imagen no válida.";
inline constexpr std::string_view kSheetWords = "publicar la ficha en la web.";

// A sheet code: 8 to 12 letters and digits, trimmed; else "Ficha desconocida.".
std::expected<std::string, std::string> tech_sheet_code(std::optional<std::string_view> text);
template <class V>
std::expected<std::string, std::string> tech_sheet_code(const V& value) {
  return tech_sheet_code(text_of(value));
}

// A picture name: 1 to 40 lowercase ASCII letters, digits or hyphens followed by ".jpg", not trimmed;
// else "Nombre de imagen no válido.".
std::expected<std::string, std::string> sheet_image_name(std::optional<std::string_view> text);
template <class V>
std::expected<std::string, std::string> sheet_image_name(const V& value) {
  return sheet_image_name(text_of(value));
}

// Base64 (RFC 4648 alphabet) read leniently: ASCII white space and "=" are skipped wherever they stand,
// any other byte outside the alphabet refuses the whole text; a last group of one value gives nothing and
// left-over low bits are ignored. One pass, straight into the returned bytes.
std::optional<std::string> decode_base64(std::string_view text);

// JPEG bytes of 2 to `max_bytes` bytes that begin with 0xFF 0xD8.
bool jpeg_within(std::string_view bytes, std::size_t max_bytes);
inline constexpr std::size_t kSheetImageMax = 3'145'728;  // 3 MiB

// What failed in a request whose answer is not read as JSON (uploads, deletions, the link's PATCH).
struct RequestFailure {
  std::uint16_t status = 0;  // the error answer's status (400 to 599); 0: no answer came
  std::string description;   // the HTTP client's description when no answer came
  std::string body;          // the error answer's body as received
  bool body_read = true;     // false when the body broke off or was longer than kMaxErrorBody
};
inline constexpr std::size_t kMaxErrorBody = std::size_t{10} << 20;  // 10 MiB

// The sentence of a failed sheet request, from its status and the answer's JSON body (first match wins:
// connection, sign-in, the backend's messages "too many sheets", "too big", "bad data", the status).
std::string sheet_error_message(std::uint16_t status, const nlohmann::json& body);
// The same for a request whose body was kept as text: read as JSON, null when it is not.
std::string sheet_request_error(const RequestFailure& failure);

// The commands of this file: tech_sheet.
std::span<const host::Command> tech_sheet_commands();

}  // namespace quorvina::backend
