// The headless bridge: the token and Host checks, the served files and their headers, declined names, and
// hostile clients: fields of any length, bodies announced without the token, idle and slow connections,
// more connections than descriptors, an event client that never reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <future>
#include <list>
#include <memory>
#include <thread>

#include "nest_instances.hpp"
#include "support/host.hpp"

using quorvina::testing::Client;
using quorvina::testing::Host;
using quorvina::testing::request_bytes;
namespace fs = std::filesystem;
namespace qt = quorvina::testing;
using namespace std::chrono_literals;

namespace {

// Built on first use and kept until the test program ends, so the tests that call this send their
// requests to one host process and must leave it able to answer. Tests that need their own
// environment, arguments or empty storage build a separate Host instead.
Host& shared_host() {
  static Host host;
  return host;
}

// The bytes of one call of the page's, with the token and the Host it names.
std::string page_call(const Host& host) {
  return request_bytes("POST", "/ipc/installer_language",
                       {{"Host", "127.0.0.1:" + std::to_string(host.port())},
                        {"x-quorvina-token", host.token()},
                        {"Content-Type", "application/json"}},
                       "{}");
}

}  // namespace

TEST(Bridge, RefusesCallsWithoutTheTokenOrFromAnotherHost) {
  Host& host = shared_host();
  const std::string target = "/ipc/installer_language";
  struct Case {
    const char* what;
    quorvina::testing::HeaderList headers;
  };
  const std::string host_header = "127.0.0.1:" + std::to_string(host.port());
  // Each case breaks one thing and keeps the rest right. The wrong token has the full length, so
  // only its content differs, and the short one lacks just its first character. The last two carry
  // the right token and are still refused, because the Host field must hold the numeric address
  // with the port.
  const Case cases[] = {
      {"no token", {{"Host", host_header}}},
      {"wrong token", {{"Host", host_header}, {"x-quorvina-token", std::string(host.token().size(), 'f')}}},
      {"short token", {{"Host", host_header}, {"x-quorvina-token", host.token().substr(1)}}},
      {"foreign host", {{"Host", "evil.example:80"}, {"x-quorvina-token", host.token()}}},
      {"localhost name",
       {{"Host", "localhost:" + std::to_string(host.port())}, {"x-quorvina-token", host.token()}}},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.emplace_back("Content-Type", "application/json");
    auto res = host.request("POST", target, "{}", headers, /*bare=*/true);
    EXPECT_EQ(res.status, 403) << c.what;
  }
  // The same command with the usual headers succeeds, which ties the 403s above to the headers and
  // not to the command.
  auto ok = host.invoke("installer_language");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// A client may name the bridge in an absolute target, as it would to a proxy; the bridge forwards nothing, so
// a target of any other origin is refused, even with the token.
TEST(Bridge, AnswersAbsoluteTargetsOfItsOwnOriginOnly) {
  Host& host = shared_host();
  const std::string own = "127.0.0.1:" + std::to_string(host.port());
  struct Case {
    const char* method;
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"GET", "http://" + own + "/index.html", 200},
      {"GET", "HTTP://" + own + "/bridge.js?v=1", 200},
      {"GET", "http://" + own, 200},
      {"POST", "http://" + own + "/ipc/installer_language", 200},
      {"GET", "http://example.com/index.html", 403},
      {"GET", "http://" + own + ".example.com/index.html", 403},
      {"POST", "http://localhost:" + std::to_string(host.port()) + "/ipc/installer_language", 403},
      {"GET", "https://" + own + "/index.html", 403},
      {"CONNECT", "example.com:443", 403},
  };
  for (const auto& c : cases) {
    const std::string body = c.method == std::string("POST") ? "{}" : "";
    auto res = host.request(
        c.method, c.target, body,
        {{"Host", own}, {"x-quorvina-token", host.token()}, {"Content-Type", "application/json"}},
        /*bare=*/true);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << ": " << res.body;
  }
}

TEST(Bridge, EventsNeedTheTokenToo) {
  Host& host = shared_host();
  // The event stream takes its token from the query string, not from the x-quorvina-token header,
  // so it needs a check of its own.
  auto res = host.request("GET", "/events?token=nope", "", {}, false);
  EXPECT_EQ(res.status, 403);
}

TEST(Bridge, ServesThePageWithItsSecurityHeaders) {
  Host& host = shared_host();
  for (const char* path : {"/", "/index.html", "/icono.png", "/bridge.js"}) {
    auto res = host.get(path);
    ASSERT_EQ(res.status, 200) << path;
    EXPECT_FALSE(res.body.empty()) << path;
    EXPECT_EQ(res.headers["cross-origin-opener-policy"], "same-origin") << path;
    EXPECT_EQ(res.headers["cross-origin-embedder-policy"], "credentialless") << path;
    // The policy is compared as one exact string. Adding a source, or merely reordering
    // directives, in the host needs the same edit here.
    EXPECT_EQ(
        res.headers["content-security-policy"],
        "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob: https://www.harnomelle.com; media-src https://www.harnomelle.com; "
        "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost blob: data:; "
        "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'")
        << path;
  }
  EXPECT_THAT(host.get("/index.html").body, ::testing::HasSubstr("/bridge.js"));
  // A PNG file starts with a non-ASCII byte followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(host.get("/icono.png").body.substr(1, 3), "PNG");
  EXPECT_EQ(host.get("/icono.png").content_type, "image/png");
  EXPECT_EQ(host.get("/missing.js").status, 404);
  EXPECT_EQ(host.get("/index.html").content_type, "text/html; charset=utf-8");
  EXPECT_EQ(host.get("/bridge.js").content_type, "text/javascript; charset=utf-8");
}

TEST(Bridge, SendsBrotliOnlyWhereAcceptEncodingAcceptsIt) {
  Host& host = shared_host();
  // This body is the reference for both outcomes: refused encodings must return it byte for byte,
  // accepted ones must return something else.
  const std::string plain = host.get("/index.html").body;
  struct Case {
    const char* accept;
    bool brotli;
  };
  // Matching ignores case and takes whole names, so "BR" counts but "brotli" and "abr" do not. An
  // explicit br entry outranks the wildcard: "*, br;q=0" gets plain text. A weight of zero means
  // refusal however it is written, and q=2, outside the range 0 to 1, does not count as
  // acceptance.
  const Case cases[] = {
      {"gzip, br", true},
      {"BR", true},
      {"br;q=0.5", true},
      {"*", true},
      {"gzip;q=1, *;q=0.1", true},
      {"br;q=0", false},
      {"br; q=0.000", false},
      {"*, br;q=0", false},
      {"gzip;q=1, *;q=0", false},
      {"gzip", false},
      {"brotli, abr", false},
      {"br;q=2", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto res = host.request("GET", "/index.html", "", {{"Accept-Encoding", c.accept}});
    ASSERT_EQ(res.status, 200) << c.accept;
    if (c.brotli) {
      EXPECT_EQ(res.headers["content-encoding"], "br") << c.accept;
      EXPECT_NE(res.body, plain) << c.accept;
    } else {
      EXPECT_FALSE(res.headers.contains("content-encoding")) << c.accept;
      EXPECT_EQ(res.body, plain) << c.accept;
    }
  }
}

// An answer to HEAD carries no body, so the next answer on a kept-alive connection starts right after its
// head, whatever HEAD was answered.
TEST(Bridge, AnswersHeadWithTheHeadAlone) {
  Host& host = shared_host();
  struct Case {
    const char* target;
    const char* status_line;
  };
  for (const Case& c : {Case{"/index.html", "HTTP/1.1 200 OK\r\n"}, Case{"/", "HTTP/1.1 200 OK\r\n"},
                        Case{"/nada.js", "HTTP/1.1 404 Not Found\r\n"},
                        Case{"/ipc/installer_language", "HTTP/1.1 403 Forbidden\r\n"}}) {
    Client client(host.port());
    ASSERT_TRUE(client.send(std::string("HEAD ") + c.target +
                            " HTTP/1.1\r\nHost: x\r\n\r\nGET /bridge.js HTTP/1.1\r\nHost: x\r\n"
                            "Connection: close\r\n\r\n"));
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(client.fd(), buf, sizeof buf, 0)) > 0;)
      all.append(buf, static_cast<std::size_t>(n));
    ASSERT_TRUE(all.starts_with(c.status_line)) << c.target << ": " << all.substr(0, 200);
    auto end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.target;
    EXPECT_TRUE(all.substr(end + 4).starts_with("HTTP/1.1 200 OK\r\n"))
        << c.target << ": " << all.substr(0, 300);
    EXPECT_THAT(all.substr(0, end), ::testing::Not(::testing::HasSubstr("Content-Length: 0\r\n")))
        << c.target;
  }
}

TEST(Bridge, DeclinesNamesThatAreNotCommands) {
  Host& host = shared_host();
  // Lookup is exact. A change of case or a trailing encoded space makes a different name, answered
  // with 404 and not 403, since these calls do carry the token.
  for (const char* name :
       {"no_such_command", "Installer_Language", "installer_language%20", "INSTALLER_LANGUAGE"}) {
    auto res = host.invoke(name);
    EXPECT_EQ(res.status, 404) << name;
  }
}

TEST(Bridge, CarriesBodiesOfSeveralHundredMebibytesBothWays) {
  quorvina::testing::TempDir dir;
  auto doc = dir.path() / "grande.qvd";
  Host host(Host::Options{.args = {doc.string()}});
  ASSERT_EQ(host.invoke("initial_file").status, 200);
  // 300 MiB is 314,572,800 bytes. The zero fill is cheap, and the loop below then marks it at
  // intervals.
  std::string bytes(std::size_t{300} << 20, '\0');
  // Marks every 997th byte with a changing value: index 0 gets 0, 997 gets 244, 1994 gets 237.
  // Both numbers are prime, so the pattern repeats only after 997 x 251 = 250,247 bytes, and a
  // block that is lost, doubled or moved by a power of two breaks the comparison at the end.
  for (std::size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>(i % 251);
  auto put = host.invoke_raw("write_file", bytes, {{"x-path", doc.string()}, {"Expect", "100-continue"}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(fs::file_size(doc), bytes.size());
  auto got = host.invoke("read_file", {{"path", doc.string()}});
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "application/octet-stream");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300 MiB, as
  // EXPECT_EQ would try to do.
  EXPECT_TRUE(got.body == bytes);
}

TEST(Bridge, LongJsonArgumentsReachAMainThreadCommand) {
  Host& host = shared_host();
  // The argument the command does not know, 1 MiB long, is ignored, and cancelling a job this test
  // never started still succeeds with null.
  auto res = host.invoke("cancel_nest", {{"job", 12345}, {"pad", std::string(1u << 20, 'x')}});
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "null");
  // The value after "job" never comes: 100,000 spaces and then the end of the body. The parse
  // error must come back as a 400 naming the command.
  auto bad = host.request("POST", "/ipc/cancel_nest", "{\"job\":" + std::string(100000, ' '),
                          {{"Content-Type", "application/json"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, ::testing::StartsWith("invalid args for command cancel_nest: "));
}

TEST(Bridge, FieldsOfAnyLengthAreAnsweredAndTheHostServesOn) {
  Host& host = shared_host();
  const std::string host_header = "127.0.0.1:" + std::to_string(host.port());
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // The lengths sit around 65,536, the point where a 16-bit length would wrap. A 403 shows that
  // the long head was read through and then refused for its missing token, while the file request
  // needs no token and gets 200. Only the 2 MiB value passes the limit for the whole head and gets
  // 431.
  const Case cases[] = {
      {"value of 65,534 bytes, no token",
       request_bytes("POST", "/ipc/installer_language",
                     {{"Host", host_header}, {"x-long", std::string(65534, 'a')}}, "{}"),
       403},
      {"value of 300,000 bytes, no token",
       request_bytes("POST", "/ipc/installer_language",
                     {{"Host", host_header}, {"x-long", std::string(300000, 'a')}}, "{}"),
       403},
      {"name of 65,536 bytes, no token",
       request_bytes("POST", "/ipc/installer_language",
                     {{"Host", host_header}, {std::string(65536, 'n'), "1"}}, "{}"),
       403},
      {"value of 70,000 bytes on a file",
       request_bytes("GET", "/index.html", {{"x-long", std::string(70000, 'a')}}, ""), 200},
      {"head over its limit", request_bytes("GET", "/", {{"x-long", std::string(2u << 20, 'a')}}, ""), 431},
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, so an answer that ends one connection cannot disturb the
    // next case.
    Client client(host.port());
    client.send(c.request);
    auto res = client.response();
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
  }
  auto ok = host.invoke("installer_language");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST(Bridge, CarriesRecoveryMetadataOfTheFullSizeItMayHave) {
  // A host of its own, because the list further down must hold exactly the one copy saved here.
  Host host;
  // 65,536 bytes of JSON, mostly two-byte characters: about 196 KB once percent-encoded.
  std::string meta = "{\"title\":\"";
  while (meta.size() + 2 + 2 <= 65536) meta += "ñ";
  // Fills the gap the two-byte characters may leave. The opening is 10 bytes, so the loop stops at
  // 65,534 and this adds nothing; with an opening of odd length it would add one byte. The closing
  // quote and brace then bring the total to 65,536.
  meta.append(65536 - 2 - meta.size(), 'a');
  meta += "\"}";
  ASSERT_EQ(meta.size(), 65536u);
  auto saved =
      host.invoke_raw("recovery_save", "copia", {{"x-tab", "larga"}, {"x-meta", qt::percent_encode(meta)}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto list = host.invoke("recovery_list");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json().size(), 1u);
  std::string id = list.json()[0]["id"];
  // The metadata file must hold the text exactly as sent, not a reformatted version, while the
  // list returns the same metadata as parsed JSON.
  EXPECT_EQ(qt::slurp(host.app_data() / "recuperacion" / (id + ".json")), meta);
  EXPECT_EQ(list.json()[0]["meta"], nlohmann::json::parse(meta));
}

TEST(Bridge, RefusesABodyWithoutTheTokenBeforeReadingIt) {
  Host& host = shared_host();
  const std::string host_header = "127.0.0.1:" + std::to_string(host.port());
  // Taken before the clients connect, so the check at the end measures only growth caused by them.
  const std::size_t before = qt::resident_bytes(host.pid());
  // The clients stay in the list, so all three connections remain open together until memory is
  // measured. A std::list also never moves its elements, which keeps the reference from
  // emplace_back valid.
  std::list<Client> clients;
  for (int i = 0; i < 3; ++i) {
    Client& client = clients.emplace_back(host.port());
    // Written by hand so that it can announce 1 GiB without any body following it.
    std::string head = "POST /ipc/write_file HTTP/1.1\r\nHost: " + host_header +
                       "\r\nContent-Type: application/octet-stream\r\nExpect: 100-continue\r\n"
                       "Content-Length: 1073741824\r\n\r\n";
    ASSERT_TRUE(client.send(head));
    // The answer comes with no byte of the body sent, and it is the refusal, not "100 Continue".
    auto res = client.response();
    ASSERT_TRUE(res) << "no answer before the body";
    EXPECT_EQ(res->status, 403);
    // Whatever the client pushes after it goes nowhere.
    std::string chunk(1u << 20, 'z');
    // Stops at the first failed send, or at 64 MiB for each client. Holding even one client's full
    // share in memory would already exceed the growth allowed below.
    for (int mib = 0; mib < 64 && client.send(chunk); ++mib) {
    }
  }
  EXPECT_LT(qt::resident_bytes(host.pid()), before + (64u << 20));
  EXPECT_EQ(host.invoke("installer_language").status, 200);
}

TEST(Bridge, ClosesIdleAndSlowConnections) {
  Host host(Host::Options{.env = {{"QUORVINA_BRIDGE_IDLE_MS", "300"}, {"QUORVINA_BRIDGE_HEADER_MS", "300"}}});
  Client silent(host.port());
  Client kept_alive(host.port());
  // This connection completes a request first, so it tests the wait between requests, whereas the
  // silent one never sends a byte.
  kept_alive.send(request_bytes("GET", "/bridge.js", {{"Host", "x"}}, ""));
  ASSERT_TRUE(kept_alive.response());
  Client slow(host.port());
  slow.send("GET / HTTP/1.1\r\n");
  // A header line every 50 ms keeps the connection from being idle for 300 ms, so only the time
  // limit on the whole head can end it. The loop stops once a send fails, or after about 10
  // seconds. It uses slow by reference, so slow must outlive the task.
  auto trickle = std::async(std::launch::async, [&slow] {
    for (int i = 0; i < 200 && slow.send("x-a: b\r\n"); ++i) std::this_thread::sleep_for(50ms);
  });
  EXPECT_TRUE(silent.closed_by_host());
  EXPECT_TRUE(kept_alive.closed_by_host());
  EXPECT_TRUE(slow.closed_by_host());
  trickle.wait();
  EXPECT_EQ(host.invoke("installer_language").status, 200);
}

TEST(Bridge, AnswersAgainOnceIdleClientsHaveTakenEveryDescriptor) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check opens /proc/self/maps on a cache miss; with no descriptor free it reports an invalid
  // vptr where there is none (and its suppressions cannot match an object it could not identify).
  GTEST_SKIP() << "a host with every descriptor taken cannot run under UBSan's vptr check";
#endif
  qt::TempDir dir;
  // The host under a limit of 64 descriptors, then more idle clients than that.
  auto wrapper = dir.path() / "few-descriptors";
  qt::write_program(wrapper,
                    "#!/bin/sh\nulimit -n 64\nexec \"" + qt::quorvina_executable().string() + "\" \"$@\"\n");
  // The limit set by the shell survives exec, and exec puts the host in the shell's place under
  // the same process id.
  Host host(Host::Options{.env = {{"QUORVINA_BRIDGE_IDLE_MS", "500"}}, .executable = wrapper});
  std::list<Client> idle;
  for (int i = 0; i < 100; ++i) idle.emplace_back(host.port());
  // Answered once the idle ones have been closed, although every descriptor was taken when it came.
  auto res = host.invoke("installer_language");
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST(Bridge, AtTheConnectionCapLaterClientsWaitTheirTurn) {
  Host host(Host::Options{.env = {{"QUORVINA_BRIDGE_CONNECTIONS", "4"}}});
  // Four connections of the page's, each kept open after its call: every place is taken.
  std::list<Client> held;
  for (int i = 0; i < 4; ++i) {
    Client& c = held.emplace_back(host.port());
    c.send(page_call(host));
    ASSERT_TRUE(c.response());
  }
  auto later = std::async(std::launch::async, [&host] { return host.invoke("installer_language"); });
  std::this_thread::sleep_for(200ms);
  held.clear();
  auto res = later.get();
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST(Bridge, DisconnectsAnEventClientThatFallsTooFarBehind) {
  // The backlog holds some ten previews, so the client that reads keeps up even on a loaded machine.
  Host host(Host::Options{.env = {{"QUORVINA_BRIDGE_EVENT_BACKLOG", "1048576"}}});
  host.events();  // the test's own stream, read all along
  Client stuck(host.port(), 15s);
  int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stuck.send("GET /events?token=" + host.token() +
             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) + "\r\n\r\n");
  // Sixteen orders of shirts: each preview carries some hundred placements.
  auto inst = qt::load_instance(std::string(QV_INSTANCES_DIR) + "/shirts.json");
  const auto one_order = inst.pieces;
  for (int order = 1; order < 16; ++order)
    for (auto piece : one_order) {
      piece.id += "-" + std::to_string(order);
      inst.pieces.push_back(std::move(piece));
    }
  auto b = qt::instance_request(inst, 80, 3, 150, 1000000, /*spacing=*/1);
  // Nesting jobs send previews and progress, which the stuck client never reads while they run; each job
  // sends at least its first result, about 100 KB, so sixteen of them pass the backlog and the buffers.
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(host.invoke_raw("nest_pieces", qt::nest_body(b.meta, b.masks)).status, 200);
  EXPECT_TRUE(stuck.closed_by_host());
  // The client that reads is still served.
  EXPECT_TRUE(host.wait_event("nest-preview", 5s));
  EXPECT_EQ(host.invoke("installer_language").status, 200);
}

TEST(Bridge, ASecondHostFieldIsABadRequest) {
  Host& host = shared_host();
  const std::string good = "127.0.0.1:" + std::to_string(host.port());
  const qt::HeaderList token = {{"x-quorvina-token", host.token()}, {"Content-Type", "application/json"}};
  struct Case {
    const char* what;
    std::string method, target;
    qt::HeaderList hosts;
    int status;
  };
  const Case cases[] = {
      {"one Host", "POST", "/ipc/installer_language", {{"Host", good}}, 200},
      {"the good Host twice", "POST", "/ipc/installer_language", {{"Host", good}, {"Host", good}}, 400},
      {"the good Host, then a foreign one",
       "POST",
       "/ipc/installer_language",
       {{"Host", good}, {"Host", "evil.example"}},
       400},
      {"a foreign Host, then the good one",
       "POST",
       "/ipc/installer_language",
       {{"Host", "evil.example"}, {"Host", good}},
       400},
      {"names differing in case", "POST", "/ipc/installer_language", {{"Host", good}, {"host", good}}, 400},
      {"an empty second Host", "POST", "/ipc/installer_language", {{"Host", good}, {"Host", ""}}, 400},
      {"two on a file", "GET", "/index.html", {{"Host", good}, {"HOST", "x"}}, 400},
  };
  for (const auto& c : cases) {
    qt::HeaderList headers = c.hosts;
    headers.insert(headers.end(), token.begin(), token.end());
    Client client(host.port());
    client.send(request_bytes(c.method, c.target, headers, c.method == "POST" ? "{}" : ""));
    auto res = client.response();
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
  }
  EXPECT_EQ(host.invoke("installer_language").status, 200);
}

namespace {

// Local clients that never show the token, each kind as many as asked: silent ones, ones that drip a
// head a field at a time, ones that keep sending whole requests naming another Host. Each connection the
// host closes is opened again at once, for as long as the crowd lives.
class Crowd {
 public:
  struct Kinds {
    int silent = 0, dripping = 0, foreign_host = 0;
  };
  Crowd(int port, Kinds kinds) : port_(port) {
    auto add = [&](Kind kind, int n) {
      for (int i = 0; i < n; ++i) members_.push_back(open(kind));
    };
    add(Kind::Silent, kinds.silent);
    add(Kind::Dripping, kinds.dripping);
    add(Kind::ForeignHost, kinds.foreign_host);
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
  }
  // How many of its connections the host has closed so far.
  int reopened() const { return reopened_; }

 private:
  enum class Kind { Silent, Dripping, ForeignHost };
  struct Member {
    Kind kind;
    std::unique_ptr<Client> client;
  };
  Member open(Kind kind) {
    Member m{kind, std::make_unique<Client>(port_, 2s)};
    if (kind == Kind::Dripping) m.client->send("POST /ipc/write_file HTTP/1.1\r\n");
    return m;
  }
  void run() {
    const std::string foreign = request_bytes("POST", "/ipc/installer_language",
                                              {{"Host", "evil.example:" + std::to_string(port_)}}, "{}");
    while (!stop_) {
      std::vector<pollfd> fds;
      for (auto& m : members_) fds.push_back({m.client->fd(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), 50);
      for (std::size_t i = 0; i < members_.size(); ++i) {
        Member& m = members_[i];
        bool gone = false;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          ssize_t n = ::recv(m.client->fd(), buf, sizeof buf, MSG_DONTWAIT);
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (!gone && m.kind == Kind::Dripping) gone = !m.client->send("x-drip: 1\r\n");
        if (!gone && m.kind == Kind::ForeignHost) gone = !m.client->send(foreign);
        if (gone) {
          m = open(m.kind);
          ++reopened_;
        }
      }
    }
  }

  int port_;
  std::vector<Member> members_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> reopened_ = 0;
  std::thread thread_;
};

}  // namespace

TEST(Bridge, StrangersConnectionsNeverKeepThePageWaiting) {
  // The host forgets no one on its own here: no idle or header time limit ever ends a stranger's
  // connection, and the crowd holds far more connections than there are places for them.
  Host host(Host::Options{.env = {{"QUORVINA_BRIDGE_IDLE_MS", "600000"},
                                  {"QUORVINA_BRIDGE_HEADER_MS", "600000"},
                                  {"QUORVINA_BRIDGE_CONNECTIONS", "8"},
                                  {"QUORVINA_BRIDGE_WAITING", "16"}}});
  const std::string call = page_call(host);
  // The page's own connection, admitted before the crowd comes, stays its own.
  Client page(host.port(), 20s);
  ASSERT_TRUE(page.send(call));
  ASSERT_TRUE(page.response());
  const std::size_t before = qt::resident_bytes(host.pid());

  Crowd crowd(host.port(), {.silent = 40, .dripping = 8, .foreign_host = 8});
  for (int i = 0; i < 40; ++i) {
    // A new connection of the page, as each call of the page's bridge makes one (the bound on the answer
    // is a liveness bound, not a measure).
    Client fresh(host.port(), 20s);
    ASSERT_TRUE(fresh.send(call));
    auto res = fresh.response();
    ASSERT_TRUE(res) << "call " << i << " was not answered";
    EXPECT_EQ(res->status, 200);
    if (i % 10 == 9) {
      ASSERT_TRUE(page.send(call)) << "the admitted connection was closed";
      auto again = page.response();
      ASSERT_TRUE(again) << "the admitted connection was closed";
      EXPECT_EQ(again->status, 200);
    }
  }
  EXPECT_GT(crowd.reopened(), 0) << "the crowd was never pushed out";
  EXPECT_LT(qt::resident_bytes(host.pid()), before + (64u << 20));
}

// Files are open to any local client, but a connection that has only fetched files has shown no token:
// strangers who fetch a file and then hold their connections never take the page's places.
TEST(Bridge, StrangersWhoFetchFilesTakeNoPlaceOfThePage) {
  Host host(Host::Options{.env = {{"QUORVINA_BRIDGE_IDLE_MS", "600000"},
                                  {"QUORVINA_BRIDGE_CONNECTIONS", "4"},
                                  {"QUORVINA_BRIDGE_WAITING", "16"}}});
  std::list<Client> strangers;
  for (int i = 0; i < 8; ++i) {
    Client& c = strangers.emplace_back(host.port());
    ASSERT_TRUE(c.send(request_bytes("GET", "/bridge.js", {{"Host", "x"}}, "")));
    auto res = c.response();
    ASSERT_TRUE(res) << "stranger " << i << " was not answered";
    EXPECT_EQ(res->status, 200);
  }
  // The page's call is answered while every stranger still holds its connection (the bound on the answer
  // is a liveness bound, not a measure).
  Client page(host.port(), 20s);
  ASSERT_TRUE(page.send(page_call(host)));
  auto res = page.response();
  ASSERT_TRUE(res) << "the page's call was not answered";
  EXPECT_EQ(res->status, 200);
}

TEST(Bridge, ALargeWriteThatGoesStraightToItsFileKeepsItsRules) {
  qt::TempDir dir;
  const fs::path doc = dir.path() / "pedido.qvd";
  { std::ofstream(doc) << "the old document"; }
  Host host(Host::Options{.args = {doc.string()}});
  ASSERT_EQ(host.invoke("initial_file").status, 200);
  const std::string good = "127.0.0.1:" + std::to_string(host.port());
  const fs::path tmp = doc.string() + ".tmp";
  auto head = [&](std::size_t length) {
    return "POST /ipc/write_file HTTP/1.1\r\nHost: " + good + "\r\nx-quorvina-token: " + host.token() +
           "\r\nx-path: " + qt::percent_encode(doc.string()) +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  auto bytes = [](std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
    return s;
  };
  auto wait_gone = [](const fs::path& p) {
    for (int i = 0; i < 1000 && fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
    return !fs::exists(p);
  };

  // A client that leaves halfway through its body: the target keeps its bytes, the temporary file goes and
  // the next write of the same file is not held up.
  {
    Client leaver(host.port());
    ASSERT_TRUE(leaver.send(head(8u << 20)));
    ASSERT_TRUE(leaver.send(bytes(3u << 20, 'a')));
  }
  EXPECT_TRUE(wait_gone(tmp));
  EXPECT_EQ(qt::slurp(doc), "the old document");

  // Two writes of one file at once: one after the other, each whole, nothing left under the temporary name.
  const std::string first = bytes(6u << 20, 'b'), second = bytes(2u << 20, 'c');
  Client slow(host.port());
  ASSERT_TRUE(slow.send(head(first.size())));
  ASSERT_TRUE(slow.send(std::string_view(first).substr(0, first.size() / 2)));
  auto other = std::async(std::launch::async, [&] {
    return host.invoke_raw("write_file", second, {{"x-path", qt::percent_encode(doc.string())}});
  });
  ASSERT_TRUE(slow.send(std::string_view(first).substr(first.size() / 2)));
  auto slow_answer = slow.response();
  ASSERT_TRUE(slow_answer);
  EXPECT_EQ(slow_answer->status, 200) << slow_answer->body;
  auto other_answer = other.get();
  EXPECT_EQ(other_answer.status, 200) << other_answer.body;
  const std::string now = qt::slurp(doc);
  EXPECT_TRUE(now == first || now == second) << "a mixture of " << now.size() << " bytes";
  EXPECT_FALSE(fs::exists(tmp));

  // The usual answers when the body cannot go to the file: no path, a path outside the scope.
  auto no_path = host.invoke_raw("write_file", bytes(2u << 20, 'd'));
  EXPECT_EQ(no_path.body, "Falta la ruta");
  const fs::path outside = dir.path() / "otro.qvd";
  auto refused =
      host.invoke_raw("write_file", bytes(2u << 20, 'e'), {{"x-path", qt::percent_encode(outside.string())}});
  EXPECT_EQ(refused.body, "Quorvina no tiene permiso para escribir " + outside.string());
  EXPECT_FALSE(fs::exists(outside));
}
