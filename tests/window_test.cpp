// Window mode end to end under a virtual display (Xvfb on a free display number): WebKitWebDriver drives
// the real web view of the real executable, started with automation allowed for this test only. The page
// loads through the quorvina: scheme and reaches the host: commands answer, an event arrives, 50 MiB
// written from the page land byte for byte, /events and foreign addresses are refused.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <future>

#include "support/host.hpp"

namespace fs = std::filesystem;
namespace qt = quorvina::testing;
namespace http = boost::beast::http;
using nlohmann::json;
using namespace std::chrono_literals;

extern char** environ;

namespace {

bool on_path(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!qt::wait_exit(pid, 5s)) ::kill(pid, SIGKILL);
}

// A virtual display on a number that Xvfb itself finds free (-displayfd), so tests may start at once.
struct VirtualDisplay {
  pid_t pid = -1;
  std::string name;
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    std::vector<std::string> args = {"Xvfb", "-displayfd",   "3",         "-screen",
                                     "0",    "1600x1000x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char path_env[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path_env, nullptr};
    if (posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), envp) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // Xvfb writes the number once it accepts clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (pid > 0 && ::poll(&p, 1, 20000) == 1) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
      stop(pid);
      pid = -1;
      return;
    }
    name = ":" + number;
  }
  ~VirtualDisplay() { stop(pid); }
};

int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A WebDriver client: JSON over HTTP to the driver on loopback.
struct Driver {
  pid_t pid = -1;
  int port = 0;
  std::string session;

  json call(http::verb verb, const std::string& target, const json& body = nullptr) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::content_type, "application/json");
    if (!body.is_null()) req.body() = body.dump();
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    http::read(socket, buffer, parser);
    return json::parse(parser.get().body(), nullptr, false);
  }
  bool wait_ready() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (call(http::verb::get, "/status")["value"]["ready"] == true) return true;
      } catch (...) {
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  json execute_async(const std::string& script) {
    return call(http::verb::post, "/session/" + session + "/execute/async",
                {{"script", script}, {"args", json::array()}})["value"];
  }
};

}  // namespace

TEST(Window, WithoutADisplayTheWindowModeEndsWithAClearError) {
  qt::TempDir root;
  for (const char* d : {"home", "data", "run", "tmp"}) fs::create_directories(root.path() / d);
  fs::permissions(root.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  auto started = qt::start_quorvina(root.path(), {}, {});
  EXPECT_EQ(qt::wait_exit(started.pid, 20s), 1);
  ::close(started.out);
}

// The real window under a virtual display, driven by WebKitWebDriver, in folders of its own.
class WindowMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("Xvfb") || !on_path("WebKitWebDriver"))
      GTEST_SKIP() << "Xvfb and WebKitWebDriver are needed";
    display.emplace();
    ASSERT_GT(display->pid, 0) << "no virtual display could be started";
    for (const char* d : {"home/Documents", "data", "run", "tmp"}) fs::create_directories(root.path() / d);
    fs::permissions(root.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    doc = root.path() / "home" / "Documents" / "Camiseta.qvd";
    env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "DISPLAY=" + display->name,
        "HOME=" + (root.path() / "home").string(),
        "XDG_DATA_HOME=" + (root.path() / "data").string(),
        "XDG_RUNTIME_DIR=" + (root.path() / "run").string(),
        "XDG_DOCUMENTS_DIR=" + (root.path() / "home" / "Documents").string(),
        "TMPDIR=" + (root.path() / "tmp").string(),
        "GTK_USE_PORTAL=0",
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
    };
    driver.port = free_port();
    driver.pid = spawn({"WebKitWebDriver", "--port=" + std::to_string(driver.port)}, env);
    ASSERT_GT(driver.pid, 0);
    ASSERT_TRUE(driver.wait_ready());
    json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", qt::quorvina_executable().string()}, {"args", {"--automation", doc.string()}}}}}}}}};
    json created = driver.call(http::verb::post, "/session", caps);
    ASSERT_TRUE(created["value"].contains("sessionId")) << created.dump();
    driver.session = created["value"]["sessionId"];
    driver.call(http::verb::post, "/session/" + driver.session + "/timeouts", {{"script", 120000}});
  }
  void TearDown() override {
    if (!driver.session.empty()) {
      try {
        driver.call(http::verb::delete_, "/session/" + driver.session);
      } catch (...) {
      }
    }
    stop(driver.pid);
  }
  // Runs xdotool with these arguments against the virtual display; its exit status.
  int xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = spawn(all, env);
    return qt::wait_exit(pid, 30s).value_or(-1);
  }

  // Calls one command from the page on a thread of its own, so that the test can work a dialog meanwhile:
  // {"value": answer} or {"error": text}.
  std::future<json> invoke(const std::string& command, const json& args) {
    const std::string script = "const done = arguments[arguments.length - 1]; window.quorvina.invoke(" +
                               json(command).dump() + ", " + args.dump() +
                               ").then((v) => done({value: v}), (e) => done({error: String(e)}));";
    return std::async(std::launch::async, [this, script] { return driver.execute_async(script); });
  }
  // As a person would: waits for the dialog of that title and focuses it; in a file chooser opens the
  // location entry (ctrl+L) or selects the name (ctrl+A); types the text and presses the keys.
  enum class Entry { None, Location, Name };
  void in_dialog(const std::string& title, Entry entry, const std::string& text,
                 const std::vector<std::string>& keys) {
    EXPECT_EQ(xdotool({"search", "--sync", "--name", "^" + title + "$", "windowfocus", "sleep", "0.7"}), 0)
        << title;
    if (entry != Entry::None) {
      EXPECT_EQ(
          xdotool({"key", entry == Entry::Location ? "ctrl+l" : "ctrl+a", "sleep", "0.4", "key", "ctrl+a"}),
          0);
      EXPECT_EQ(xdotool({"type", "--delay", "15", text}), 0);
      EXPECT_EQ(xdotool({"sleep", "0.5"}), 0);
    }
    std::vector<std::string> args;
    for (const auto& k : keys) {
      args.push_back("key");
      args.push_back(k);
    }
    if (!args.empty()) EXPECT_EQ(xdotool(args), 0) << title;
  }

  std::optional<VirtualDisplay> display;
  qt::TempDir root;
  fs::path doc;
  std::vector<std::string> env;
  Driver driver;
};

TEST_F(WindowMode, ThePageLoadsThroughTheSchemeAndReachesTheHost) {
  json url = driver.call(http::verb::get, "/session/" + driver.session + "/url");
  EXPECT_EQ(url["value"], "quorvina://localhost/index.html");

  json r = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const q = window.quorvina, r = {};
      r.version = await q.invoke("plugin:app|version");
      r.title = await q.invoke("plugin:window|title");
      r.size = await q.invoke("plugin:window|inner_size");
      const got = new Promise((res) => q.listen("hola", (e) => res(e.payload)));
      await q.invoke("plugin:event|emit", { event: "hola", payload: { n: 7 } });
      r.event = await got;
      r.path = await q.invoke("initial_file");
      const big = new Uint8Array(50 * 1024 * 1024);
      for (let i = 0; i < big.length; i += 997) big[i] = i % 251;
      r.write = await q.invoke("write_file", big, { headers: { "x-path": encodeURIComponent(r.path) } });
      const back = new Uint8Array(await q.invoke("read_file", { path: r.path }));
      let same = back.length === big.length;
      for (let i = 0; same && i < big.length; ++i) same = back[i] === big[i];
      r.readBack = same;
      r.refused = await q.invoke("plugin:dialog|open", {}).then(() => "answered", (e) => e);
      r.eventsStatus = (await fetch("/events")).status;
      r.page = document.getElementById("estado").textContent;
      window.open("https://example.invalid/");
      location.href = "https://example.invalid/";
      setTimeout(() => { r.after = location.href; done(r); }, 500);
    })().catch((e) => done({ error: String(e) }));
  )JS");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["version"], "1.0.38");
  EXPECT_EQ(r["title"], "Quorvina by Harnomelle");
  EXPECT_EQ(r["size"], json({{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(r["event"], json({{"n", 7}}));
  EXPECT_EQ(r["path"], doc.string());
  EXPECT_EQ(r["write"], nullptr);
  EXPECT_EQ(r["readBack"], true);
  EXPECT_EQ(r["refused"], "plugin:dialog|open not allowed: the window main may not call it");
  EXPECT_EQ(r["eventsStatus"], 403);
  EXPECT_EQ(r["page"], "Listo (es)");
  EXPECT_EQ(r["after"], "quorvina://localhost/index.html");

  std::string expected(50u << 20, '\0');
  for (std::size_t i = 0; i < expected.size(); i += 997) expected[i] = static_cast<char>(i % 251);
  EXPECT_TRUE(qt::slurp(doc) == expected);
}

TEST_F(WindowMode, FileDialogsAreAnsweredAsAPersonWouldAndTheChoicesEnterTheScope) {
  const fs::path folder = root.path() / "home" / "trabajos";
  fs::create_directories(folder);
  qt::put(folder / "Camiseta.QVD", "diseño");
  qt::put(folder / "logo.png", "png");
  const json filters =
      json::array({{{"name", "Diseños"}, {"extensions", {"qvd", "QVD"}}}, json::array({"Todo", {"*"}})});
  auto write = [&](const fs::path& p) {
    std::string script =
        "const done = arguments[arguments.length - 1]; window.quorvina.invoke(\"write_file\", "
        "new TextEncoder().encode(\"nuevo\"), {headers: {\"x-path\": encodeURIComponent(" +
        json(p.string()).dump() + ")}}).then(() => done(\"ok\"), (e) => done(String(e)));";
    return driver.execute_async(script);
  };

  auto opened = invoke("pick_open", {{"title", "Abrir diseño"}, {"filters", filters}});
  in_dialog("Abrir diseño", Entry::Location, (folder / "Camiseta.QVD").string(), {"Return"});
  EXPECT_EQ(opened.get(), json({{"value", (folder / "Camiseta.QVD").string()}}));
  EXPECT_EQ(write(folder / "Camiseta.QVD"), "ok");

  auto image = invoke("pick_open_many", {{"title", "Importar imágenes"}, {"filters", json::array()}});
  in_dialog("Importar imágenes", Entry::Location, (folder / "logo.png").string(), {"Return"});
  EXPECT_EQ(image.get(), json({{"value", {(folder / "logo.png").string()}}}));
  EXPECT_EQ(write(folder / "logo.png"),
            "Quorvina no tiene permiso para escribir " + (folder / "logo.png").string());

  auto saved = invoke("pick_save", {{"title", "Exportar PDF"},
                                    {"filters", json::array()},
                                    {"defaultPath", (folder / "Marcador.pdf").string()}});
  in_dialog("Exportar PDF", Entry::Name, (folder / "export.pdf").string(), {"Return"});
  EXPECT_EQ(saved.get(), json({{"value", (folder / "export.pdf").string()}}));
  EXPECT_EQ(write(folder / "export.pdf"), "ok");
  EXPECT_EQ(qt::slurp(folder / "export.pdf"), "nuevo");

  auto none = invoke("pick_open", {{"title", "Cancelar uno"}, {"filters", json::array()}});
  in_dialog("Cancelar uno", Entry::None, "", {"Escape"});
  EXPECT_EQ(none.get(), json({{"value", nullptr}}));
  auto empty = invoke("pick_open_many", {{"title", "Cancelar varios"}, {"filters", json::array()}});
  in_dialog("Cancelar varios", Entry::None, "", {"Escape"});
  EXPECT_EQ(empty.get(), json({{"value", json::array()}}));
}

TEST_F(WindowMode, TheMessageBoxAnswersThePressedButton) {
  auto yes = invoke("plugin:dialog|message", {{"title", "Confirmar"},
                                              {"message", "¿Guardar el pedido?"},
                                              {"kind", "warning"},
                                              {"buttons", "yes-no"}});
  in_dialog("Confirmar", Entry::None, "", {"Return"});  // the default button is the last one
  EXPECT_EQ(yes.get(), json({{"value", "yes"}}));
  auto custom =
      invoke("plugin:dialog|message",
             {{"title", "Elegir"}, {"message", "¿Qué hacemos?"}, {"buttons", {"Descartar", "Guardar"}}});
  in_dialog("Elegir", Entry::None, "", {"Tab", "Return"});  // from the default (Guardar) to the other one
  auto pressed = custom.get();
  EXPECT_TRUE(pressed == json({{"value", "Descartar"}}) || pressed == json({{"value", "Guardar"}}))
      << pressed;
  auto closed = invoke("plugin:dialog|message", {{"title", "Cerrar"}, {"message", "Aviso"}});
  in_dialog("Cerrar", Entry::None, "", {"Escape"});
  EXPECT_EQ(closed.get(), json({{"value", nullptr}}));
  auto refused = invoke("plugin:opener|open_url", {{"url", "https://example.invalid/"}});
  EXPECT_EQ(refused.get(),
            json({{"error", "plugin:opener|open_url not allowed: the window main may not call it"}}));
}
