// The background-removal model through the real host, against a stand-in model host serving a generated
// file of the model's exact length: progress events and their spacing, the file in place and handed over
// byte for byte, bodies of the wrong length or digest, a stalled server, a refused request, a second
// download, and hosts killed at random moments of a download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "support/digest.hpp"
#include "support/host.hpp"
#include "support/kill_trials.hpp"
#include "support/standin.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorvina::testing::Host;
using quorvina::testing::put;
using quorvina::testing::slurp;
using quorvina::testing::StandIn;
using quorvina::testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kModelSize = 98'484'532;
const std::string kNotExpected = "El archivo bajado no es el esperado. Probá de nuevo más tarde.";

std::string sha256(std::string_view bytes) {
  return quorvina::testing::sha256_hex(bytes);
}

fs::path model_file(const Host& h) {
  return h.app_data() / "modelos" / "fondo.onnx";
}
fs::path part_file(const Host& h) {
  return h.app_data() / "modelos" / "fondo.parte";
}

class ModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new StandIn("standin.py");
    folder_ = new TempDir("quorvina-model-");
    model_ = new std::string(quorvina::testing::generated_bytes(kModelSize, 1));
    put(folder_->path() / "fondo.onnx", *model_);
    // The second revision: the same file with its last four bytes changed.
    second_ = new std::string(model_->substr(0, kModelSize - 4) + "WXYZ");
  }
  static void TearDownTestSuite() {
    delete second_;
    delete model_;
    delete folder_;
    delete server_;
  }
  void SetUp() override { server_->clear(); }

  // A host whose model is at the stand-in's /fondo.onnx with `digest`.
  static Host::Options options(const std::string& digest, std::map<std::string, std::string> more = {}) {
    Host::Options o;
    o.env = {{"QUORVINA_MODEL_URL", server_->url() + "/fondo.onnx"},
             {"QUORVINA_MODEL_SHA256", digest},
             {"QUORVINA_CA_FILE", server_->ca_file()}};
    for (auto& [k, v] : more) o.env[k] = v;
    return o;
  }
  // Serves the generated file, changed as `change` says (see tests/standin/standin.py).
  static void serve(json change = json::object()) {
    json response = {{"status", 200}, {"file", (folder_->path() / "fondo.onnx").string()}};
    response.update(change);
    server_->route("GET", "/fondo.onnx", response);
  }

  // The model-progress events, once the last one (done = total) is in.
  static std::vector<quorvina::testing::Event> progress(Host& h) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      std::vector<quorvina::testing::Event> out;
      for (const auto& e : h.events())
        if (e.name == "model-progress") out.push_back(e);
      if (std::chrono::steady_clock::now() > deadline ||
          (!out.empty() && out.back().payload["done"] == out.back().payload["total"]))
        return out;
      std::this_thread::sleep_for(20ms);
    }
  }

  static StandIn* server_;
  static TempDir* folder_;
  static std::string* model_;
  static std::string* second_;
};
StandIn* ModelTest::server_ = nullptr;
TempDir* ModelTest::folder_ = nullptr;
std::string* ModelTest::model_ = nullptr;
std::string* ModelTest::second_ = nullptr;

TEST_F(ModelTest, IdsLengthsAndReading) {
  Host h(options(sha256(*model_)));
  EXPECT_EQ(h.invoke("model_ready", {{"id", "fondo"}}).body, "false");
  for (const char* command : {"model_ready", "model_download", "model_bytes"}) {
    for (const char* id : {"Fondo", "fondo ", ""}) {
      auto r = h.invoke(command, {{"id", id}});
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, std::string("Modelo desconocido: ") + id);
    }
  }
  EXPECT_EQ(h.invoke("model_bytes", {{"id", "fondo"}}).body,
            "No se pudo leer el modelo: No such file or directory (os error 2)");
  EXPECT_TRUE(server_->requests().empty());

  // Only the length counts for model_ready.
  fs::create_directories(model_file(h).parent_path());
  put(model_file(h), std::string(kModelSize - 1, 'x'));
  EXPECT_EQ(h.invoke("model_ready", {{"id", "fondo"}}).body, "false");
  put(model_file(h), std::string(kModelSize, 'x'));
  EXPECT_EQ(h.invoke("model_ready", {{"id", "fondo"}}).body, "true");
}

TEST_F(ModelTest, WithoutAnAddressTheBuildCannotDownload) {
  Host::Options o;
  o.env = {{"QUORVINA_MODEL_URL", ""}, {"QUORVINA_MODEL_SHA256", sha256(*model_)}};
  Host h(o);
  auto r = h.invoke("model_download", {{"id", "fondo"}});
  EXPECT_EQ(r.body,
            "No se pudo bajar el modelo: this build has no model address (it is the build setting "
            "QUORVINA_MODEL_URL)");
  Host no_digest(options("not a digest"));
  EXPECT_THAT(no_digest.invoke("model_download", {{"id", "fondo"}}).body,
              ::testing::StartsWith("No se pudo bajar el modelo: this build has no SHA-256 digest"));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ModelTest, DownloadWithProgressThenASecondReplacesIt) {
  serve();
  {
    Host h(options(sha256(*model_)));
    h.events();  // the event stream is open before the download starts
    auto r = h.invoke("model_download", {{"id", "fondo"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "null");

    auto events = progress(h);
    ASSERT_FALSE(events.empty());
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const json& e = events[i].payload;
      ASSERT_EQ(events[i].data, R"({"id":"fondo","done":)" + e["done"].dump() + R"(,"total":98484532})");
      EXPECT_EQ(e["total"], kModelSize);
      const std::uint64_t done = e["done"];
      // At least a MiB apart (the last one aside), and no more than one 64 KiB block past the MiB.
      if (i + 1 < events.size()) {
        EXPECT_GE(done - before, 1'048'576u) << i;
      }
      EXPECT_LE(done - before, 1'048'576u + 65'536u) << i;
      EXPECT_GT(done, before);
      before = done;
    }
    EXPECT_EQ(events.back().payload["done"], kModelSize);

    EXPECT_EQ(h.invoke("model_ready", {{"id", "fondo"}}).body, "true");
    EXPECT_FALSE(fs::exists(part_file(h)));
    EXPECT_TRUE(slurp(model_file(h)) == *model_);
    auto bytes = h.invoke("model_bytes", {{"id", "fondo"}});
    EXPECT_EQ(bytes.content_type, "application/octet-stream");
    EXPECT_TRUE(bytes.body == *model_);

    auto requests = server_->requests("/fondo.onnx");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_FALSE(requests[0].header("user-agent"));  // the HTTP client's default: none of ours
  }
  {
    // The next revision, in the same data folder.
    TempDir root;
    Host::Options first_options = options(sha256(*model_));
    first_options.root = root.path();
    Host first(first_options);
    ASSERT_EQ(first.invoke("model_download", {{"id", "fondo"}}).status, 200);
    first.kill();
    serve({{"trim", 4}, {"append", "WXYZ"}});
    Host::Options second_options = options(sha256(*second_));
    second_options.root = root.path();
    Host h(second_options);
    auto r = h.invoke("model_download", {{"id", "fondo"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(slurp(model_file(h)) == *second_);
    EXPECT_FALSE(fs::exists(part_file(h)));
  }
}

TEST_F(ModelTest, BodiesOfAnotherLengthOrDigestChangeNothing) {
  struct Case {
    const char* what;
    json change;
  };
  const Case cases[] = {
      {"one byte short", {{"trim", 1}}},
      {"one byte long", {{"append", "x"}}},
      {"another digest", {{"trim", 1}, {"append", model_->back() == 'Q' ? "R" : "Q"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.change);
    Host h(options(sha256(*model_)));
    fs::create_directories(model_file(h).parent_path());
    put(model_file(h), "the model before");
    auto r = h.invoke("model_download", {{"id", "fondo"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kNotExpected);
    EXPECT_FALSE(fs::exists(part_file(h)));
    EXPECT_EQ(slurp(model_file(h)), "the model before");
  }
}

TEST_F(ModelTest, AStalledServerAndARefusedRequest) {
  {
    // No byte for longer than the (shortened) stall limit after the first MiB.
    serve({{"stall", {{"after", 1 << 20}, {"seconds", 4}}}});
    Host h(options(sha256(*model_), {{"QUORVINA_DOWNLOAD_STALL_MS", "1000"}}));
    auto r = h.invoke("model_download", {{"id", "fondo"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, ::testing::StartsWith("Se cortó la descarga: "));
    EXPECT_GT(r.body.size(), std::string("Se cortó la descarga: ").size());
    EXPECT_FALSE(fs::exists(part_file(h)));
    EXPECT_FALSE(fs::exists(model_file(h)));
  }
  {
    server_->route("GET", "/fondo.onnx", {{"status", 404}, {"body", "gone"}});
    Host h(options(sha256(*model_)));
    auto r = h.invoke("model_download", {{"id", "fondo"}});
    EXPECT_EQ(r.body, "No se pudo bajar el modelo: the server answered 404 Not Found");
    EXPECT_FALSE(fs::exists(part_file(h)));
    EXPECT_FALSE(fs::exists(model_file(h)));
    EXPECT_TRUE(h.events().empty());
  }
  {
    // No server at all.
    Host::Options o = options(sha256(*model_));
    o.env["QUORVINA_MODEL_URL"] = "https://127.0.0.1:1/fondo.onnx";
    Host h(o);
    EXPECT_THAT(h.invoke("model_download", {{"id", "fondo"}}).body,
                ::testing::StartsWith("No se pudo bajar el modelo: "));
  }
}

// The model host may send the file from elsewhere (a content network on another https origin), but never
// over plain HTTP; an answer with no HTTP status is no answer. Neither leaves a part file.
TEST_F(ModelTest, RedirectsOnlyToHttpsAndNoAnswerWithoutAStatus) {
  const int plain = server_->listen(false);
  const int other = server_->listen(true);
  struct Case {
    const char* what;
    json response;     // the answer to /fondo.onnx
    std::string text;  // "" when the download succeeds
  };
  const Case cases[] = {
      {"302 to plain http",
       {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:" + std::to_string(plain) + "/cdn"}}}},
       "No se pudo bajar el modelo: a redirect to an address that is not https: is not followed"},
      {"307 to plain http",
       {{"status", 307}, {"headers", {{"Location", "http://localhost:" + std::to_string(plain) + "/cdn"}}}},
       "No se pudo bajar el modelo: a redirect to an address that is not https: is not followed"},
      {"status line HTTP/21.1 302",
       {{"status_line", "HTTP/21.1 302 Found"}, {"body", "not the model"}},
       "No se pudo bajar el modelo: the answer's status line holds no HTTP status (read as 1)"},
      {"302 to another https origin",
       {{"status", 302}, {"headers", {{"Location", "https://localhost:" + std::to_string(other) + "/cdn"}}}},
       ""},
  };
  server_->route("GET", "/cdn", {{"status", 200}, {"file", (folder_->path() / "fondo.onnx").string()}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto since = server_->requests().size();
    server_->route("GET", "/fondo.onnx", c.response, 1);
    Host h(options(sha256(*model_)));
    auto r = h.invoke("model_download", {{"id", "fondo"}});
    EXPECT_FALSE(fs::exists(part_file(h)));
    std::size_t elsewhere = 0;
    for (const auto& rec : server_->requests(since)) elsewhere += rec.port != server_->port();
    if (c.text.empty()) {
      EXPECT_EQ(r.body, "null");
      EXPECT_EQ(elsewhere, 1u);
      EXPECT_TRUE(slurp(model_file(h)) == *model_);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, c.text);
      EXPECT_EQ(elsewhere, 0u);
      EXPECT_FALSE(fs::exists(model_file(h)));
    }
  }
}

// Hosts killed at random moments of a download (of a smaller model, so that the trials are many): the
// model file is always the old one or the whole new one.
TEST_F(ModelTest, KilledAtAnyMomentTheModelIsOldOrNew) {
  constexpr std::size_t kSize = 3 << 20;
  const std::string old_model = quorvina::testing::generated_bytes(kSize, 7);
  const std::string new_model = quorvina::testing::generated_bytes(kSize, 8);
  put(folder_->path() / "small.onnx", new_model);
  server_->route("GET", "/small.onnx",
                 {{"status", 200}, {"file", (folder_->path() / "small.onnx").string()}});
  Host::Options o = options(sha256(new_model), {{"QUORVINA_MODEL_SIZE", std::to_string(kSize)}});
  o.env["QUORVINA_MODEL_URL"] = server_->url() + "/small.onnx";

  // How long one whole download takes here: the kills fall anywhere within it and a little after.
  std::chrono::microseconds whole{0};
  {
    Host h(o);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(h.invoke("model_download", {{"id", "fondo"}}).status, 200);
    whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }

  using quorvina::testing::Found;
  quorvina::testing::kill_trials(200, 4, whole * 5 / 4, 90s, [&](std::chrono::microseconds delay) {
    TempDir root;
    Host::Options mine = o;
    mine.root = root.path();
    Host h(mine);
    fs::create_directories(model_file(h).parent_path());
    put(model_file(h), old_model);
    std::thread call([&] {
      try {
        h.invoke("model_download", {{"id", "fondo"}});
      } catch (...) {
      }
    });
    std::this_thread::sleep_for(delay);
    h.kill();
    call.join();
    const std::string now = slurp(model_file(h));
    return now == old_model ? Found::Old : now == new_model ? Found::New : Found::Neither;
  });
}

}  // namespace
