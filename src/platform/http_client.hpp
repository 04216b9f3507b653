// The HTTP client (libcurl underneath): one request at a time per call, each on a fresh easy handle, so no
// connection is ever shared between requests. Two forms over the same request: `send` buffers the answer,
// `stream` hands over the final answer's head and then each piece of its body as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvina::platform {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";       // GET, POST, PATCH, DELETE, PUT, HEAD
  std::string url;                  // http:// or https://
  HttpHeaderList headers;           // sent as given; an empty value is sent empty
  std::optional<std::string> body;  // sent exactly as is; none: no body
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Name lookup, connection, every redirect and the whole body; none: no overall limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Fails when no byte moves for this long (checked about once a second); none: no such limit.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Redirects followed (301, 302, 303, 307, 308 with a Location); one more fails. 301 to 303 turn any
  // method but HEAD into a GET without a body. The "authorization" header is never sent on a redirected
  // request; every other header is. A redirect is followed only to an https: address (else Redirect).
  int max_redirects = 5;
  // The body or the headers carry a secret (a password, a token): a redirect to another origin (scheme,
  // host or port) fails with Redirect instead of taking the secret there. A request with an
  // "authorization" header counts as one whatever this says.
  bool carries_secret = false;
  // The most bytes read from the connection at a time, so the longest piece on_data is given; 0: the
  // library's own size.
  std::size_t receive_block = 0;
  // `send` only: a body longer than this fails with TooLarge.
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
  // A certificate authority file trusted instead of the system's roots (tests); certificates are always
  // checked.
  std::optional<std::string> ca_file;
};

// The head of the final answer (after redirects).
struct HttpHead {
  int status = 0;
  std::string reason;      // the standard phrase of the status ("Not Found"), else the server's own
  HttpHeaderList headers;  // names in lower case, in the order received
  std::optional<std::uint64_t> content_length;
  std::string url;  // the address that gave this answer

  std::optional<std::string> header(std::string_view name) const;  // the first one, any case of name
  std::string status_line() const { return std::to_string(status) + (reason.empty() ? "" : " " + reason); }
};

struct HttpResponse {
  HttpHead head;
  std::string body;
};

struct HttpError {
  enum class Kind {
    Resolve,           // the name could not be looked up
    Connect,           // no connection (refused, unreachable, connect time limit)
    Tls,               // handshake or certificate check failed
    Timeout,           // the overall time limit
    Stalled,           // no byte for the stall time
    TooManyRedirects,  //
    Redirect,          // a redirect not followed: not to https:, or elsewhere with a secret
    TooLarge,          // the body went past max_body
    Aborted,           // a stream handler said stop
    Transfer,          // the answer broke off or could not be read (a status line that is not HTTP too)
    Invalid,           // the request itself could not be made (bad address, unknown method)
  };
  Kind kind = Kind::Transfer;
  std::string message;         // the client's own description
  bool head_received = false;  // an answer had begun when it failed
};

struct HttpStreamHandlers {
  // Called once with the final answer's head before any of its body; false ends the transfer (Aborted).
  std::function<bool(const HttpHead&)> on_head;
  // Called with each piece of the body in order; false ends the transfer (Aborted).
  std::function<bool(std::string_view)> on_data;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The head once the whole body went through the handlers, or what failed.
  virtual std::expected<HttpHead, HttpError> stream(const HttpRequest& request,
                                                    const HttpStreamHandlers& handlers) = 0;
  // The whole answer in memory (over `stream`).
  virtual std::expected<HttpResponse, HttpError> send(const HttpRequest& request);
};

// The reason phrase of a status code in the IANA registry of HTTP status codes, or "" for a code that
// has none there.
std::string_view standard_reason(int status);

// The libcurl client of this system.
HttpClient& system_http_client();

}  // namespace quorvina::platform
