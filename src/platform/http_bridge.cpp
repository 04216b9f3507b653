#include "platform/http_bridge.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast.hpp>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/http_request_reader.hpp"

namespace quorvina::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kDirectBody = 64 * 1024;  // larger bodies go straight into their string
constexpr std::size_t kBodyStep = 4u << 20;       // read in steps, each with its own time limit
constexpr int kEventSocketBuffer = 16 * 1024;
constexpr std::uint64_t kSinkBody = 1u << 20;       // bodies from this size on may go to a command's sink
constexpr std::size_t kPipeSize = 1u << 20;         // the pipe a sunk body passes through
constexpr std::uint64_t kWritebackStep = 8u << 20;  // the disk starts on a sunk body's bytes in these steps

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

// The places of the bridge's connections. A new connection waits among at most `waiting_cap` others that
// have not yet shown the token; when that room is full the oldest of them is shut to make room. A
// connection whose request carried the token leaves that room for good and takes one of `admitted_cap`
// places, which strangers never take or free.
class Seats {
 public:
  struct Seat;
  // A connection's hold on its place, given up when the last copy goes.
  using Handle = std::shared_ptr<Seat>;

  struct Seat {
    Seat(Seats* seats, int fd) : seats(seats), fd(fd) {}
    ~Seat() { seats->leave(*this); }
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

    Seats* seats;
    int fd;                 // the connection's socket, shut from here when it is made to leave
    bool waiting = false;   // among the strangers
    bool admitted = false;  // holds one of the admitted places
    std::list<Seat*>::iterator place;
  };

  Seats(std::size_t waiting_cap, std::size_t admitted_cap)
      : waiting_cap_(std::max<std::size_t>(waiting_cap, 1)), admitted_cap_(admitted_cap) {}

  // Seats a new connection among the strangers, making room first when they are too many.
  Handle enter(int fd) {
    auto seat = std::make_shared<Seat>(this, fd);
    std::lock_guard lock(m_);
    while (waiting_.size() >= waiting_cap_) evict_front();
    seat->place = waiting_.insert(waiting_.end(), seat.get());
    seat->waiting = true;
    return seat;
  }

  // Takes the connection out of the strangers' room for good; whether it now holds an admitted place (it
  // waits for one while all are taken).
  bool admit(Seat& seat) {
    std::lock_guard lock(m_);
    if (seat.waiting) {
      waiting_.erase(seat.place);
      seat.waiting = false;
    }
    if (!seat.admitted && admitted_ < admitted_cap_) {
      seat.admitted = true;
      ++admitted_;
    }
    return seat.admitted;
  }

  // Shuts the oldest stranger's connection, when there is one: a descriptor for a newcomer.
  bool evict_oldest() {
    std::lock_guard lock(m_);
    if (waiting_.empty()) return false;
    evict_front();
    return true;
  }

 private:
  // The socket is shut, not closed: its descriptor stays the connection's own until the connection ends,
  // which it does once its pending read fails. A seat leaves under the same lock before its socket is
  // closed, so a descriptor shut here is never one that has since been given to another socket.
  // Of the oldest few, the first that has nothing unread is shut: one whose request has already arrived
  // (the page's, waiting on a loaded machine for its head to be read) is passed over, so that a crowd that
  // sends nothing cannot push it out before it is read. When each of them has bytes waiting, the oldest.
  void evict_front() {
    auto victim = waiting_.begin();
    int looked = 0;
    for (auto it = waiting_.begin(); it != waiting_.end() && looked < 8; ++it, ++looked) {
      int pending = 0;
      if (::ioctl((*it)->fd, FIONREAD, &pending) == 0 && pending == 0) {
        victim = it;
        break;
      }
    }
    Seat* chosen = *victim;
    waiting_.erase(victim);
    chosen->waiting = false;
    ::shutdown(chosen->fd, SHUT_RDWR);
  }
  void leave(Seat& seat) {
    std::lock_guard lock(m_);
    if (seat.waiting) waiting_.erase(seat.place);
    if (seat.admitted) --admitted_;
    seat.waiting = seat.admitted = false;
  }

  std::mutex m_;
  std::list<Seat*> waiting_;  // oldest first
  std::size_t admitted_ = 0;
  std::size_t waiting_cap_, admitted_cap_;
};

// One open /events stream. Frames are written one after another on the stream's strand; a client that
// lets more than `backlog` bytes wait is disconnected, so a client that never reads costs a bounded amount.
struct EventStream : std::enable_shared_from_this<EventStream> {
  EventStream(tcp::socket s, std::size_t backlog, Seats::Handle seat)
      : socket(std::move(s)), backlog(backlog), seat(std::move(seat)) {}
  tcp::socket socket;
  std::size_t backlog;
  Seats::Handle seat;
  std::deque<std::string> queue;
  std::size_t queued = 0;
  bool writing = false;
  bool closed = false;

  void send(std::shared_ptr<const std::string> frame) {
    asio::post(socket.get_executor(), [self = shared_from_this(), frame = std::move(frame)] {
      if (self->closed) return;
      if (self->queued > 0 && self->queued + frame->size() > self->backlog) {
        self->close();
        return;
      }
      self->queued += frame->size();
      self->queue.push_back(*frame);
      if (!self->writing) self->write_next();
    });
  }
  void close() {
    closed = true;
    queue.clear();
    queued = 0;
    seat.reset();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
  void write_next() {
    if (queue.empty() || closed) {
      writing = false;
      return;
    }
    writing = true;
    asio::async_write(socket, asio::buffer(queue.front()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (self->closed) return;
                        self->queued -= self->queue.front().size();
                        self->queue.pop_front();
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->write_next();
                      });
  }
};

// One HTTP connection and what it has read ahead. The seat is given up before the socket is closed.
struct Connection {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  Seats::Handle seat;
};

// A fault of the request itself, which is answered, rather than of the connection, which is closed.
bool request_fault(const beast::error_code& ec) {
  static const auto& http_errors = beast::error_code(http::error::bad_target).category();
  return ec.category() == http_errors && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

constexpr int kHeadRead = 0;
constexpr int kClosed = -1;

// Whether a request's target is this server's: a path ("/..."), or an absolute target ("http://host/path",
// as a client sends to its proxy) naming `authority`, which then becomes its path. An absolute target of
// any other origin, or a CONNECT's "host:port", is not: the bridge forwards nothing.
bool own_target(std::string& target, std::string_view authority) {
  constexpr std::string_view http_prefix = "http://";
  if (target.starts_with('/') || target == "*") return true;
  std::string_view t(target);
  if (!beast::iequals(t.substr(0, http_prefix.size()), http_prefix)) return false;
  t.remove_prefix(http_prefix.size());
  const auto end = t.find_first_of("/?");
  if (!beast::iequals(t.substr(0, end), authority)) return false;
  std::string rest(end == std::string_view::npos ? std::string_view() : t.substr(end));
  if (!rest.starts_with('/')) rest.insert(0, "/");
  target = std::move(rest);
  return true;
}

}  // namespace

struct HttpBridge::Impl {
  const BridgeService& service;
  HttpLimits limits;
  HttpSite site;
  std::string token = random_token();
  std::uint16_t port = 0;
  std::string host;
  Seats seats{limits.max_waiting, limits.max_connections};
  std::mutex streams_m;
  std::vector<std::weak_ptr<EventStream>> streams;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;

  Impl(const BridgeService& s, HttpLimits l, HttpSite w) : service(s), limits(l), site(std::move(w)) {}

  // Who may make a request over this transport: /ipc/ calls with the token header, /events with the token
  // in its query, both naming this server's Host; files are open to any local client.
  bool allowed(const BridgeRequest& head, Route) const {
    std::string_view path = head.path();
    bool ipc = path.starts_with("/ipc/");
    if (!ipc && path != "/events") return true;
    if (site.files_only) return false;
    if (head.header("Host") != std::optional<std::string_view>(host)) return false;
    std::string_view given =
        ipc ? head.header("x-quorvina-token").value_or("") : query_value(head.target, "token");
    return same_secret(given, token);
  }

  // A connection's life: read the head, check it, read the body or refuse, route, answer; again while the
  // client keeps the connection alive.
  asio::awaitable<void> serve(Connection c) {
    for (;;) {
      RequestReader reader(limits.head_limit, limits.body_limit);
      int head = co_await read_head(c, reader);
      if (head == kClosed) co_return;
      if (head != kHeadRead) {
        co_await refuse(c, BridgeResponse::text(head, "bad request"), 11);
        co_return;
      }
      BridgeRequest& request = reader.request();
      bool keep_alive = reader.keep_alive();
      const bool head_only = request.method == "HEAD";
      const bool own = own_target(request.target, host);
      Route route = BridgeService::route(request);
      auto access = [this, own](const BridgeRequest& h, Route r) { return own && allowed(h, r); };
      if (auto refusal = BridgeService::admit(request, route, access)) {
        // A refused body is never read, so the connection cannot go on past it.
        if (!keep_alive || !reader.is_done()) {
          co_await refuse(c, std::move(*refusal), reader.version());
          co_return;
        }
        if (!co_await write(c, std::move(*refusal), true, reader.version(), head_only)) co_return;
        continue;
      }
      // A call or an event stream has shown the token: the connection is the page's from here on. A file is
      // anyone's, and leaves the connection where it was.
      if (route != Route::File && !co_await take_admitted_place(c)) co_return;
      if (route == Route::Events) {
        co_await open_events(std::move(c));
        co_return;
      }
      if (int body = co_await read_body(c, reader, route); body != kHeadRead) {
        if (body != kClosed) co_await refuse(c, BridgeResponse::text(body, "bad request"), reader.version());
        co_return;
      }
      BridgeResponse response = co_await answer(std::move(request), route);
      if (!co_await write(c, std::move(response), keep_alive, reader.version(), head_only) || !keep_alive)
        co_return;
    }
  }

  // Moves the connection out of the strangers' room, then waits while every admitted place is taken; false
  // when the client left meanwhile.
  asio::awaitable<bool> take_admitted_place(Connection& c) {
    if (seats.admit(*c.seat)) co_return true;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!seats.admit(*c.seat)) {
      pause.expires_after(20ms);
      co_await pause.async_wait(use_tuple);
      if (!c.stream.socket().is_open()) co_return false;
    }
    co_return true;
  }

  // Answers and ends the connection without reading what is left of the request: the answer is sent, our
  // side shut, and what the client still sends is discarded for a moment, so that closing does not reset
  // the connection before the client has read the answer.
  asio::awaitable<void> refuse(Connection& c, BridgeResponse response, unsigned version) {
    if (!co_await write(c, std::move(response), false, version)) co_return;
    beast::error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c.stream.expires_after(std::min<std::chrono::milliseconds>(limits.transfer_timeout, 1s));
    std::size_t drained = 0;
    char sink[16 * 1024];
    while (drained < (4u << 20)) {
      auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) break;
      drained += n;
    }
  }

  // Waits for a request to begin (the idle limit), then for the rest of its head (the header limit).
  asio::awaitable<int> read_head(Connection& c, RequestReader& reader) {
    if (c.buffer.size() == 0) {
      c.stream.expires_after(limits.idle_timeout);
      auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(16 * 1024), use_tuple);
      if (ec) co_return kClosed;
      c.buffer.commit(n);
    }
    c.stream.expires_after(limits.header_timeout);
    auto [ec, n] = co_await http::async_read_header(c.stream, c.buffer, reader, use_tuple);
    if (!ec) co_return kHeadRead;
    co_return request_fault(ec) ? refusal_status(ec) : kClosed;
  }

  // Reads the body of an admitted request, after "100 Continue" when the client waits for it.
  asio::awaitable<int> read_body(Connection& c, RequestReader& reader, Route route) {
    if (reader.is_done()) co_return kHeadRead;
    if (reader.expects_continue()) {
      static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      c.stream.expires_after(limits.transfer_timeout);
      auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(go_on), use_tuple);
      if (ec) co_return kClosed;
    }
    auto length = reader.content_length();
    std::string& body = reader.request().body;
    if (length && *length >= kSinkBody) {
      auto sink = service.open_sink(reader.request(), route, *length);
      if (auto* kept = sink ? sink->memory() : nullptr) {
        // Memory already touched: the body is read into it below, with no new pages to fault in.
        body = std::move(*kept);
        sink.reset();
      }
      if (sink) {
        if (int sunk = co_await sink_body(c, *sink, *length); sunk != kHeadRead) co_return sunk;
        reader.request().sink = std::move(sink);
        co_return kHeadRead;
      }
    }
    if (length && *length > kDirectBody) {
      // A large body goes straight from the socket into its one string.
      try {
        body.resize_and_overwrite(static_cast<std::size_t>(*length),
                                  [](char*, std::size_t size) { return size; });
      } catch (const std::exception&) {
        co_return 413;
      }
      std::size_t have = std::min<std::size_t>(c.buffer.size(), body.size());
      std::memcpy(body.data(), c.buffer.data().data(), have);
      c.buffer.consume(have);
      while (have < body.size()) {
        std::size_t step = std::min(kBodyStep, body.size() - have);
        c.stream.expires_after(limits.transfer_timeout);
        auto [ec, n] = co_await asio::async_read(c.stream, asio::buffer(body.data() + have, step), use_tuple);
        if (ec) co_return kClosed;
        have += n;
      }
      co_return kHeadRead;
    }
    while (!reader.is_done()) {
      c.stream.expires_after(limits.transfer_timeout);
      auto [ec, n] = co_await http::async_read_some(c.stream, c.buffer, reader, use_tuple);
      if (ec) co_return request_fault(ec) ? refusal_status(ec) : kClosed;
    }
    co_return kHeadRead;
  }

  // Waits until the socket has bytes to read, at most the transfer limit; false when the time ran out or the
  // socket failed.
  asio::awaitable<bool> wait_readable(Connection& c) {
    auto& socket = c.stream.socket();
    asio::steady_timer limit(c.stream.get_executor());
    limit.expires_after(limits.transfer_timeout);
    limit.async_wait([&socket](beast::error_code ec) {
      if (!ec) socket.cancel();
    });
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    limit.cancel();
    co_return !ec;
  }

  // Moves a body of `length` bytes from the socket to the sink's file through a pipe, so that the bytes
  // never pass through our memory (a system without splice for the two gets them through one reused
  // buffer). The disk is started on what has arrived as it goes. When the file takes no more, the rest
  // is read and dropped and the error reported to the sink; kClosed when the client leaves or stalls.
  asio::awaitable<int> sink_body(Connection& c, BodySink& sink, std::uint64_t length) {
    const int file = sink.fd();
    int error = 0;
    std::uint64_t left = length, written = 0, started = 0;
    auto to_file = [&](const char* data, std::size_t n) {
      while (n > 0 && error == 0) {
        ssize_t w = ::write(file, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          error = w < 0 ? errno : EIO;
          break;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
        written += static_cast<std::uint64_t>(w);
      }
    };
    // What came with the head.
    std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(c.buffer.size(), left));
    to_file(static_cast<const char*>(c.buffer.data().data()), have);
    c.buffer.consume(have);
    left -= have;

    int pipe_fds[2] = {-1, -1};
    bool piped = ::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0;
    std::size_t pipe_size = 64 * 1024;
    if (piped) {
      int set = ::fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
      if (set > 0) pipe_size = static_cast<std::size_t>(set);
    }
    struct Closer {
      int* fds;
      ~Closer() {
        for (int i = 0; i < 2; ++i)
          if (fds[i] >= 0) ::close(fds[i]);
      }
    } closer{pipe_fds};
    std::unique_ptr<char[]> scratch;  // for reads that cannot splice: one buffer for the whole body
    const int socket = c.stream.socket().native_handle();
    beast::error_code ignored;
    c.stream.socket().native_non_blocking(true, ignored);

    while (left > 0) {
      if (piped && error == 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, pipe_size));
        ssize_t n = ::splice(socket, nullptr, pipe_fds[1], nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          left -= static_cast<std::uint64_t>(n);
          std::size_t in_pipe = static_cast<std::size_t>(n);
          while (in_pipe > 0) {
            ssize_t m = ::splice(pipe_fds[0], nullptr, file, nullptr, in_pipe, SPLICE_F_MOVE);
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) {
              error = m < 0 ? errno : EIO;
              break;
            }
            in_pipe -= static_cast<std::size_t>(m);
            written += static_cast<std::uint64_t>(m);
          }
          // Bytes the file did not take are emptied out of the pipe and dropped.
          char drop[16 * 1024];
          while (in_pipe > 0) {
            ssize_t d = ::read(pipe_fds[0], drop, std::min(sizeof drop, in_pipe));
            if (d <= 0) break;
            in_pipe -= static_cast<std::size_t>(d);
          }
          if (written - started >= kWritebackStep) {
            (void)::sync_file_range(file, static_cast<off64_t>(started),
                                    static_cast<off64_t>(written - started), SYNC_FILE_RANGE_WRITE);
            started = written;
          }
          continue;
        }
        if (n == 0) co_return kClosed;
        if (errno == EAGAIN) {
          if (!co_await wait_readable(c)) co_return kClosed;
          continue;
        }
        if (errno == EINTR) continue;
        piped = false;  // this socket or file does not splice: read and write instead
      }
      if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(kPipeSize);
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPipeSize));
      c.stream.expires_after(limits.transfer_timeout);
      auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(scratch.get(), want), use_tuple);
      if (ec) co_return kClosed;
      left -= n;
      to_file(scratch.get(), n);
    }
    if (error != 0) sink.failed(error);
    co_return kHeadRead;
  }

  // Hands an admitted request to the service and resumes on the connection's strand with its answer.
  template <class CompletionToken>
  auto async_answer(BridgeRequest request, Route route, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(BridgeResponse)>(
        [this](auto handler, BridgeRequest request, Route route) {
          auto ex = asio::get_associated_executor(handler, io.get_executor());
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          service.answer(std::move(request), route, [h, ex](BridgeResponse r) {
            asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
          });
        },
        token, std::move(request), route);
  }
  asio::awaitable<BridgeResponse> answer(BridgeRequest request, Route route) {
    co_return co_await async_answer(std::move(request), route, asio::use_awaitable);
  }

  // Writes a response piece by piece, each piece with its own time limit; false when the client is gone. The
  // answer to a HEAD request is its head alone, with the length the body would have.
  asio::awaitable<bool> write(Connection& c, BridgeResponse r, bool keep_alive, unsigned version,
                              bool head_only = false) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::content_type, r.content_type);
    for (auto& [k, v] : r.headers) res.insert(k, v);
    res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    http::response_serializer<http::string_body> writer{res};
    writer.split(head_only);
    while (head_only ? !writer.is_header_done() : !writer.is_done()) {
      c.stream.expires_after(limits.transfer_timeout);
      auto [ec, n] = co_await http::async_write_some(c.stream, writer, use_tuple);
      if (ec) co_return false;
    }
    co_return true;
  }

  // Turns the connection into an event stream that lives until the client leaves or falls too far behind.
  asio::awaitable<void> open_events(Connection c) {
    static const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\n: open\n\n";
    c.stream.expires_never();
    // The system's own buffer for the stream is bounded too, so a stuck client is noticed early.
    beast::error_code ignored;
    c.stream.socket().set_option(asio::socket_base::send_buffer_size(kEventSocketBuffer), ignored);
    auto stream = std::make_shared<EventStream>(c.stream.release_socket(), limits.event_backlog, c.seat);
    // The head goes first in the stream's own queue, and the stream is listed before the client can read
    // the head: an event emitted once the client has seen it is never missed. This runs on the stream's
    // strand, so every event queued by emit() comes after the head.
    stream->queue.push_back(head);
    stream->queued = head.size();
    stream->write_next();
    {
      std::lock_guard lock(streams_m);
      std::erase_if(streams, [](const auto& w) { return w.expired(); });
      streams.push_back(stream);
    }
    // The stream lives on while emit() holds it or a write is pending; keep it until the peer leaves.
    char byte;
    for (;;) {
      auto [rec, rn] = co_await stream->socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
      if (rec) break;
    }
    if (!stream->closed) stream->close();
  }

  // The next client, on a descriptor that is close-on-exec from the moment it exists (accept4), so that no
  // program started meanwhile by any thread inherits the connection. Each accept first waits its turn in the
  // loop, as an asynchronous accept would: a burst of clients never keeps the connections already accepted
  // from having their heads read.
  static asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_cloexec(
      tcp::acceptor& acceptor, asio::strand<asio::io_context::executor_type> ex) {
    for (;;) {
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
      if (ec) co_return std::tuple{ec, tcp::socket(ex)};
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        tcp::socket socket(ex);
        boost::system::error_code aec;
        socket.assign(tcp::v4(), fd, aec);
        if (aec) ::close(fd);
        co_return std::tuple{aec, std::move(socket)};
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      co_return std::tuple{boost::system::error_code(errno, boost::system::system_category()),
                           tcp::socket(ex)};
    }
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto backoff = 10ms;
    for (;;) {
      auto [ec, socket] = co_await accept_cloexec(acceptor, asio::make_strand(io));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors (EMFILE) or memory: a stranger's connection gives up its descriptor, or, with
        // none to close, the next try waits a little longer each time.
        if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && seats.evict_oldest()) {
          pause.expires_after(1ms);
        } else {
          pause.expires_after(backoff);
          backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        }
        co_await pause.async_wait(use_tuple);
        continue;
      }
      backoff = 10ms;
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto ex = socket.get_executor();
      Seats::Handle seat = seats.enter(socket.native_handle());
      Connection c{beast::tcp_stream(std::move(socket)), {}, std::move(seat)};
      // Nothing a connection throws goes further than the connection: it ends, the others go on.
      asio::co_spawn(ex, serve(std::move(c)), [](std::exception_ptr) {});
    }
  }
};

HttpBridge::HttpBridge(const BridgeService& service, HttpLimits limits, HttpSite site)
    : impl_(std::make_unique<Impl>(service, limits, std::move(site))) {}

HttpBridge::~HttpBridge() {
  stop();
}

std::uint16_t HttpBridge::start() {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  // The listening socket is close-on-exec from the start and never waits in accept4.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "socket");
  boost::system::error_code assigned;
  impl_->acceptor.assign(ep.protocol(), fd, assigned);
  if (assigned) {
    ::close(fd);
    throw boost::system::system_error(assigned, "assign");
  }
  impl_->acceptor.non_blocking(true);
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->host =
      impl_->site.authority.empty() ? "127.0.0.1:" + std::to_string(impl_->port) : impl_->site.authority;
  asio::co_spawn(impl_->io, impl_->accept_loop(), [](std::exception_ptr) {});
  for (int i = 0; i < 2; ++i)
    impl_->threads.emplace_back([this] {
      for (;;) {
        try {
          impl_->io.run();
          return;
        } catch (...) {
          // A handler's exception ends that handler only; the thread serves on.
        }
      }
    });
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
  auto frame = std::make_shared<const std::string>("event: " + std::string(event) +
                                                   "\ndata: " + std::string(payload) + "\n\n");
  std::lock_guard lock(impl_->streams_m);
  std::erase_if(impl_->streams, [](const auto& w) { return w.expired(); });
  for (auto& w : impl_->streams)
    if (auto s = w.lock()) s->send(frame);
}

}  // namespace quorvina::platform
