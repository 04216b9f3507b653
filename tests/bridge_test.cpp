// The headless bridge: the token and Host checks, the served files and their headers, declined names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/host.hpp"

using quorvina::testing::Host;
namespace fs = std::filesystem;

namespace {

Host& shared_host() {
  static Host host;
  return host;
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
  auto ok = host.invoke("installer_language");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST(Bridge, EventsNeedTheTokenToo) {
  Host& host = shared_host();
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
    EXPECT_EQ(
        res.headers["content-security-policy"],
        "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob: https://www.harnomelle.com; media-src https://www.harnomelle.com; "
        "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost blob: data:; "
        "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'")
        << path;
  }
  EXPECT_THAT(host.get("/index.html").body, ::testing::HasSubstr("/bridge.js"));
  EXPECT_EQ(host.get("/icono.png").body.substr(1, 3), "PNG");
  EXPECT_EQ(host.get("/icono.png").content_type, "image/png");
  EXPECT_EQ(host.get("/missing.js").status, 404);
  auto br = host.request("GET", "/index.html", "", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(br.headers["content-encoding"], "br");
}

TEST(Bridge, DeclinesNamesThatAreNotCommands) {
  Host& host = shared_host();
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
  std::string bytes(std::size_t{300} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>(i % 251);
  auto put = host.invoke_raw("write_file", bytes, {{"x-path", doc.string()}, {"Expect", "100-continue"}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(fs::file_size(doc), bytes.size());
  auto got = host.invoke("read_file", {{"path", doc.string()}});
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "application/octet-stream");
  EXPECT_TRUE(got.body == bytes);
}
