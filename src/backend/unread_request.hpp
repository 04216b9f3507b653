// Requests whose successful answer is not read: picture uploads, deletions and the link's PATCH. Only an
// error answer's body is kept, as text, for the sentence or the step's report.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "backend/client.hpp"
#include "backend/tech_sheet.hpp"

namespace quorvina::backend {

// A request of `method` to `address` with "apikey" and "authorization" (in that order), then the
// content type when given, then `extra` headers, and the body when given; a fresh 60-second agent.
struct UnreadRequest {
  std::string method;
  std::string address;
  std::string token;
  std::optional<std::string> content_type;
  platform::HttpHeaderList extra;
  std::optional<std::string> body;
};

// Success for an answer below 400 (its body is left unread); otherwise what failed.
std::expected<void, RequestFailure> send_unread(const Backend& backend, UnreadRequest request);

// The JSON text of a value built by the host (compact, sorted keys).
std::string json_text(const Json& value);

// A member of the payload when it is an object, else null.
const core::json::Value* payload_field(const core::json::Value& payload, std::string_view key);
// That member as a run-time value; `absent` when missing.
Json payload_value(const core::json::Value& payload, std::string_view key, Json absent = nullptr);

// The argument `key` of any JSON kind, by reference into the call (no copy of a large picture text).
host::Result<const core::json::Value*> any_arg(const host::Call& call, std::string_view key);

}  // namespace quorvina::backend
