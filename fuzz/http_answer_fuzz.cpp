// Fuzzes the HTTP client's reading of raw answers: a server on loopback, over TLS or plain, answers each
// connection of the real libcurl client with the next answer of the input, bytes as given (status line,
// head, body, and redirects that the client follows or refuses). Whatever the answers, the client gives a
// head once and before any body, redirected requests never carry the "authorization" header or go to
// plain http, a request with credentials is never redirected to the other origin, and the client stops
// after its redirect limit.
//
// The input: one byte, then answers separated by the line "\n--next--\n"; in an answer "{S}" stands for
// the TLS origin (https://127.0.0.1:PORT) and "{P}" for the plain one. The byte's bits: 0-2 the redirect
// limit (0 to 5, more read as 5), 3 a POST with a body and credentials instead of a GET, 4 a body limit
// of 64 bytes, 5 a stall limit, 6 the first request over TLS.
//
// Nothing leaves loopback: the program's own getaddrinfo resolves only loopback names, and its connect
// refuses every other address.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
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
#include <optional>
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

// A certificate for 127.0.0.1 that the client trusts, made once with the openssl command.
struct Certificate {
  std::string dir, cert, key;
  Certificate() {
    char tmpl[] = "/tmp/qv-http-answer-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "no temporary folder");
    dir = tmpl;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    check(std::system(command.c_str()) == 0, "no certificate (openssl)");
  }
};

// One connection of the server, plain or over TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  ssize_t read(char* buf, std::size_t n) {
    if (!ssl) return ::recv(fd, buf, n, 0);
    int got = SSL_read(ssl, buf, static_cast<int>(n));
    return got > 0 ? got : -1;
  }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                      : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// A loopback server with a plain and a TLS listener that answers each connection, on either, with the
// next answer of the current input.
struct Server {
  Certificate certificate;
  SSL_CTX* tls = nullptr;
  int plain_listener = -1, tls_listener = -1;
  std::uint16_t plain_port = 0, tls_port = 0;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> answers;
  std::size_t next = 0;
  std::vector<std::string> requests;  // "plain " or "tls " and the head received, in order
  int busy = 0;

  static int listen_on(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "no bind");
    check(::listen(fd, 16) == 0, "no listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
  }

  Server() {
    tls = SSL_CTX_new(TLS_server_method());
    check(tls && SSL_CTX_use_certificate_file(tls, certificate.cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(tls, certificate.key.c_str(), SSL_FILETYPE_PEM) == 1,
          "no TLS context");
    plain_listener = listen_on(plain_port);
    tls_listener = listen_on(tls_port);
    std::thread([this] { run(plain_listener, false); }).detach();
    std::thread([this] { run(tls_listener, true); }).detach();
  }

  // Reads until the head is in and then the body its Content-Length announces, or for at most 2 seconds.
  static std::string read_request(Conn& c) {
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
      if (!c.ssl || SSL_pending(c.ssl) == 0) {
        pollfd p{c.fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
      }
      ssize_t n = c.read(buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in.substr(0, in.find("\r\n\r\n"));
  }

  std::string substitute(std::string_view in) const {
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
      if (in.substr(i, 3) == "{S}") {
        out += "https://127.0.0.1:" + std::to_string(tls_port);
        i += 3;
      } else if (in.substr(i, 3) == "{P}") {
        out += "http://127.0.0.1:" + std::to_string(plain_port);
        i += 3;
      } else {
        out += in[i++];
      }
    }
    return out;
  }

  void serve(Conn& c, bool over_tls) {
    std::string head = read_request(c);
    std::optional<std::string> answer;
    {
      std::lock_guard lock(m);
      requests.push_back((over_tls ? "tls " : "plain ") + head);
      if (next < answers.size()) answer = substitute(answers[next++]);
    }
    if (answer) c.write(*answer);
    if (c.ssl) SSL_shutdown(c.ssl);
    ::shutdown(c.fd, SHUT_WR);
    // Until the client lets go, so that it reads the whole answer.
    char sink[4096];
    for (int i = 0; i < 50; ++i) {
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::recv(c.fd, sink, sizeof sink, 0) <= 0) break;
    }
  }

  void run(int listener, bool over_tls) {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(m);
        ++busy;
      }
      timeval tv{.tv_sec = 2, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Conn c{fd};
      if (over_tls) {
        c.ssl = SSL_new(tls);
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) == 1) serve(c, true);
        SSL_free(c.ssl);
      } else {
        serve(c, false);
      }
      ::close(fd);
      {
        std::lock_guard lock(m);
        --busy;
      }
      cv.notify_all();
    }
  }

  void start(std::vector<std::string> a) {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return busy == 0; });
    answers = std::move(a);
    next = 0;
    requests.clear();
  }
  std::vector<std::string> finish() {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [this] { return busy == 0; });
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
  const bool over_tls = (flags & 64) != 0;
  request.url = (over_tls ? "https://127.0.0.1:" + std::to_string(s.tls_port)
                          : "http://127.0.0.1:" + std::to_string(s.plain_port)) +
                "/auth/v1/token?grant_type=password";
  request.ca_file = s.certificate.cert;
  request.max_redirects = std::min(flags & 7, 5);
  const bool credentials = (flags & 8) != 0;
  if (credentials) {
    request.method = "POST";
    request.body = R"({"email":"ana@example.com","password":"pw-Secreto-7"})";
    request.headers = {{"apikey", "sb_publishable_Fuzz"},
                       {"content-type", "application/json"},
                       {"authorization", std::string(kSecret)}};
  } else {
    request.headers = {{"apikey", "sb_publishable_Fuzz"}};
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
    std::fprintf(stderr, "requests %zu, %s %d, body %zu bytes%s\n", seen.size(),
                 result ? "status" : "failure",
                 result ? result->status : static_cast<int>(result.error().kind), body.size(),
                 result ? "" : (" (" + result.error().message + ")").c_str());

  check(heads <= 1, "a head handed over twice");
  check(!body_before_head, "a body before its head");
  check(seen.size() <= static_cast<std::size_t>(request.max_redirects) + 1,
        "more requests than the redirects allow");
  const std::string first = over_tls ? "tls " : "plain ";
  for (std::size_t i = 1; i < seen.size(); ++i) {
    std::string lower = seen[i];
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    check(lower.find("\r\nauthorization:") == std::string::npos, "authorization sent on a redirect");
    check(lower.starts_with("tls "), "a redirect followed to plain http");
    if (credentials) check(lower.starts_with(first), "credentials redirected to another origin");
  }
  if (result) {
    check(heads == 1, "an answer whose head was not handed over");
    const pf::HttpHead& head = *result;
    check(head.status >= 100 && head.status <= 999, "an answer without an HTTP status");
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
