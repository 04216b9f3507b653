#include "platform/http_request_reader.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>

namespace quorvina::platform {

namespace http = boost::beast::http;

RequestReader::RequestReader(std::uint32_t head_limit, std::uint64_t body_limit) {
  header_limit(head_limit);
  this->body_limit(body_limit);
}

void RequestReader::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestReader::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_method;
}

void RequestReader::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
  // A request names one host; a second Host field leaves it unclear which one the request is for.
  if (boost::beast::iequals(name, "host")) {
    if (seen_host_) {
      ec = http::error::bad_field;
      return;
    }
    seen_host_ = true;
  }
  if (boost::beast::iequals(name, "expect") && boost::beast::iequals(value, "100-continue"))
    expects_continue_ = true;
  request_.headers.emplace_back(std::string(name.data(), name.size()),
                                std::string(value.data(), value.size()));
}

void RequestReader::on_header_impl(error_code&) {}

// A declared length of 5,000,000 reserves only 1,048,576 bytes, so a header alone cannot claim
// much memory; without a length nothing is reserved.
void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The body limit was checked against the length before this call; a large body grows as it comes.
  if (length) request_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1u << 20)));
}

// The returned count tells the parser how much was consumed; the full size means no byte is
// offered again.
std::size_t RequestReader::on_body_impl(string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

void RequestReader::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

void RequestReader::on_finish_impl(error_code&) {}

int refusal_status(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

}  // namespace quorvina::platform
