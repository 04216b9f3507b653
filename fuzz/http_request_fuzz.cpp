// Fuzzes the bridge's reading of whole HTTP requests as they come off a connection: the request reader
// (head, then the body, delivered in pieces of a size drawn from the input), then the checks of the head,
// the route and the answer of BridgeService, with the headless transport's access rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/bridge_service.hpp"
#include "platform/http_request_reader.hpp"

namespace {

namespace http = boost::beast::http;
using quorvina::platform::BridgeRequest;
using quorvina::platform::BridgeResponse;
using quorvina::platform::Route;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string kToken = "0123456789abcdef0123456789abcdef";

bool headless_access(const BridgeRequest& head, Route) {
  std::string_view path = head.path();
  if (!path.starts_with("/ipc/") && path != "/events") return true;
  if (head.header("Host") != std::optional<std::string_view>("127.0.0.1:8080")) return false;
  return quorvina::platform::same_secret(head.header("x-quorvina-token").value_or(""), kToken);
}

const quorvina::platform::BridgeService& service() {
  static const quorvina::platform::BridgeService s(
      [](quorvina::platform::BridgeCall call, quorvina::platform::BridgeService::Respond respond) {
        check(call.command.size() < (1u << 20));
        for (const auto& [name, value] : call.headers) check(name.size() >= 2 && (name[1] == '-'));
        respond(BridgeResponse::text(200, std::move(call.body)));
      },
      [](std::string_view) -> std::optional<quorvina::platform::BridgeFile> { return std::nullopt; },
      {{"Cross-Origin-Opener-Policy", "same-origin"}});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte: how many bytes each read of the connection brings (1 to 256).
  const std::size_t piece = std::size_t{data[0]} + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  quorvina::platform::RequestReader reader(16 * 1024, 64 * 1024);
  reader.eager(false);
  boost::beast::error_code ec;
  std::string pending;
  bool head_done = false;
  while (!reader.is_done()) {
    if (pending.empty() && bytes.empty()) {
      // The connection ends here.
      reader.put_eof(ec);
      break;
    }
    if (!bytes.empty()) {
      std::size_t n = std::min(piece, bytes.size());
      pending.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
    std::size_t used = reader.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec == http::error::need_more) {
      ec = {};
      if (bytes.empty()) {
        reader.put_eof(ec);
        break;
      }
      continue;
    }
    if (ec) {
      int status = quorvina::platform::refusal_status(ec);
      check(status == 400 || status == 413 || status == 431);
      return 0;
    }
    if (reader.is_header_done() && !head_done) {
      head_done = true;
      // The head is checked before any byte of the body is taken.
      BridgeRequest& head = reader.request();
      check(head.body.empty());
      Route route = quorvina::platform::BridgeService::route(head);
      auto refusal = quorvina::platform::BridgeService::admit(head, route, headless_access);
      if (refusal) {
        check(refusal->status == 403 || refusal->status == 405);
        return 0;
      }
      check(route != Route::Method);
      if (route == Route::Call) check(headless_access(head, route));
      reader.eager(true);
    }
  }
  if (ec || !reader.is_done()) return 0;
  BridgeRequest& request = reader.request();
  check(request.body.size() <= 64 * 1024);
  Route route = quorvina::platform::BridgeService::route(request);
  if (route == Route::Events) return 0;
  int answered = 0;
  std::size_t body_size = request.body.size();
  service().answer(std::move(request), route, [&](BridgeResponse r) {
    ++answered;
    if (route == Route::File) check(r.status == 404);
    if (route == Route::Call) check(r.status == 200 && r.body.size() == body_size);
  });
  check(answered == 1);
  if (auto accept = reader.request().header("Accept-Encoding"))
    (void)quorvina::platform::accepts_encoding(*accept, "br");
  return 0;
}
