// What the page and the host say to each other, whatever carries it: the loopback HTTP server of headless
// mode (http_bridge) or the web view's own URI scheme of window mode. A transport reads a request's head,
// asks `BridgeService::admit` whether it may go on, reads the body only then, hands the whole request to
// `BridgeService::answer` and writes back the response it gets. Files, their security headers, the /ipc/
// calls and their answers are decided here once, so every transport serves the same paths the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvina::platform {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (names compare without regard to ASCII case).
std::optional<std::string_view> find_header(const HeaderFields& headers, std::string_view name);

// Where a call's raw body goes while it arrives: a file that the command has opened and finishes once the
// whole body is in, or memory that the command has kept from an earlier call. For a file the transport
// writes the body's bytes to `fd()` in order from the start; when that fails it reads and drops the rest
// and reports the error with `failed`. When `memory()` gives a buffer (with room for the whole body), the
// body is read into it and comes as the call's body, with no sink.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual int fd() const = 0;
  virtual void failed(int error) = 0;
  virtual std::string* memory() { return nullptr; }
};

// One request from the page. A transport fills the head (method, target, headers) first and the body
// only once `admit` has let the request go on.
struct BridgeRequest {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path and query, as sent
  HeaderFields headers;
  std::string body;
  std::shared_ptr<BodySink> sink{};  // in place of `body`, when it went to a sink

  std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct BridgeResponse {
  int status = 200;
  std::string content_type = "application/json";
  HeaderFields headers;  // besides Content-Type
  std::string body;

  // A short plain-text answer (refusals, failure texts): text/plain; charset=utf-8, not cached.
  static BridgeResponse text(int status, std::string body);
};

// One command call, as the dispatcher's side receives it.
struct BridgeCall {
  std::string command;
  bool is_json = false;  // Content-Type application/json: the body is the JSON text of the arguments
  std::string body;      // moved, never copied
  HeaderFields headers;  // the x- headers
  std::shared_ptr<BodySink> sink;  // where the raw body went instead of `body`
};

struct BridgeFile {
  std::string content_type;
  std::string_view brotli;  // the file, Brotli-compressed
};

// The bytes of a Brotli stream; none when it is not one.
std::optional<std::string> brotli_decode(std::string_view in);

// What a request asks for, from its method and path alone.
enum class Route {
  File,    // GET or HEAD of an embedded file
  Call,    // POST /ipc/<command>
  Events,  // GET /events: the transport's own event channel
  Method,  // a method that the path does not take (405)
};

class BridgeService {
 public:
  using Respond = std::function<void(BridgeResponse)>;
  // Takes one call; answers it exactly once, from any thread.
  using IpcHandler = std::function<void(BridgeCall, Respond)>;
  using FileLookup = std::function<std::optional<BridgeFile>(std::string_view path)>;
  // The transport's rule for who may make a request (token and Host over HTTP, the origin in the web view).
  using Access = std::function<bool(const BridgeRequest& head, Route route)>;
  // Offered the head of a call (no body yet) and its body's length: a sink when the command takes that
  // body as it arrives, or nothing for the body to come in memory.
  using SinkOpener = std::function<std::shared_ptr<BodySink>(const BridgeCall& head, std::uint64_t length)>;

  // `page_headers` go with every served file (the page's security policy).
  BridgeService(IpcHandler ipc, FileLookup files, HeaderFields page_headers, SinkOpener sinks = {});

  static Route route(const BridgeRequest& head);

  // Decides from the head alone, before any byte of the body is read: the refusal to send (403 when
  // `access` says no, 405 for a method the path does not take), or nothing when the request may go on.
  static std::optional<BridgeResponse> admit(const BridgeRequest& head, Route route, const Access& access);

  // For an admitted Call whose raw body of `length` bytes is still to come: the sink it goes to, if any.
  std::shared_ptr<BodySink> open_sink(const BridgeRequest& head, Route route, std::uint64_t length) const;

  // Answers an admitted File or Call request; `respond` is called exactly once, maybe on another thread.
  void answer(BridgeRequest request, Route route, Respond respond) const;

  // The embedded file at the request's path (`/` is `/index.html`) with the page's headers, compressed
  // when the request accepts Brotli; 404 for an unknown path.
  BridgeResponse serve_file(const BridgeRequest& request) const;

 private:
  IpcHandler ipc_;
  FileLookup files_;
  HeaderFields page_headers_;
  SinkOpener sinks_;
};

// Whether an Accept-Encoding value accepts `coding`: its own quality, or else that of "*", is above zero.
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding);

// Constant-time comparison of two secrets.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace quorvina::platform
