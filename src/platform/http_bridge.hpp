// The headless transport of the bridge: a loopback HTTP server on 127.0.0.1 that carries the requests of
// BridgeService (files, /ipc/ calls) and streams events as Server-Sent Events on /events. Every /ipc/ call
// carries the per-launch token in x-quorvina-token, /events carries it as ?token=, and both name the Host
// 127.0.0.1:PORT; anything else is refused with 403 before its body is read.
//
// The window's web view reaches the same server as its HTTP proxy, for the page's own origin
// (`HttpSite::authority`, a name of the loopback such as quorvina.localhost): its requests name that origin
// in an absolute target and in Host, and a request for any other origin is refused, since the bridge forwards
// nothing.
//
// A connection is admitted once one of its requests has carried the token. Until then it waits among a
// bounded number of others, the oldest of which is closed to make room for a new one, so that no number of
// strangers' connections can keep the page out; admitted connections are never closed for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bridge_service.hpp"

namespace quorvina::platform {

struct HttpLimits {
  std::chrono::milliseconds idle_timeout{30'000};      // waiting for a request to begin
  std::chrono::milliseconds header_timeout{10'000};    // from a request's first byte to the end of its head
  std::chrono::milliseconds transfer_timeout{30'000};  // without progress while a body or an answer moves
  std::size_t max_connections = 256;                   // admitted connections, event streams included
  std::size_t max_waiting = 256;                       // connections not yet admitted
  std::uint32_t head_limit = 1u << 20;                 // request line and fields together
  std::uint64_t body_limit = std::uint64_t{4} << 30;   // 4 GiB
  std::size_t event_backlog = 8u << 20;                // event bytes waiting for one slow /events client
};

// Whom the server serves.
struct HttpSite {
  std::string authority{};  // the Host that requests must name; empty: 127.0.0.1:PORT
  bool files_only = false;  // /ipc/ and /events refused, whatever they carry
};

class HttpBridge {
 public:
  explicit HttpBridge(const BridgeService& service, HttpLimits limits = {}, HttpSite site = {});
  ~HttpBridge();

  // Binds 127.0.0.1 on a port chosen by the system and starts serving; returns the port.
  std::uint16_t start();
  void stop();
  const std::string& token() const;
  // Sends an event to every open /events stream.
  void emit(std::string_view event, std::string_view payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A random token of 32 hexadecimal digits from the system's generator.
std::string random_token();

}  // namespace quorvina::platform
