// The headless bridge: a loopback HTTP server that serves the page's files, takes command calls on
// /ipc/<command> (per-launch token and Host check first) and streams events as Server-Sent Events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvina::platform {

struct BridgeCall {
  std::string command;
  bool is_json = false;  // Content-Type application/json
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // the x- headers
};

struct BridgeAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

struct BridgeFile {
  std::string content_type;
  std::string_view brotli;  // the file, Brotli-compressed
};

class HttpBridge {
 public:
  using Respond = std::function<void(BridgeAnswer)>;
  using IpcHandler = std::function<void(BridgeCall, Respond)>;
  using FileLookup = std::function<std::optional<BridgeFile>(std::string_view path)>;

  // `headers` go with every served file (the page's security policy).
  HttpBridge(IpcHandler ipc, FileLookup files, std::vector<std::pair<std::string, std::string>> headers);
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
