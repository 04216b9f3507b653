/*
 * Sends a request over a streaming transfer and lets the status in the answer's head decide
 * between success and failure. The head handler stores that status for the code after the
 * transfer, and the data handler gathers an error body in a local buffer. The helpers after it
 * turn payload members and call arguments into values and share no state with the sending.
 */
#include "backend/unread_request.hpp"

namespace quorvina::backend {

std::expected<void, RequestFailure> send_unread(const Backend& backend, UnreadRequest r) {
  Agent agent = backend_agent(backend, std::chrono::seconds(60));
  platform::HttpRequest request = agent.request(std::move(r.method), std::move(r.address));
  request.headers = backend_headers(backend, r.token);
  if (r.content_type) request.headers.emplace_back("content-type", std::move(*r.content_type));
  for (auto& h : r.extra) request.headers.push_back(std::move(h));
  request.body = std::move(r.body);

  int status = 0;
  std::string body;
  bool too_long = false;
  platform::HttpStreamHandlers handlers;
  // A successful answer ends the transfer at its head; an error answer's body is kept up to its limit.
  handlers.on_head = [&](const platform::HttpHead& head) {
    status = head.status;
    return status >= 400;
  };
  handlers.on_data = [&](std::string_view piece) {
    // Tested before appending, so a body of exactly the limit is kept and the buffer never grows
    // past it.
    if (body.size() + piece.size() > kMaxErrorBody) {
      too_long = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto sent = agent.http->stream(request, handlers);
  // Status 0 means no head arrived, so the client's own message is the only description there is.
  if (status == 0)
    return std::unexpected(RequestFailure{0, sent ? std::string() : sent.error().message, {}, false});
  // Decided before looking at `sent`, since the head handler itself stops a successful transfer.
  if (status < 400) return {};
  // A partial error body is dropped whole and marked incomplete; the status is still reported.
  bool complete = sent.has_value() && !too_long;
  // Without the clamp a status of 65536 would narrow to 0, the value for no answer.
  return std::unexpected(RequestFailure{static_cast<std::uint16_t>(std::min(status, 65535)),
                                        {},
                                        complete ? std::move(body) : std::string(),
                                        complete});
}

std::string json_text(const Json& value) {
  // Invalid UTF-8 is replaced in the output; the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

const core::json::Value* payload_field(const core::json::Value& payload, std::string_view key) {
  return payload.is_object() ? payload.find(key) : nullptr;
}

Json payload_value(const core::json::Value& payload, std::string_view key, Json absent) {
  const core::json::Value* v = payload_field(payload, key);
  return v ? core::json::to_nlohmann(*v) : std::move(absent);
}

host::Result<const core::json::Value*> any_arg(const host::Call& call, std::string_view key) {
  if (!call.is_json)
    return std::unexpected(
        host::argument_error(call, key, "command " + call.name + " received a bytes payload"));
  const core::json::Value* v = host::find_arg(call, key);
  if (!v)
    return std::unexpected(host::argument_error(
        call, key, "command " + call.name + " missing required key " + std::string(key)));
  return v;
}

}  // namespace quorvina::backend
