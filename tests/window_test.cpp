// Window mode end to end under a virtual display (Xvfb on a free display number): WebKitWebDriver drives
// the real web view of the real executable, started with automation allowed for this test only. The page
// loads through the quorvina: scheme and reaches the host: commands answer, an event arrives, 50 MiB
// written from the page land byte for byte, /events and foreign addresses are refused.
#include "support/window.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstring>
#include <future>

#include "support/host.hpp"

namespace fs = std::filesystem;
namespace qt = quorvina::testing;
namespace http = boost::beast::http;
using nlohmann::json;
using namespace std::chrono_literals;

using quorvina::testing::Driver;
using quorvina::testing::free_port;
using quorvina::testing::on_path;
using quorvina::testing::spawn;
using quorvina::testing::stop;
using quorvina::testing::VirtualDisplay;

namespace {}  // namespace

TEST(Window, WithoutADisplayTheWindowModeEndsWithAClearError) {
  qt::TempDir root;
  for (const char* d : {"home", "data", "run", "tmp"}) fs::create_directories(root.path() / d);
  fs::permissions(root.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  auto started = qt::start_quorvina(root.path(), {}, {});
  EXPECT_EQ(qt::wait_exit(started.pid, 20s), 1);
  ::close(started.out);
  EXPECT_FALSE(fs::exists(root.path() / "run" / "com.harnomelle.quorvina" / "socket"));
}

// The real window under a virtual display, driven by WebKitWebDriver, in folders of its own.
class WindowMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("Xvfb") || !on_path("WebKitWebDriver"))
      GTEST_SKIP() << "Xvfb and WebKitWebDriver are needed";
    display.emplace();
    ASSERT_GT(display->pid, 0) << "no virtual display could be started";
    doc = root.path() / "home" / "Documents" / "Camiseta.qvd";
    env = quorvina::testing::window_env(root.path(), display->name);
    auto failed = quorvina::testing::open_session(driver, env, {doc.string()});
    ASSERT_FALSE(failed) << *failed;
  }
  void TearDown() override { quorvina::testing::close_session(driver); }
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
      // A header of 70,000 bytes travels whole: the refusal names the whole path.
      const longPath = "/" + "ñ".repeat(35000);
      r.longHeader = await q.invoke("write_file", new Uint8Array(1), { headers: { "x-path": encodeURIComponent(longPath) } })
                         .then(() => "written", (e) => e === "Quorvina no tiene permiso para escribir " + longPath);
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
  EXPECT_EQ(r["longHeader"], true);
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

// The ending signals end a window process as its close button does: status 0 and no socket left.
struct SignalCase {
  const char* name;
  int signal;
};

class WindowSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(WindowSignal, EndsCleanlyAndRemovesTheSocket) {
  if (!on_path("Xvfb") || !on_path("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
  VirtualDisplay display;
  ASSERT_GT(display.pid, 0) << "no virtual display could be started";
  qt::TempDir root;
  auto env = quorvina::testing::window_env(root.path(), display.name);
  pid_t pid = spawn({qt::quorvina_executable().string()}, env);
  ASSERT_GT(pid, 0);
  // The window is up (xdotool waits for it).
  pid_t search = spawn({"xdotool", "search", "--sync", "--name", "^Quorvina by Harnomelle$"}, env);
  EXPECT_EQ(qt::wait_exit(search, 30s), 0);
  const fs::path socket = root.path() / "run" / "com.harnomelle.quorvina" / "socket";
  EXPECT_TRUE(fs::exists(socket));
  ASSERT_EQ(::kill(pid, GetParam().signal), 0);
  EXPECT_EQ(qt::wait_exit(pid, 30s), 0);
  EXPECT_FALSE(fs::exists(socket));
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowSignal,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT}, SignalCase{"Terminate", SIGTERM},
                                           SignalCase{"HangUp", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// The page hears a signal's close request as it hears the close button's: here it writes its document
// before it closes the window.
TEST_F(WindowMode, ASignalReachesThePageAsACloseRequest) {
  json r = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const q = window.quorvina;
    q.invoke("initial_file").then((path) => {
      const own = window.__quorvina.deliver;
      window.__quorvina = { deliver: (event, payload) => {
        if (event !== "close-requested") return own(event, payload);
        q.invoke("write_file", new TextEncoder().encode("guardado al cerrar"),
                 { headers: { "x-path": encodeURIComponent(path) } })
          .finally(() => q.invoke("plugin:window|destroy"));
        return 1;
      } };
      done(path);
    });
  )JS");
  ASSERT_EQ(r, doc.string());
  // The window process, found through the socket it serves.
  const fs::path socket = root.path() / "run" / "com.harnomelle.quorvina" / "socket";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ucred cred{};
  socklen_t len = sizeof cred;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  ::close(fd);
  ASSERT_EQ(::kill(cred.pid, SIGTERM), 0);
  // It ends (its socket goes) with the document written by the page.
  for (int i = 0; i < 3000 && fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_EQ(qt::slurp(doc), "guardado al cerrar");
}
