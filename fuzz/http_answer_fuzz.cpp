// Fuzzes the HTTP client's reading of raw answers: a server on loopback answers each connection of the
// real libcurl client with the next answer of the input, bytes as given (status line, head, body, and
// redirects that the client follows to the same server). Whatever the answers, the client gives a head
// once and before any body, the body it hands over is what a stream delivered, redirected requests never
// carry the "authorization" header, and it stops after its redirect limit.
//
// The input: one byte, then answers separated by the line "\n--next--\n". The byte's bits: 0-2 the
// redirect limit (0 to 5, more read as 5), 3 a POST with a body and credentials instead of a GET, 4 a
// body limit of 64 bytes, 5 a stall limit.
//
// Nothing leaves loopback: the program's own getaddrinfo resolves only loopback names, and its connect
// refuses every other address.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

bool loopback(const sockaddr* addr) {
  if (!addr) return false;
  if (addr->sa_family == AF_UNIX) return true;
  if (addr->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr) >> 24) == 127;
  if (addr->sa_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a6);
  }
  return false;
}

}  // namespace

// The program's own connect and name lookup, in front of the C library's: loopback only.
extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  using Fn = int (*)(int, const sockaddr*, socklen_t);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "connect"));
  if (!loopback(addr)) {
    errno = ECONNREFUSED;
    return -1;
  }
  return real(fd, addr, len);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  std::string_view n = node ? node : "";
  if (n != "localhost" && n != "127.0.0.1" && n != "::1" && n != "[::1]") return EAI_NONAME;
  return real(node, service, hints, res);
}

namespace {

namespace pf = quorvina::platform;

constexpr std::string_view kSecret = "Bearer token-Secreto";

// A loopback server that answers each connection with the next answer of the current input.
struct Server {
  int listener = -1;
  std::uint16_t port = 0;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> answers;
  std::size_t next = 0;
  std::vector<std::string> requests;  // the heads received, in order
  bool busy = false;

  Server() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "no bind");
    check(::listen(listener, 16) == 0, "no listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    std::thread([this] { run(); }).detach();
  }

  // Reads until the head is in and then the body its Content-Length announces, or for at most 2 seconds.
  static std::string read_request(int fd) {
    std::string in;
    char buf[16 * 1024];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t want = std::string::npos;
    while (std::chrono::steady_clock::now() < until) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        want = end + 4;
        auto cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) want += std::strtoull(in.c_str() + cl + 16, nullptr, 10);
      }
      if (in.size() >= want) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in.substr(0, in.find("\r\n\r\n"));
  }

  void run() {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string answer;
      bool have = false;
      {
        std::lock_guard lock(m);
        busy = true;
      }
      std::string head = read_request(fd);
      {
        std::lock_guard lock(m);
        requests.push_back(head);
        if (next < answers.size()) {
          answer = answers[next++];
          have = true;
        }
      }
      if (have) {
        std::size_t sent = 0;
        while (sent < answer.size()) {
          ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::shutdown(fd, SHUT_WR);
      // Until the client lets go, so that it reads the whole answer.
      char sink[4096];
      for (int i = 0; i < 50; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) break;
      }
      ::close(fd);
      {
        std::lock_guard lock(m);
        busy = false;
      }
      cv.notify_all();
    }
  }

  void start(std::vector<std::string> a) {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return !busy; });
    answers = std::move(a);
    next = 0;
    requests.clear();
  }
  std::vector<std::string> finish() {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [this] { return !busy; });
    return requests;
  }
};

Server& server() {
  static Server* s = new Server();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Server& s = server();
  const std::uint8_t flags = data[0];
  std::vector<std::string> answers;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::string_view sep = "\n--next--\n";
  for (;;) {
    auto at = rest.find(sep);
    answers.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos || answers.size() >= 8) break;
    rest.remove_prefix(at + sep.size());
  }
  s.start(answers);

  pf::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(s.port) + "/auth/v1/token?grant_type=password";
  request.max_redirects = std::min(flags & 7, 5);
  if (flags & 8) {
    request.method = "POST";
    request.body = R"({"email":"ana@example.com","password":"pw-Secreto-7"})";
    request.headers = {{"apikey", "sb_publishable_Fuzz"},
                       {"content-type", "application/json"},
                       {"authorization", std::string(kSecret)}};
  } else {
    request.headers = {{"apikey", "sb_publishable_Fuzz"}, {"authorization", std::string(kSecret)}};
  }
  if (flags & 16) request.max_body = 64;
  if (flags & 32) request.stall_timeout = std::chrono::milliseconds(1500);
  request.connect_timeout = std::chrono::seconds(2);
  request.total_timeout = std::chrono::seconds(8);

  int heads = 0;
  bool body_before_head = false;
  std::string body;
  pf::HttpStreamHandlers handlers;
  handlers.on_head = [&](const pf::HttpHead&) {
    ++heads;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (heads == 0) body_before_head = true;
    body.append(piece);
    return body.size() <= request.max_body;
  };
  auto result = pf::system_http_client().stream(request, handlers);
  const std::vector<std::string> seen = s.finish();

  if (std::getenv("FUZZ_SHOW"))
    std::fprintf(stderr, "requests %zu, %s %d, body %zu bytes\n", seen.size(), result ? "status" : "failure",
                 result ? result->status : static_cast<int>(result.error().kind), body.size());
  check(heads <= 1, "a head handed over twice");
  check(!body_before_head, "a body before its head");
  check(seen.size() <= static_cast<std::size_t>(request.max_redirects) + 1,
        "more requests than the redirects allow");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    std::string lower = seen[i];
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    check(lower.find("\r\nauthorization:") == std::string::npos, "authorization sent on a redirect");
  }
  if (result) {
    check(heads == 1, "an answer whose head was not handed over");
    const pf::HttpHead& head = *result;
    if (head.content_length) {
      bool found = false;
      for (const auto& [name, value] : head.headers)
        if (name == "content-length" && !value.empty() && value.size() < 20 &&
            value.find_first_not_of("0123456789") == std::string::npos)
          found = found || std::strtoull(value.c_str(), nullptr, 10) == *head.content_length;
      check(found, "a length that no header gave");
    }
    for (const auto& [name, value] : head.headers) {
      for (char c : name) check(!(c >= 'A' && c <= 'Z'), "a header name not in lower case");
      (void)value;
    }
    (void)head.status_line();
  } else {
    check(!result.error().message.empty(), "a failure without its description");
    if (result.error().kind == pf::HttpError::Kind::TooManyRedirects)
      check(seen.size() == static_cast<std::size_t>(request.max_redirects) + 1, "redirects stopped early");
  }
  return 0;
}
