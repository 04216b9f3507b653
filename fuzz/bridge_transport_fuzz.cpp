// Fuzzes the headless bridge as a local client meets it: one HttpBridge with its real limits serves on
// loopback for the whole run, and each input is the bytes of one connection (any number of requests, one
// after another), written as the client's socket takes them while the answers are read, then the client's
// side is shut. In the input "{T}" stands for the launch's token and "{H}" for the server's Host, so that
// admitted calls and /events streams are reached.
//
// The first byte: its low bits give the size of each write (1 to 64 bytes, or the whole input), its top
// bit emits an event once the bytes are written.
//
// Whatever the bytes: every answer is a well-formed HTTP/1.1 answer of a status the bridge uses, no call
// reaches the dispatcher and no event stream opens unless the connection carried the token, every call
// that arrives carries it, and the connection ends once the client has shut its side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/bridge_service.hpp"
#include "platform/http_bridge.hpp"

namespace {

namespace pf = quorvina::platform;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// "<!doctype html><title>Quorvina</title>", Brotli-compressed.
constexpr unsigned char kIndex[] = {0xa1, 0x28, 0x01, 0xc0, 0xef, 0x48, 0x9d, 0xfa, 0xdc, 0xf1, 0xfa, 0x25,
                                    0xea, 0xad, 0x4e, 0xf2, 0xb8, 0xc9, 0x65, 0x58, 0x9a, 0x5d, 0x16, 0x22,
                                    0x0c, 0x41, 0x39, 0x00, 0x06, 0x2a, 0x54, 0x1e, 0xef, 0x0b, 0x00};

std::atomic<int> calls{0};
std::string* token_of_bridge = nullptr;

struct Server {
  pf::BridgeService service{[](pf::BridgeCall call, pf::BridgeService::Respond respond) {
                              ++calls;
                              check(token_of_bridge && pf::find_header(call.headers, "x-quorvina-token") ==
                                                           std::optional<std::string_view>(*token_of_bridge),
                                    "a call without the token reached the dispatcher");
                              if (call.command == "falla") {
                                respond(pf::BridgeResponse::text(400, "Pedido desconocido."));
                                return;
                              }
                              pf::BridgeResponse r;
                              r.body = std::move(call.body);
                              respond(std::move(r));
                            },
                            [](std::string_view path) -> std::optional<pf::BridgeFile> {
                              if (path != "/index.html") return std::nullopt;
                              return pf::BridgeFile{
                                  "text/html",
                                  std::string_view(reinterpret_cast<const char*>(kIndex), sizeof kIndex)};
                            },
                            {{"Cross-Origin-Opener-Policy", "same-origin"}}};
  pf::HttpBridge bridge{service};
  std::uint16_t port = bridge.start();
  std::string token = bridge.token();
  std::string host = "127.0.0.1:" + std::to_string(port);
  Server() { token_of_bridge = &token; }
};

Server& server() {
  static Server* s = new Server();  // lives until the process ends, its threads with it
  return *s;
}

std::string substitute(std::string_view in, const Server& s) {
  std::string out;
  out.reserve(in.size() + 64);
  for (std::size_t i = 0; i < in.size();) {
    if (in.substr(i, 3) == "{T}") {
      out += s.token;
      i += 3;
    } else if (in.substr(i, 3) == "{H}") {
      out += s.host;
      i += 3;
    } else {
      out += in[i++];
    }
  }
  return out;
}

// Sends the bytes and reads everything the server says until it closes; false when it did not close.
bool exchange(std::uint16_t port, std::string_view bytes, std::size_t piece, bool emit_after,
              std::string& received) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  check(fd >= 0, "no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return true;  // the listen queue is full; nothing to read
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  std::size_t sent = 0;
  bool shut = false, closed = false, emitted = !emit_after;
  char buf[64 * 1024];
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    if (sent == bytes.size() && !shut) {
      if (!emitted) {
        server().bridge.emit("prueba", "{\"n\":1}");
        emitted = true;
      }
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 100) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (received.size() < (64u << 20)) received.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed = true;
      }
    }
    if (!shut && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, bytes.data() + sent, std::min(piece, bytes.size() - sent), MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        sent = bytes.size();  // the server has gone
    }
  }
  ::close(fd);
  return closed;
}

bool known_status(int s) {
  for (int k : {100, 200, 400, 403, 404, 405, 413, 431, 500})
    if (s == k) return true;
  return false;
}

// Walks the answers; the event stream, when one opened, runs to the end.
void check_answers(std::string_view in, bool had_token) {
  while (!in.empty()) {
    check(in.starts_with("HTTP/1.1 ") || in.starts_with("HTTP/1.0 "), "an answer that is not HTTP");
    auto end = in.find("\r\n\r\n");
    check(end != std::string_view::npos, "an answer head without its end");
    std::string_view head = in.substr(0, end + 2);
    in.remove_prefix(end + 4);
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    check(known_status(status), "an answer of a status the bridge does not use");
    if (status == 100) continue;
    if (head.find("Content-Type: text/event-stream") != std::string_view::npos) {
      check(had_token, "an event stream opened without the token");
      check(in.starts_with(": open\n\n"), "an event stream without its opening");
      in.remove_prefix(8);
      while (!in.empty()) {
        check(in.starts_with("event: "), "an event frame that is not one");
        auto frame_end = in.find("\n\n");
        check(frame_end != std::string_view::npos, "an event frame cut short");
        in.remove_prefix(frame_end + 2);
      }
      return;
    }
    auto at = head.find("Content-Length: ");
    check(at != std::string_view::npos, "an answer without its length");
    std::size_t length = std::strtoull(std::string(head.substr(at + 16, 20)).c_str(), nullptr, 10);
    // The answer to HEAD has no body; the bodies of the bridge's own answers never begin like an answer,
    // and calls (the only answers that echo the client's bytes) are never answered to HEAD.
    const bool echo = head.find("Content-Type: application/json") != std::string_view::npos;
    if (!echo && (in.empty() || in.starts_with("HTTP/1.1 ") || in.starts_with("HTTP/1.0 "))) continue;
    check(length <= in.size(), "an answer cut short");
    in.remove_prefix(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Server& s = server();
  const std::size_t piece = (data[0] & 63) == 0 ? std::size_t{1} << 30 : (data[0] & 63);
  const bool emit_after = (data[0] & 128) != 0;
  std::string bytes = substitute(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), s);
  const bool had_token = bytes.find(s.token) != std::string::npos;
  const int calls_before = calls.load();
  std::string received;
  check(exchange(s.port, bytes, piece, emit_after, received), "the connection outlived the client");
  if (std::getenv("FUZZ_SHOW"))
    std::fwrite(received.data(), 1, std::min<std::size_t>(received.size(), 2000), stderr);
  if (!had_token) check(calls.load() == calls_before, "a call without the token was served");
  check_answers(received, had_token);
  return 0;
}
