// The libcurl client against the stand-in server over TLS: heads and bodies, redirects without the
// "authorization" header, only to https: and never elsewhere with a credential, time limits, broken and
// streamed answers, status lines that are not HTTP, certificates, the registered reason phrases.
#include "platform/http_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "support/standin.hpp"

namespace quorvina::platform {
namespace {

using nlohmann::json;
using testing::StandIn;
using Kind = HttpError::Kind;

class HttpClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test of a suite, so the cost of starting the server is not paid per
  // test. Tests therefore share its state, and SetUp() has to wipe it.
  static void SetUpTestSuite() { server_ = new StandIn("standin.py"); }
  static void TearDownTestSuite() {
    delete server_;
    // Cleared so that no later use finds a deleted server; the next suite's set-up assigns a fresh
    // one.
    server_ = nullptr;
  }
  // Routes and recorded requests of the test before must not remain: many tests expect exactly one
  // request on a path, and several reuse path names.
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
// A static data member that is not inline needs this one definition outside the class.
StandIn* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, BufferedAnswerWithHeadAndExactRequest) {
  // The route is named by the path alone. The request below adds a query and still meets it, and
  // the log is asked for the bare path too, while the recorded target keeps the query.
  server_->route("POST", "/echo", {{"status", 201}, {"headers", {{"X-Thing", "yes"}}}, {"body", "made"}});
  auto r = request("POST", "/echo?a=1");
  // The empty value matters: libcurl takes a header line with nothing after the colon as an order
  // to leave that header out, so sending an empty one needs its special form. The check on
  // "x-empty" further down holds the client to that.
  r.headers = {{"apikey", "k"}, {"content-type", "application/json"}, {"x-empty", ""}};
  r.body = std::string(5000, 'b');  // big enough that libcurl would ask for "100 Continue"
  auto answer = client().send(r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->head.status, 201);
  EXPECT_EQ(answer->head.reason, "Created");
  // Sent as "X-Thing" and asked for as "X-THING": the lookup ignores case.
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
    // Cleared on each pass as well, since all five methods use the same path and each pass expects
    // a single recorded request.
    server_->clear();
    // An empty method lets the route answer whichever method comes, so the check on the recorded
    // method decides and not the routing.
    server_->route("", "/m", {{"status", 200}, {"body", "ok"}});
    auto r = request(method, "/m");
    if (method != "GET" && method != "DELETE") r.body = "x=1";
    auto answer = client().send(r);
    ASSERT_TRUE(answer) << method << ": " << answer.error().message;
    auto got = server_->requests("/m");
    ASSERT_EQ(got.size(), 1u) << method;
    EXPECT_EQ(got[0].method, method);
    // libcurl adds a form content type to a POST with a body when the caller names none. The
    // client must suppress it, so that the server sees only headers the caller gave.
    EXPECT_FALSE(got[0].header("content-type")) << method;
    EXPECT_EQ(got[0].body, r.body.value_or("")) << method;
  }
}

TEST_F(HttpClientTest, ErrorStatusIsAnAnswerWithItsPhrase) {
  server_->route("GET", "/missing", {{"status", 404}, {"body", "<html>nope</html>"}});
  auto answer = client().send(request("GET", "/missing"));
  // An HTTP error status still counts as success of send(): errors are for exchanges that gave no
  // usable answer. Callers have to look at the status themselves.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->head.status_line(), "404 Not Found");
  EXPECT_EQ(answer->body, "<html>nope</html>");
}

TEST_F(HttpClientTest, RedirectsDropAuthorizationButKeepTheOtherHeaders) {
  server_->route("GET", "/a", {{"status", 302}, {"headers", {{"Location", "/b"}}}, {"body", "moved"}});
  server_->route("GET", "/b", {{"status", 200}, {"body", "here"}});
  auto r = request("GET", "/a");
  // The capital A is deliberate input: the header must be recognised whatever its case when it is
  // dropped.
  r.headers = {{"apikey", "k"}, {"Authorization", "Bearer secret"}};
  auto answer = client().send(r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "here");
  // The head belongs to the last answer, and its url is the address after the redirect, with the
  // relative Location resolved against the first one.
  EXPECT_EQ(answer->head.url, server_->url() + "/b");
  auto a = server_->requests("/a");
  auto b = server_->requests("/b");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].header("authorization"), "Bearer secret");
  // Dropped even though the redirect stays on the same host and port, where libcurl by itself
  // would pass on a header set by the caller.
  EXPECT_FALSE(b[0].header("authorization"));
  EXPECT_EQ(b[0].header("apikey"), "k");
}

// After a POST, 301, 302 and 303 lead to a GET without a body, while 307 and 308 repeat the method
// and the body unchanged. The authorization header is gone in all five cases.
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
    // The content type describes the body, so it must go when the body goes and stay when the body
    // is sent again.
    EXPECT_EQ(to[0].header("content-type").has_value(), c.body) << c.status;
    EXPECT_FALSE(to[0].header("authorization")) << c.status;
  }
}

// Where a redirect may lead: only to https:, and a request with a credential only within its origin. The
// second listener shares the stand-in's certificate, so a refusal is the client's and not the handshake's.
struct RedirectCase {
  const char* name;
  std::string method;
  int status;
  const char* to;      // "plain": http:// on another port; "other": https:// on another port; "same": here
  const char* secret;  // "": none; "header": an authorization header; "body": carries_secret
  bool followed;
};

// Joins the fixture's server and helpers with a parameter, so each RedirectCase runs as a test of
// its own with a cleared server.
class RedirectTest : public HttpClientTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, FollowedOnlyWhereNothingLeaksAndTheSecondServerHearsNothingElse) {
  const RedirectCase& c = GetParam();
  const std::string to = c.to;
  // The argument of listen() chooses TLS: true for "other", false for "plain". The extra listener
  // answers from the same routes and writes to the same log, which is why requests("/steal") on
  // server_ shows what arrived at either port.
  const int port = to == "same" ? server_->port() : server_->listen(to == "other");
  // The "other" target differs from the first origin in host name and port, the "plain" one in
  // scheme and port, and "same" in the path only.
  const std::string target = std::string(to == "plain" ? "http" : "https") + "://" +
                             (to == "other" ? "localhost" : "127.0.0.1") + ":" + std::to_string(port) +
                             "/steal";
  server_->route(c.method, "/from", {{"status", c.status}, {"headers", {{"Location", target}}}});
  server_->route("", "/steal", {{"status", 200}, {"body", "{\"stolen\":true}"}});
  auto r = request(c.method, "/from");
  r.headers = {{"content-type", "application/json"}};
  if (std::string(c.secret) == "header") r.headers.emplace_back("authorization", "Bearer access-secret");
  // A client can see an authorization header but cannot tell that a body holds a password, so the
  // caller has to say so with this flag. Post307ToPlainHttp sends the password body with the flag
  // unset: it must be refused for its scheme alone.
  r.carries_secret = std::string(c.secret) == "body";
  if (c.method == "POST") r.body = "{\"password\":\"pw-secret\"}";
  auto answer = client().send(r);
  auto stolen = server_->requests("/steal");
  if (c.followed) {
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "{\"stolen\":true}");
    ASSERT_EQ(stolen.size(), 1u);
    // Holds for the case within one origin too: the redirect is followed, but the header is not
    // repeated.
    EXPECT_FALSE(stolen[0].header("authorization"));
    return;
  }
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Redirect);
  // The error alone is not enough. The log must be empty, which shows that the refusal came before
  // any request reached the target.
  EXPECT_TRUE(stolen.empty());
  // Error texts may end up on a screen or in a log, so they must quote neither the body nor the
  // header.
  for (const char* secret : {"pw-secret", "access-secret"})
    EXPECT_EQ(answer.error().message.find(secret), std::string::npos) << answer.error().message;
}

// Four cases refuse plain HTTP with or without a credential, three refuse another origin because
// of a credential, and three are followed. The names become part of the test names, so they must
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Targets, RedirectTest,
    ::testing::Values(
        RedirectCase{"Post307ToPlainHttp", "POST", 307, "plain", "", false},
        RedirectCase{"Post308ToPlainHttp", "POST", 308, "plain", "body", false},
        RedirectCase{"GetFromHttpsToHttp", "GET", 302, "plain", "", false},
        RedirectCase{"Get301ToHttpWithToken", "GET", 301, "plain", "header", false},
        RedirectCase{"Post307WithPasswordToAnotherHttpsOrigin", "POST", 307, "other", "body", false},
        RedirectCase{"Post308WithPasswordToAnotherHttpsOrigin", "POST", 308, "other", "body", false},
        RedirectCase{"GetWithTokenToAnotherHttpsOrigin", "GET", 302, "other", "header", false},
        RedirectCase{"GetWithoutSecretToAnotherHttpsOrigin", "GET", 302, "other", "", true},
        RedirectCase{"Post307WithPasswordWithinItsOrigin", "POST", 307, "same", "body", true},
        RedirectCase{"GetWithTokenWithinItsOrigin", "GET", 302, "same", "header", true}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, AtMostFiveRedirects) {
  // Builds a chain in which /r0 leads to /r1 and so on up to /r5, which leads to /r6. Starting at
  // /r1 takes five redirects and at /r0 six, so the two requests sit on either side of the limit.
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
  // 200 bytes, one every 0.05 seconds, would take about 10 seconds. With a limit of 1 second only
  // some 20 arrive, hence the check for more than 0 and fewer than 200. The gaps are short, so
  // this is a matter of total time and not of a stall.
  server_->route(
      "GET", "/drip",
      {{"status", 200}, {"body", std::string(200, 'd')}, {"drip", {{"bytes", 1}, {"every", 0.05}}}});
  auto r = request("GET", "/drip");
  r.total_timeout = std::chrono::milliseconds(1000);
  std::size_t received = 0;
  // The handlers are given in the order head, data. Either may be null, and head_received in the
  // error is still set without a head handler.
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
  // The server stays silent for 4 seconds against a stall limit of 1, while the overall limit
  // stays at 20. The error must therefore be Stalled and not Timeout.
  r.stall_timeout = std::chrono::milliseconds(1000);
  auto answer = client().send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Stalled);
}

TEST_F(HttpClientTest, TheHeadComesBeforeASlowBodyAndAStallAfterItHadBegun) {
  // One byte every 3 seconds against a stall limit of 1 second: the transfer ends between bytes,
  // after the head has been handed over.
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
  // The announced length, known from the head although the three bytes never all arrived.
  EXPECT_EQ(seen->content_length, 3u);
}

TEST_F(HttpClientTest, BodyCutShortIsATransferFailure) {
  server_->route("GET", "/cut", {{"status", 200}, {"body", std::string(10000, 'c')}, {"cut", true}});
  auto answer = client().send(request("GET", "/cut"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Transfer);
  // Tells a caller that the server had already begun to answer, unlike a failure before any head.
  EXPECT_TRUE(answer.error().head_received);
}

TEST_F(HttpClientTest, StreamGivesTheHeadFirstThenTheBodyAndCanStop) {
  // Large enough to arrive in several pieces, which the stopping test below relies on.
  std::string body(300000, 'x');
  server_->route("GET", "/big", {{"status", 200}, {"body", body}});
  std::optional<HttpHead> seen;
  std::string got;
  auto head = client().stream(request("GET", "/big"), {[&](const HttpHead& h) {
                                                         seen = h;
                                                         // Still empty when the head comes first. Had any
                                                         // body data come earlier, this would return false
                                                         // and abort the transfer, so the order is checked
                                                         // from both handlers.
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

  // The handler accepts the first piece and refuses the second. A count of exactly 2 afterwards
  // shows that it is not called again once it has returned false.
  int pieces = 0;
  auto stopped =
      client().stream(request("GET", "/big"), {nullptr, [&](std::string_view) { return ++pieces < 2; }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Kind::Aborted);
  EXPECT_EQ(pieces, 2);

  // Refusing at the head ends the transfer in the same way as refusing a piece of the body.
  auto refused = client().stream(request("GET", "/big"), {[](const HttpHead&) { return false; }, nullptr});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Aborted);
}

TEST_F(HttpClientTest, SendStopsAtTheBodyLimit) {
  server_->route("GET", "/huge",
                 {{"status", 200}, {"parts", json::array({json::array({"0123456789", 100000})})}});
  auto r = request("GET", "/huge");
  // send() collects the whole body in memory, so max_body bounds it. Going over the limit gives an
  // error and not a shortened body that could pass for a complete one.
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
  // Checked only after the variables are removed: a failing ASSERT leaves the test at once, and
  // they would otherwise stay set for the tests that follow in this process.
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

  // The same request with only its address changed: a scheme the client does not speak is reported
  // as Invalid, apart from failures to connect.
  r.url = "ftp://127.0.0.1/";
  auto invalid = client().send(r);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, Kind::Invalid);
}

// A status line that gives no status from 100 to 999 is no answer: libcurl reads "HTTP/21.1 302" as 1 and
// "HTTP/2 3000000000" as a negative number.
TEST_F(HttpClientTest, StatusLinesWithoutAnHttpStatusAreTransferFailures) {
  // The first two lines are misread by libcurl, as described above; the last two lie just outside
  // the range, 99 below it and 1000 above it.
  for (const char* line :
       {"HTTP/21.1 302 Found", "HTTP/2 3000000000 b", "HTTP/1.1 099 Low", "HTTP/1.1 1000 High"}) {
    SCOPED_TRACE(line);
    server_->route("GET", "/odd", {{"status_line", line}, {"body", "{\"a\":1}"}}, 1);
    bool head_seen = false;
    HttpStreamHandlers handlers;
    // The assignment yields true, so the handler notes the call and also lets the transfer go on.
    // A failure can then not come from the handler itself.
    handlers.on_head = [&](const HttpHead&) { return head_seen = true; };
    handlers.on_data = [](std::string_view) { return true; };
    auto answer = client().stream(request("GET", "/odd"), handlers);
    ASSERT_FALSE(answer) << answer->status;
    EXPECT_EQ(answer.error().kind, Kind::Transfer) << answer.error().message;
    // A refused status line does not count as a head, so neither the flag nor the handler may
    // report one.
    EXPECT_FALSE(answer.error().head_received);
    EXPECT_FALSE(head_seen);
  }
  // The counterpart: 299 is in range but not registered, so it is accepted and keeps the phrase
  // the server sent.
  server_->route("GET", "/odd", {{"status_line", "HTTP/1.1 299 Own words"}, {"body", "ok"}}, 1);
  auto fine = client().send(request("GET", "/odd"));
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(fine->head.status_line(), "299 Own words");
}

TEST(StandardReason, EveryRegisteredCodeHasItsPhrase) {
  const std::pair<int, const char*> registered[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Phrases are compared letter for letter, so a change of wording or punctuation in
  // standard_reason() has to be made in this table too.
  for (const auto& [code, phrase] : registered) EXPECT_EQ(standard_reason(code), phrase) << code;
  // Gaps between registered codes, and numbers outside the range of HTTP statuses, give an empty
  // phrase. 299 is among them: its words in the test above came from the server and not from here.
  for (int code : {0, 1, 99, 104, 199, 209, 299, 306, 309, 419, 420, 427, 430, 450, 499, 509, 512, 599, 1000})
    EXPECT_EQ(standard_reason(code), "") << code;
}

}  // namespace
}  // namespace quorvina::platform
