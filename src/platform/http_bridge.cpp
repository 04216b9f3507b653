#include "platform/http_bridge.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvina::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kBodyLimit = std::uint64_t{4} << 30;  // 4 GiB
constexpr std::uint64_t kDirectBody = 64 * 1024;

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

namespace {

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> brotli_decode(std::string_view in) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  BrotliDecoderResult r;
  do {
    uint8_t chunk[1 << 16];
    uint8_t* next_out = chunk;
    size_t avail_out = sizeof chunk;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(chunk), sizeof chunk - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(s);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string_view query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

// One open /events stream; frames are written one after another on the connection's strand.
struct EventStream : std::enable_shared_from_this<EventStream> {
  explicit EventStream(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::deque<std::string> queue;
  bool writing = false;
  bool closed = false;

  void send(std::string frame) {
    asio::post(socket.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      if (self->closed) return;
      self->queue.push_back(std::move(frame));
      if (!self->writing) self->write_next();
    });
  }
  void write_next() {
    if (queue.empty()) {
      writing = false;
      return;
    }
    writing = true;
    asio::async_write(socket, asio::buffer(queue.front()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->queue.pop_front();
                        if (ec) {
                          self->closed = true;
                          self->queue.clear();
                          self->writing = false;
                          return;
                        }
                        self->write_next();
                      });
  }
};

}  // namespace

struct HttpBridge::Impl {
  IpcHandler ipc;
  FileLookup files;
  std::vector<std::pair<std::string, std::string>> page_headers;
  std::string token = random_token();
  std::uint16_t port = 0;
  std::string host;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::mutex streams_m;
  std::vector<std::weak_ptr<EventStream>> streams;

  template <class CompletionToken>
  auto async_ipc(BridgeCall call, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(BridgeAnswer)>(
        [this](auto handler, BridgeCall call) {
          auto ex = asio::get_associated_executor(handler, io.get_executor());
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          ipc(std::move(call), [h, ex](BridgeAnswer a) {
            asio::post(ex, [h, a = std::move(a)]() mutable { std::move (*h)(std::move(a)); });
          });
        },
        token, std::move(call));
  }

  http::response<http::string_body> plain(unsigned status, std::string text, unsigned version) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(text);
    return res;
  }

  bool trusted_host(const http::request<http::string_body>& req) const {
    auto it = req.find(http::field::host);
    return it != req.end() && it->value() == host;
  }

  http::response<http::string_body> serve_file(const http::request<http::string_body>& req,
                                               std::string_view path) {
    if (path == "/") path = "/index.html";
    auto file = files(path);
    if (!file) return plain(404, "not found", req.version());
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, file->content_type);
    for (const auto& [k, v] : page_headers) res.set(k, v);
    auto accept = req[http::field::accept_encoding];
    if (accept.find("br") != beast::string_view::npos) {
      res.set(http::field::content_encoding, "br");
      res.body().assign(file->brotli.data(), file->brotli.size());
    } else {
      auto plain_bytes = brotli_decode(file->brotli);
      if (!plain_bytes) return plain(500, "damaged file", req.version());
      res.body() = std::move(*plain_bytes);
    }
    res.set(http::field::vary, "Accept-Encoding");
    return res;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(1u << 20);
      parser.body_limit(kBodyLimit);
      auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
      if (!ec) {
        auto& head = parser.get();
        if (beast::iequals(head[http::field::expect], "100-continue")) {
          static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [cec, cn] = co_await asio::async_write(socket, asio::buffer(go_on), use_tuple);
          if (cec) co_return;
        }
        auto length = parser.content_length();
        if (length && *length > kDirectBody && *length <= kBodyLimit) {
          // A large body goes straight from the socket into its one string.
          std::string body;
          body.resize_and_overwrite(*length, [](char*, std::size_t size) { return size; });
          std::size_t have = std::min<std::size_t>(buffer.size(), *length);
          std::memcpy(body.data(), buffer.data().data(), have);
          buffer.consume(have);
          auto [rec, rn] =
              co_await asio::async_read(socket, asio::buffer(body.data() + have, *length - have), use_tuple);
          if (rec) co_return;
          parser.get().body() = std::move(body);
        } else if (!parser.is_done()) {
          std::tie(ec, n) = co_await http::async_read(socket, buffer, parser, use_tuple);
        }
      }
      if (ec) {
        if (ec == http::error::body_limit || ec == http::error::header_limit) {
          auto res = plain(413, "too large", 11);
          res.prepare_payload();
          co_await http::async_write(socket, res, use_tuple);
        }
        co_return;
      }
      http::request<http::string_body> req = parser.release();
      std::string target(req.target());
      std::string path = target.substr(0, target.find('?'));
      bool keep_alive = req.keep_alive();
      http::response<http::string_body> res;

      if (path.starts_with("/ipc/")) {
        auto tok = req["x-quorvina-token"];
        if (!trusted_host(req) || !same_secret(std::string_view(tok.data(), tok.size()), token)) {
          res = plain(403, "forbidden", req.version());
        } else if (req.method() != http::verb::post) {
          res = plain(405, "method not allowed", req.version());
        } else {
          BridgeCall call;
          call.command = path.substr(5);
          auto type = req[http::field::content_type];
          call.is_json = beast::iequals(type.substr(0, type.find(';')), "application/json");
          for (const auto& field : req) {
            auto name = field.name_string();
            if (name.size() >= 2 && (name[0] == 'x' || name[0] == 'X') && name[1] == '-')
              call.headers.emplace_back(std::string(name), std::string(field.value()));
          }
          call.body = std::move(req.body());
          BridgeAnswer answer = co_await async_ipc(std::move(call), asio::use_awaitable);
          res = http::response<http::string_body>{static_cast<http::status>(answer.status), req.version()};
          res.set(http::field::content_type, answer.content_type);
          res.set(http::field::cache_control, "no-store");
          res.body() = std::move(answer.body);
        }
      } else if (path == "/events") {
        auto tok = query_value(target, "token");
        if (!trusted_host(req) || !same_secret(tok, token)) {
          res = plain(403, "forbidden", req.version());
        } else {
          static const std::string head =
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\n: open\n\n";
          auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
          if (wec) co_return;
          auto stream = std::make_shared<EventStream>(std::move(socket));
          std::lock_guard lock(streams_m);
          std::erase_if(streams, [](const auto& w) { return w.expired(); });
          streams.push_back(stream);
          // The stream lives on while emit() holds it or a write is pending; keep it until the peer leaves.
          asio::co_spawn(stream->socket.get_executor(), watch(stream), asio::detached);
          co_return;
        }
      } else if (req.method() == http::verb::get || req.method() == http::verb::head) {
        res = serve_file(req, path);
      } else {
        res = plain(405, "method not allowed", req.version());
      }
      res.keep_alive(keep_alive);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(socket, res, use_tuple);
      if (wec || !keep_alive) co_return;
    }
  }

  // Holds an event stream open until the peer closes it.
  static asio::awaitable<void> watch(std::shared_ptr<EventStream> stream) {
    char byte;
    for (;;) {
      auto [ec, n] = co_await stream->socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
      if (ec) break;
    }
    stream->closed = true;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_tuple);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      socket.set_option(tcp::no_delay(true));
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
  }
};

HttpBridge::HttpBridge(IpcHandler ipc, FileLookup files,
                       std::vector<std::pair<std::string, std::string>> headers)
    : impl_(std::make_unique<Impl>()) {
  impl_->ipc = std::move(ipc);
  impl_->files = std::move(files);
  impl_->page_headers = std::move(headers);
}

HttpBridge::~HttpBridge() {
  stop();
}

std::uint16_t HttpBridge::start() {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->host = "127.0.0.1:" + std::to_string(impl_->port);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
  return impl_->port;
}

void HttpBridge::stop() {
  if (!impl_) return;
  impl_->io.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

const std::string& HttpBridge::token() const {
  return impl_->token;
}

void HttpBridge::emit(std::string_view event, std::string_view payload) {
  std::string frame = "event: " + std::string(event) + "\ndata: " + std::string(payload) + "\n\n";
  std::lock_guard lock(impl_->streams_m);
  std::erase_if(impl_->streams, [](const auto& w) { return w.expired(); });
  for (auto& w : impl_->streams)
    if (auto s = w.lock()) s->send(frame);
}

}  // namespace quorvina::platform
