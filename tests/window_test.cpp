// Window mode end to end under a virtual display (Xvfb on a free display number): WebKitWebDriver drives
// the real web view of the real executable, started with automation allowed for this test only. The page
// loads from its own origin and reaches the host: commands answer, an event arrives, 50 MiB written from
// the page land byte for byte, /events and foreign addresses are refused; the page is cross-origin isolated
// and shares memory with its workers; the dialogs, the web-view queries and the window's icon as a person
// meets them.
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
  // The order matters: the environment needs the display's name, and the session needs the
  // environment and the document path. A skip or a failed ASSERT leaves SetUp at once, and
  // GoogleTest then does not run the test body.
  void SetUp() override {
    if (!on_path("Xvfb") || !on_path("WebKitWebDriver"))
      GTEST_SKIP() << "Xvfb and WebKitWebDriver are needed";
    display.emplace();
    ASSERT_GT(display->pid, 0) << "no virtual display could be started";
    doc = root.path() / "home" / "Documents" / "Camiseta.qvd";
    env = quorvina::testing::window_env(root.path(), display->name);
    // The result is empty on success and otherwise holds the reason, which is read only while the
    // failure message is built. The document path goes along as the argument that initial_file is
    // later expected to answer.
    auto failed = quorvina::testing::open_session(driver, env, {doc.string()});
    ASSERT_FALSE(failed) << *failed;
  }
  // GoogleTest calls this even after SetUp skipped or failed, so close_session also has to cope
  // with a driver that never got a session.
  void TearDown() override { quorvina::testing::close_session(driver); }
  // Runs xdotool with these arguments against the virtual display; its exit status.
  int xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = spawn(all, env);
    // A missing status becomes -1, so callers that compare with 0 fail instead of taking it for
    // success.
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
  // As a person would, until the call answers: waits for the dialog of that title and focuses it; in a file
  // chooser opens the location entry (ctrl+L) or selects the name (ctrl+A) and types the text; presses the
  // keys, then, after a pause, the `after` keys. A busy machine may drop keys or take them before the
  // dialog is ready for them, so while the dialog stays open the whole sequence is tried again, more slowly
  // each time; after the last try the dialog is cancelled, so that the test fails rather than waits.
  enum class Entry { None, Location, Name };
  json in_dialog(std::future<json>& answer, const std::string& title, Entry entry, const std::string& text,
                 const std::vector<std::string>& keys, const std::vector<std::string>& after = {}) {
    const std::string name = "^" + title + "$";
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::string pause = std::to_string(0.4 * (attempt + 1));
      std::vector<std::string> focus = {"search"};
      if (attempt == 0) focus.push_back("--sync");
      focus.insert(focus.end(), {"--name", name, "windowfocus", "sleep", pause, "sleep", pause});
      if (xdotool(focus) == 0) {
        if (entry != Entry::None) {
          xdotool({"key", entry == Entry::Location ? "ctrl+l" : "ctrl+a", "sleep", pause, "key", "ctrl+a"});
          xdotool({"type", "--delay", "15", text});  // type takes every argument after it as text
        }
        std::vector<std::string> args = {"sleep", pause};
        for (const auto& k : keys) args.insert(args.end(), {"key", k, "sleep", pause});
        if (!after.empty()) args.insert(args.end(), {"sleep", pause, "sleep", pause});
        for (const auto& k : after) args.insert(args.end(), {"key", k, "sleep", pause});
        xdotool(args);
      }
      if (answer.wait_for(std::chrono::seconds(5 * (attempt + 1))) == std::future_status::ready)
        return answer.get();
    }
    ADD_FAILURE() << "the dialog " << title << " did not answer; it is cancelled";
    xdotool({"search", "--name", name, "windowfocus", "key", "Escape"});
    return answer.get();
  }

  // Members are destroyed in reverse order, so the driver goes before the folders and the display
  // it works with. The display is optional because a skipped test never starts one.
  std::optional<VirtualDisplay> display;
  qt::TempDir root;
  fs::path doc;
  std::vector<std::string> env;
  Driver driver;
};

TEST_F(WindowMode, ThePageLoadsFromItsOwnOriginAndReachesTheHost) {
  EXPECT_EQ(driver.url(), "http://quorvina.localhost/index.html");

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
      // The page's own server serves its files only: calls go through the web view, events are scripts.
      r.eventsStatus = (await fetch("/events")).status;
      r.callStatus = (await fetch("/ipc/plugin:app|version", { method: "POST", body: "{}" })).status;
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
  EXPECT_EQ(r["callStatus"], 403);
  EXPECT_EQ(r["longHeader"], true);
  EXPECT_EQ(r["page"], "Listo (es)");
  EXPECT_EQ(r["after"], "http://quorvina.localhost/index.html");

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
  EXPECT_EQ(
      in_dialog(opened, "Abrir diseño", Entry::Location, (folder / "Camiseta.QVD").string(), {"Return"}),
      json({{"value", (folder / "Camiseta.QVD").string()}}));
  EXPECT_EQ(write(folder / "Camiseta.QVD"), "ok");

  auto image = invoke("pick_open_many", {{"title", "Importar imágenes"}, {"filters", json::array()}});
  EXPECT_EQ(
      in_dialog(image, "Importar imágenes", Entry::Location, (folder / "logo.png").string(), {"Return"}),
      json({{"value", {(folder / "logo.png").string()}}}));
  EXPECT_EQ(write(folder / "logo.png"),
            "Quorvina no tiene permiso para escribir " + (folder / "logo.png").string());

  auto saved = invoke("pick_save", {{"title", "Exportar PDF"},
                                    {"filters", json::array()},
                                    {"defaultPath", (folder / "Marcador.pdf").string()}});
  EXPECT_EQ(in_dialog(saved, "Exportar PDF", Entry::Name, (folder / "export.pdf").string(), {"Return"}),
            json({{"value", (folder / "export.pdf").string()}}));
  EXPECT_EQ(write(folder / "export.pdf"), "ok");
  EXPECT_EQ(qt::slurp(folder / "export.pdf"), "nuevo");

  auto none = invoke("pick_open", {{"title", "Cancelar uno"}, {"filters", json::array()}});
  EXPECT_EQ(in_dialog(none, "Cancelar uno", Entry::None, "", {"Escape"}), json({{"value", nullptr}}));
  auto empty = invoke("pick_open_many", {{"title", "Cancelar varios"}, {"filters", json::array()}});
  EXPECT_EQ(in_dialog(empty, "Cancelar varios", Entry::None, "", {"Escape"}),
            json({{"value", json::array()}}));
}

// A filter lists its extensions in any letter case, and the filters keep their order: the dialog opens on
// the first one. In a folder of PDFs written three ways and some notes, going to the folder and choosing
// everything it lists picks what the first filter admits.
TEST_F(WindowMode, DialogFiltersMatchExtensionsInAnyLetterCase) {
  const fs::path folder = root.path() / "home" / "planos";
  fs::create_directories(folder);
  for (const char* name : {"Upper.PDF", "lower.pdf", "Mixto.Pdf", "notas.txt", "Otro.PDFX"})
    qt::put(folder / name, "x");
  auto everything_listed = [&](const json& filters) {
    auto chosen = invoke("pick_open_many", {{"title", "Elegir planos"}, {"filters", filters}});
    // The location entry completes the folder with its first file; Delete drops that, Return goes there.
    const json answer = in_dialog(chosen, "Elegir planos", Entry::Location, folder.string() + "/",
                                  {"Delete", "Return"}, {"ctrl+a", "Return"});
    std::vector<std::string> paths = answer.value("value", std::vector<std::string>{});
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const json pdf = {{"name", "PDF"}, {"extensions", {"pdf"}}};
  const json text = json::array({"Texto", {"TXT"}});
  using Paths = std::vector<std::string>;
  EXPECT_EQ(everything_listed({pdf, text}),
            (Paths{(folder / "Mixto.Pdf").string(), (folder / "Upper.PDF").string(),
                   (folder / "lower.pdf").string()}));
  EXPECT_EQ(everything_listed({text, pdf}), Paths{(folder / "notas.txt").string()});
}

TEST_F(WindowMode, TheMessageBoxAnswersThePressedButton) {
  auto yes = invoke("plugin:dialog|message", {{"title", "Confirmar"},
                                              {"message", "¿Guardar el pedido?"},
                                              {"kind", "warning"},
                                              {"buttons", "yes-no"}});
  // The default button is the last one.
  EXPECT_EQ(in_dialog(yes, "Confirmar", Entry::None, "", {"Return"}), json({{"value", "yes"}}));
  auto custom =
      invoke("plugin:dialog|message",
             {{"title", "Elegir"}, {"message", "¿Qué hacemos?"}, {"buttons", {"Descartar", "Guardar"}}});
  // From the default (Guardar) to the other one.
  auto pressed = in_dialog(custom, "Elegir", Entry::None, "", {"Tab", "Return"});
  EXPECT_TRUE(pressed == json({{"value", "Descartar"}}) || pressed == json({{"value", "Guardar"}}))
      << pressed;
  auto closed = invoke("plugin:dialog|message", {{"title", "Cerrar"}, {"message", "Aviso"}});
  EXPECT_EQ(in_dialog(closed, "Cerrar", Entry::None, "", {"Escape"}), json({{"value", nullptr}}));
  auto refused = invoke("plugin:opener|open_url", {{"url", "https://example.invalid/"}});
  EXPECT_EQ(refused.get(),
            json({{"error", "plugin:opener|open_url not allowed: the window main may not call it"}}));
}

// The web view fills the window: its size is the window's inner size, at the window's origin.
TEST_F(WindowMode, TheWebViewQueriesAnswerFromTheWebView) {
  json r = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const q = window.quorvina, r = {};
      r.size = await q.invoke("plugin:webview|webview_size", { label: "main" });
      r.position = await q.invoke("plugin:webview|webview_position", { label: "main" });
      r.all = await q.invoke("plugin:webview|get_all_webviews");
      r.inner = await q.invoke("plugin:window|inner_size");
      r.other = await q.invoke("plugin:webview|webview_size", { label: "otra" }).then(() => "answered", (e) => e);
      r.create = await q.invoke("plugin:webview|create_webview", {}).then(() => "answered", (e) => e);
      done(r);
    })().catch((e) => done({ error: String(e) }));
  )JS");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["size"], json({{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(r["size"], r["inner"]);
  EXPECT_EQ(r["position"], json({{"x", 0}, {"y", 0}}));
  EXPECT_EQ(r["all"], json::array({{{"windowLabel", "main"}, {"label", "main"}}}));
  EXPECT_EQ(r["other"], "webview not found: otra");
  EXPECT_EQ(r["create"], "plugin:webview|create_webview not allowed: the window main may not call it");
}

// The window manager and the task bar show the application's icon: the window carries it as _NET_WM_ICON,
// 256 x 256, the blue of the picture at (40, 128) in the window manager's ARGB.
TEST_F(WindowMode, TheWindowCarriesTheApplicationsIcon) {
  if (!on_path("xprop")) GTEST_SKIP() << "xprop is needed";
  std::string window = qt::run_program({"xdotool", "search", "--name", "^Quorvina by Harnomelle$"}, env).out;
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty());
  const std::string pixel = "$" + std::to_string(2 + 128 * 256 + 40);
  EXPECT_EQ(qt::run_program({"xprop", "-id", window, "-notype", "-f", "_NET_WM_ICON", "32x",
                             " $0 $1 " + pixel, "_NET_WM_ICON"},
                            env)
                .out,
            "_NET_WM_ICON 0x100 0x100 0xff1d6fb8");
}

// WebAssembly with threads: the page is cross-origin isolated, and shared memory is handed to a worker and
// written there, under the page's headers, with which its own files still load.
TEST_F(WindowMode, ThePageIsCrossOriginIsolatedSharesMemoryWithWorkersAndItsOwnFilesStillLoad) {
  json r = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const r = { isolated: crossOriginIsolated, secure: isSecureContext, origin: location.origin,
                  sharedArrayBuffer: typeof SharedArrayBuffer };
      try {
        r.bufferBytes = new SharedArrayBuffer(16).byteLength;
        const memory = new WebAssembly.Memory({ initial: 1, maximum: 4, shared: true });
        r.memoryShared = memory.buffer instanceof SharedArrayBuffer;
        const worker = new Worker(URL.createObjectURL(new Blob(
            ["onmessage = (e) => { Atomics.store(new Int32Array(e.data), 0, 42); postMessage(0); };"],
            { type: "text/javascript" })));
        await new Promise((res) => { worker.onmessage = res; worker.postMessage(memory.buffer); });
        r.writtenByWorker = new Int32Array(memory.buffer)[0];
      } catch (e) {
        r.sharing = String(e);
      }
      r.files = {};
      for (const path of ["/index.html", "/bridge.js", "/start.js", "/icono.png"]) {
        const answer = await fetch(path);
        r.files[path] = [answer.status, (await answer.arrayBuffer()).byteLength > 0];
      }
      r.embedder = (await fetch("/index.html")).headers.get("cross-origin-embedder-policy");
      const img = document.querySelector("img");
      r.picture = img.complete && img.naturalWidth;
      r.page = document.getElementById("estado").textContent;
      done(r);
    })().catch((e) => done({ error: String(e) }));
  )JS");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_FALSE(r.contains("sharing")) << r["sharing"];
  EXPECT_EQ(r["isolated"], true);
  EXPECT_EQ(r["secure"], true);
  EXPECT_EQ(r["origin"], "http://quorvina.localhost");
  EXPECT_EQ(r["sharedArrayBuffer"], "function");
  EXPECT_EQ(r["bufferBytes"], 16);
  EXPECT_EQ(r["memoryShared"], true);
  EXPECT_EQ(r["writtenByWorker"], 42);
  const json loaded = {200, true};
  EXPECT_EQ(
      r["files"],
      json({{"/index.html", loaded}, {"/bridge.js", loaded}, {"/start.js", loaded}, {"/icono.png", loaded}}));
  EXPECT_EQ(r["embedder"], "require-corp");
  EXPECT_EQ(r["picture"], 256);
  EXPECT_EQ(r["page"], "Listo (es)");
}

// When the host cannot serve the page over HTTP it comes from the application's scheme, and its calls reach
// the host the same way.
TEST_F(WindowMode, OnTheSchemeThePageStillReachesTheHost) {
  driver.navigate("quorvina://localhost/index.html");
  ASSERT_EQ(driver.url(), "quorvina://localhost/index.html");
  json r = driver.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    (async () => {
      const q = window.quorvina;
      done({ version: await q.invoke("plugin:app|version"),
             refused: await q.invoke("plugin:dialog|open", {}).then(() => "answered", (e) => e) });
    })().catch((e) => done({ error: String(e) }));
  )JS");
  EXPECT_EQ(r, json({{"version", "1.0.38"},
                     {"refused", "plugin:dialog|open not allowed: the window main may not call it"}}));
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
  // WebKit's processes end after the host; the folders go once they have.
  quorvina::testing::wait_for_processes_with("XDG_DATA_HOME=" + (root.path() / "data").string());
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
