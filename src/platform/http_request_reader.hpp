// Reads one HTTP/1.1 request into a BridgeRequest. The head's fields are kept in our own list, so a field
// may be as long as the whole head allows (Beast's own field table stops at 64 KiB a field, and throws).
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>

#include "platform/bridge_service.hpp"

namespace quorvina::platform {

class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  // `head_limit` bounds the request line and all fields together; `body_limit` the body.
  RequestReader(std::uint32_t head_limit, std::uint64_t body_limit);

  BridgeRequest& request() { return request_; }
  unsigned version() const { return version_; }
  // Whether the head asked for "100 Continue" before its body.
  bool expects_continue() const { return expects_continue_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  BridgeRequest request_;
  unsigned version_ = 11;
  bool expects_continue_ = false;
  bool seen_host_ = false;
};

// The status that answers a request the reader refused: 431 for a head over its limit, 413 for a body
// over its limit, 400 for anything else that is not HTTP (a second Host field among them).
int refusal_status(const boost::beast::error_code& ec);

}  // namespace quorvina::platform
