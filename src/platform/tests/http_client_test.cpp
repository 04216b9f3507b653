// The libcurl client against the stand-in server over TLS: heads and bodies, redirects without the
// "authorization" header, time limits, broken and streamed answers, certificates.
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "support/standin.hpp"

namespace quorvina::platform {
namespace {

using nlohmann::json;
using testing::StandIn;
using Kind = HttpError::Kind;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new StandIn("standin.py"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->clear(); }

  HttpRequest request(const std::string& method, const std::string& path) {
    HttpRequest r;
    r.method = method;
    r.url = server_->url() + path;
    r.ca_file = server_->ca_file();
    r.total_timeout = std::chrono::seconds(20);
    return r;
  }
  HttpClient& client() { return system_http_client(); }

  static StandIn* server_;
};
StandIn* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, BufferedAnswerWithHeadAndExactRequest) {
  server_->route("POST", "/echo", {{"status", 201}, {"headers", {{"X-Thing", "yes"}}}, {"body", "made"}});
  auto r = request("POST", "/echo?a=1");
  r.headers = {{"apikey", "k"}, {"content-type", "application/json"}, {"x-empty", ""}};
  r.body = std::string(5000, 'b');  // big enough that libcurl would ask for "100 Continue"
  auto answer = client().send(r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->head.status, 201);
  EXPECT_EQ(answer->head.reason, "Created");
  EXPECT_EQ(answer->head.header("X-THING"), "yes");
  EXPECT_EQ(answer->head.content_length, 4u);
  EXPECT_EQ(answer->body, "made");

  auto got = server_->requests("/echo");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/echo?a=1");
  EXPECT_EQ(got[0].body, std::string(5000, 'b'));
  EXPECT_EQ(got[0].header("apikey"), "k");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("x-empty"), "");
  EXPECT_FALSE(got[0].header("expect"));
}

TEST_F(HttpClientTest, NoContentTypeOfLibcurlsOwnAndTheMethodsAsGiven) {
  for (std::string method : {"POST", "PATCH", "DELETE", "PUT", "GET"}) {
    server_->clear();
    server_->route("", "/m", {{"status", 200}, {"body", "ok"}});
    auto r = request(method, "/m");
    if (method != "GET" && method != "DELETE") r.body = "x=1";
    auto answer = client().send(r);
    ASSERT_TRUE(answer) << method << ": " << answer.error().message;
    auto got = server_->requests("/m");
    ASSERT_EQ(got.size(), 1u) << method;
    EXPECT_EQ(got[0].method, method);
    EXPECT_FALSE(got[0].header("content-type")) << method;
    EXPECT_EQ(got[0].body, r.body.value_or("")) << method;
  }
}

TEST_F(HttpClientTest, ErrorStatusIsAnAnswerWithItsPhrase) {
  server_->route("GET", "/missing", {{"status", 404}, {"body", "<html>nope</html>"}});
  auto answer = client().send(request("GET", "/missing"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->head.status_line(), "404 Not Found");
  EXPECT_EQ(answer->body, "<html>nope</html>");
}

TEST_F(HttpClientTest, RedirectsDropAuthorizationButKeepTheOtherHeaders) {
  server_->route("GET", "/a", {{"status", 302}, {"headers", {{"Location", "/b"}}}, {"body", "moved"}});
  server_->route("GET", "/b", {{"status", 200}, {"body", "here"}});
  auto r = request("GET", "/a");
  r.headers = {{"apikey", "k"}, {"Authorization", "Bearer secret"}};
  auto answer = client().send(r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "here");
  EXPECT_EQ(answer->head.url, server_->url() + "/b");
  auto a = server_->requests("/a");
  auto b = server_->requests("/b");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].header("authorization"), "Bearer secret");
  EXPECT_FALSE(b[0].header("authorization"));
  EXPECT_EQ(b[0].header("apikey"), "k");
}

TEST_F(HttpClientTest, RedirectMethodRules) {
  struct Case {
    int status;
    std::string method;  // on the second request
    bool body;
  };
  for (const Case& c : {Case{301, "GET", false}, Case{302, "GET", false}, Case{303, "GET", false},
                        Case{307, "POST", true}, Case{308, "POST", true}}) {
    server_->clear();
    server_->route("POST", "/from", {{"status", c.status}, {"headers", {{"Location", "/to"}}}});
    server_->route("", "/to", {{"status", 200}, {"body", "{}"}});
    auto r = request("POST", "/from");
    r.headers = {{"content-type", "application/json"}, {"authorization", "Bearer t"}};
    r.body = "{\"a\":1}";
    auto answer = client().send(r);
    ASSERT_TRUE(answer) << c.status << ": " << answer.error().message;
    auto to = server_->requests("/to");
    ASSERT_EQ(to.size(), 1u) << c.status;
    EXPECT_EQ(to[0].method, c.method) << c.status;
    EXPECT_EQ(to[0].body, c.body ? "{\"a\":1}" : "") << c.status;
    EXPECT_EQ(to[0].header("content-type").has_value(), c.body) << c.status;
    EXPECT_FALSE(to[0].header("authorization")) << c.status;
  }
}

TEST_F(HttpClientTest, AtMostFiveRedirects) {
  for (int i = 0; i < 6; ++i)
    server_->route("GET", "/r" + std::to_string(i),
                   {{"status", 302}, {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}});
  server_->route("GET", "/r6", {{"status", 200}, {"body", "end"}});
  auto five = client().send(request("GET", "/r1"));  // r1..r5 redirect, r6 answers
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(five->body, "end");
  auto six = client().send(request("GET", "/r0"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, Kind::TooManyRedirects);
}

TEST_F(HttpClientTest, OverallLimitCutsOffAServerThatKeepsSending) {
  server_->route(
      "GET", "/drip",
      {{"status", 200}, {"body", std::string(200, 'd')}, {"drip", {{"bytes", 1}, {"every", 0.05}}}});
  auto r = request("GET", "/drip");
  r.total_timeout = std::chrono::milliseconds(1000);
  std::size_t received = 0;
  auto head = client().stream(r, {nullptr, [&](std::string_view c) {
                                    received += c.size();
                                    return true;
                                  }});
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, Kind::Timeout);
  EXPECT_TRUE(head.error().head_received);
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, 200u);
}

TEST_F(HttpClientTest, StallLimitEndsASilentServer) {
  server_->route("GET", "/silent", {{"status", 200}, {"body", "late"}, {"delay", 4}});
  auto r = request("GET", "/silent");
  r.stall_timeout = std::chrono::milliseconds(1000);
  auto answer = client().send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Stalled);
}

TEST_F(HttpClientTest, TheHeadComesBeforeASlowBodyAndAStallAfterItHadBegun) {
  server_->route("GET", "/slow", {{"status", 200}, {"body", "abc"}, {"drip", {{"bytes", 1}, {"every", 3}}}});
  auto r = request("GET", "/slow");
  r.stall_timeout = std::chrono::milliseconds(1000);
  std::optional<HttpHead> seen;
  auto answer = client().stream(r, {[&](const HttpHead& h) {
                                      seen = h;
                                      return true;
                                    },
                                    nullptr});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Stalled);
  EXPECT_TRUE(answer.error().head_received);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, 200);
  EXPECT_EQ(seen->content_length, 3u);
}

TEST_F(HttpClientTest, BodyCutShortIsATransferFailure) {
  server_->route("GET", "/cut", {{"status", 200}, {"body", std::string(10000, 'c')}, {"cut", true}});
  auto answer = client().send(request("GET", "/cut"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Transfer);
  EXPECT_TRUE(answer.error().head_received);
}

TEST_F(HttpClientTest, StreamGivesTheHeadFirstThenTheBodyAndCanStop) {
  std::string body(300000, 'x');
  server_->route("GET", "/big", {{"status", 200}, {"body", body}});
  std::optional<HttpHead> seen;
  std::string got;
  auto head = client().stream(request("GET", "/big"), {[&](const HttpHead& h) {
                                                         seen = h;
                                                         return got.empty();
                                                       },
                                                       [&](std::string_view c) {
                                                         EXPECT_TRUE(seen);
                                                         got.append(c);
                                                         return true;
                                                       }});
  ASSERT_TRUE(head);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->content_length, body.size());
  EXPECT_EQ(got, body);

  int pieces = 0;
  auto stopped =
      client().stream(request("GET", "/big"), {nullptr, [&](std::string_view) { return ++pieces < 2; }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Kind::Aborted);
  EXPECT_EQ(pieces, 2);

  auto refused = client().stream(request("GET", "/big"), {[](const HttpHead&) { return false; }, nullptr});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Aborted);
}

TEST_F(HttpClientTest, SendStopsAtTheBodyLimit) {
  server_->route("GET", "/huge",
                 {{"status", 200}, {"parts", json::array({json::array({"0123456789", 100000})})}});
  auto r = request("GET", "/huge");
  r.max_body = 1000;
  auto answer = client().send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::TooLarge);
}

TEST_F(HttpClientTest, CertificatesAreCheckedAndNoProxyIsTaken) {
  server_->route("GET", "/ok", {{"status", 200}, {"body", "ok"}});
  auto untrusted = request("GET", "/ok");
  untrusted.ca_file.reset();  // the system's roots do not know the stand-in's authority
  auto refused = client().send(untrusted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Tls);

  // A proxy named in the environment is not used (it does not exist).
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto answer = client().send(request("GET", "/ok"));
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "ok");
}

TEST_F(HttpClientTest, NoServerIsAConnectFailureAndABadAddressIsInvalid) {
  HttpRequest r;
  r.url = "https://127.0.0.1:9/";  // the discard port: nothing listens there
  auto refused = client().send(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Connect);
  EXPECT_FALSE(refused.error().message.empty());

  r.url = "ftp://127.0.0.1/";
  auto invalid = client().send(r);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, Kind::Invalid);
}

// A plain-HTTP server on loopback that answers each request with the bytes given for its path, exactly as
// given (heads the stand-in cannot write: repeated or empty fields), and closes the connection.
class RawServer {
 public:
  explicit RawServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no listening socket");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(fd)) {
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      auto start = in.find(' ') + 1;
      auto it = answers_.find(in.substr(start, in.find(' ', start) - start));
      std::string out =
          it == answers_.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" : it->second;
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
  }

  std::map<std::string, std::string> answers_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Whatever Location fields a redirect carries, the stream hands over one head, and never the redirect's
// own body: a redirect is either followed, its head and body kept back, or it is the answer.
TEST(HttpClientRedirects, OneHeadAndNoRedirectBodyWhateverTheLocationFields) {
  struct Case {
    const char* what;
    const char* fields;
  };
  for (const Case& c :
       {Case{"an empty Location before the address", "Location:\r\nLocation: /b\r\n"},
        Case{"a blank Location before the address", "Location:   \r\nLocation: /b\r\n"},
        Case{"two addresses", "Location: /b\r\nLocation: /nada\r\n"},
        Case{"the address alone", "Location: /b\r\n"}, Case{"an empty Location alone", "Location:\r\n"}}) {
    RawServer server({{"/a", std::string("HTTP/1.1 301 Moved Permanently\r\n") + c.fields +
                                 "Content-Length: 5\r\n\r\nmoved"},
                      {"/b", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere"}});
    HttpRequest r;
    r.url = server.url("/a");
    r.total_timeout = std::chrono::seconds(20);
    int heads = 0;
    std::string body;
    auto answer = system_http_client().stream(r, {[&](const HttpHead&) { return ++heads > 0; },
                                                  [&](std::string_view piece) {
                                                    body.append(piece);
                                                    return true;
                                                  }});
    EXPECT_LE(heads, 1) << c.what;
    if (answer && answer->status == 200) {
      EXPECT_EQ(body, "here") << c.what;
    } else if (answer) {
      EXPECT_EQ(answer->status, 301) << c.what;
      EXPECT_EQ(body, "moved") << c.what;
    } else {
      EXPECT_EQ(body, "") << c.what;
    }
  }
}

// An answer whose first field is a continuation line is not readable, and stays so after a redirect: the
// answer before leaves nothing on which the continuation could be read.
TEST(HttpClientRedirects, AFoldedFirstFieldAfterARedirectIsATransferFailure) {
  RawServer server({{"/a", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /b\r\n\r\n"},
                    {"/b", "HTTP/1.1 302 Found\r\n 302p://x\r\n\r\n"},
                    {"/c", "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"}});
  for (const char* start : {"/b", "/a", "/c"}) {
    HttpRequest r;
    r.url = server.url(start);
    r.total_timeout = std::chrono::seconds(20);
    auto answer = system_http_client().send(r);
    ASSERT_FALSE(answer) << start << ": " << answer->head.status;
    EXPECT_EQ(answer.error().kind, Kind::Transfer) << start << ": " << answer.error().message;
  }
}

TEST(StandardReason, KnownAndUnknownCodes) {
  EXPECT_EQ(standard_reason(404), "Not Found");
  EXPECT_EQ(standard_reason(503), "Service Unavailable");
  EXPECT_EQ(standard_reason(299), "");
}

}  // namespace
}  // namespace quorvina::platform
