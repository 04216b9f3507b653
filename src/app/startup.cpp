#include "app/startup.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "app/assets.hpp"
#include "app/commands.hpp"
#include "app/options.hpp"
#include "files/file_commands.hpp"
#include "host/app.hpp"
#include "host/dispatcher.hpp"
#include "host/file_scope.hpp"
#include "host/runtime.hpp"
#include "host/states.hpp"
#include "platform/bridge_service.hpp"
#include "platform/end_signals.hpp"
#include "platform/http_bridge.hpp"
#include "platform/process.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "platform/thread.hpp"
#include "platform/window/desktop_app.hpp"
#include "production/nest_jobs.hpp"
#include "production/tiff_commands.hpp"
#include "recovery/commands.hpp"
#include "recovery/session.hpp"
#include "shell/shell.hpp"
#include "updates/updates.hpp"

namespace quorvina::app {
namespace {

// Events go to the bridge once it is serving; a failure to deliver is ignored.
class BridgeEvents : public host::EventSink {
 public:
  void attach(platform::HttpBridge* bridge) {
    std::lock_guard lock(m_);
    bridge_ = bridge;
  }
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(m_);
    if (bridge_) bridge_->emit(event, payload);
  }

 private:
  std::mutex m_;
  platform::HttpBridge* bridge_ = nullptr;
};

// Window mode: events run as scripts in the page.
class PageEvents : public host::EventSink {
 public:
  explicit PageEvents(platform::DesktopApp& desktop) : desktop_(desktop) {}
  void emit(std::string_view event, std::string payload) override {
    desktop_.emit(std::string(event), std::move(payload));
  }

 private:
  platform::DesktopApp& desktop_;
};

platform::BridgeResponse to_answer(host::Result<host::Reply> result) {
  platform::BridgeResponse a;
  if (!result) {
    a.status = 400;
    a.content_type = "text/plain; charset=utf-8";
    a.body = std::move(result.error());
  } else if (result->kind == host::Reply::Kind::Bytes) {
    a.content_type = "application/octet-stream";
    a.body = std::move(result->data);
  } else {
    a.content_type = "application/json";
    a.body = std::move(result->data);
  }
  return a;
}

// Turns a bridge call into a command call. The JSON text is not read here, on a network thread, but by the
// dispatcher where the command runs.
host::Call to_call(platform::BridgeCall& in) {
  host::Call call;
  call.streamed = std::move(in.sink);
  call.name = std::move(in.command);
  call.is_json = in.is_json;
  call.body = std::move(in.body);
  if (call.is_json && call.body.find_first_not_of(" \t\r\n") == std::string::npos) call.body = "{}";
  for (auto& [k, v] : in.headers) call.headers.add(std::move(k), std::move(v));
  return call;
}

// The bridge's limits; QUORVINA_BRIDGE_<LIMIT> in the environment overrides each (the tests make them short).
platform::HttpLimits http_limits() {
  platform::HttpLimits limits;
  auto number = [](const char* name) -> std::optional<std::uint64_t> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (*end) return std::nullopt;
    return n;
  };
  using ms = std::chrono::milliseconds;
  if (auto n = number("QUORVINA_BRIDGE_IDLE_MS")) limits.idle_timeout = ms(*n);
  if (auto n = number("QUORVINA_BRIDGE_HEADER_MS")) limits.header_timeout = ms(*n);
  if (auto n = number("QUORVINA_BRIDGE_TRANSFER_MS")) limits.transfer_timeout = ms(*n);
  if (auto n = number("QUORVINA_BRIDGE_CONNECTIONS")) limits.max_connections = *n;
  if (auto n = number("QUORVINA_BRIDGE_WAITING")) limits.max_waiting = *n;
  if (auto n = number("QUORVINA_BRIDGE_EVENT_BACKLOG")) limits.event_backlog = *n;
  return limits;
}

// Work that runs once the main loop is ready.
void setup_hooks(host::App& app) {
  recovery::setup_app(app);
}

void register_states(host::App& app) {
  app.manage<host::FileScope>();
  app.manage<host::OpenedFiles>();
  app.manage<production::NestJobs>();
  app.manage<production::TiffJobs>();
  app.manage<host::PendingUpdate>();
}

// The single instance comes first: a later launch hands its command line to the running instance and
// ends here, before anything else is built. A running instance that does not take the launch within a few
// seconds is said to be stuck, and this launch ends too: it never becomes a second instance.
std::unique_ptr<platform::SingleInstance> claim_instance(int argc, char** argv, const CommandLine& line) {
  platform::Launch launch;
  for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i]);
  std::error_code ec;
  std::optional<std::string> cwd = std::filesystem::current_path(ec).string();
  const int cwd_error = ec.value();
  if (ec) cwd.reset();
  auto folder = hand_over_folder(line, cwd);
  if (!folder) {
    std::string relative;
    for (const auto& d : line.documents)
      if (!d.starts_with('/')) relative = d;
    std::fprintf(stderr,
                 "quorvina: cannot open %s: the working folder cannot be found (%s), so a relative name "
                 "means nothing; start Quorvina from an existing folder or give the document's full path\n",
                 relative.c_str(), std::strerror(cwd_error));
    std::exit(1);
  }
  launch.cwd = std::move(*folder);
  auto runtime_folder = platform::instance_folder();
  if (!runtime_folder) {
    std::fputs("quorvina: XDG_RUNTIME_DIR is not set; later launches will start instances of their own\n",
               stderr);
    return nullptr;
  }
  platform::SingleInstance::Outcome outcome;
  std::string why;
  auto instance = platform::SingleInstance::acquire(*runtime_folder, launch, outcome, why,
                                                    platform::EndSignals::pending_fd());
  using Outcome = platform::SingleInstance::Outcome;
  switch (outcome) {
    case Outcome::HandedOver: {
      const std::size_t n = line.documents.size();
      const std::string what = n == 0   ? "this launch (it names no document)"
                               : n == 1 ? "this launch's document"
                                        : "this launch's " + std::to_string(n) + " documents";
      std::fprintf(stderr, "quorvina: Quorvina is already running: it took %s, and this launch ends%s\n",
                   what.c_str(),
                   line.headless ? " (--headless starts no second instance: use the running one, or end it "
                                   "first)"
                                 : "");
      std::fflush(nullptr);
      std::_Exit(0);
    }
    case Outcome::NoAnswer:
      std::fprintf(stderr,
                   "quorvina: Quorvina is already running, but %s, so this launch ends without opening "
                   "anything; try again, or end that instance first\n",
                   why.c_str());
      std::fflush(nullptr);
      std::_Exit(1);
    case Outcome::Interrupted:
      platform::EndSignals::end_by_pending();
    case Outcome::First:
      return instance;
    case Outcome::Unavailable:
      break;
  }
  std::fprintf(stderr, "quorvina: running without the single-instance socket: %s\n", why.c_str());
  return nullptr;
}

// The page's own origin in the window: a name of the loopback, the same at every launch (the page's stored
// data belong to it), whose files the web view fetches through a server of the host's as its proxy.
constexpr std::string_view kWindowPageHost = "quorvina.localhost";

// The same service over the web view's scheme: only the application's own page may call, and events go
// as scripts, so /events is refused like any other origin.
void serve_scheme(const platform::BridgeService& service, platform::SchemeRequest in,
                  std::function<void(platform::SchemeResponse)> respond) {
  auto out = [respond](platform::BridgeResponse r) {
    respond(platform::SchemeResponse{r.status, std::move(r.content_type), std::move(r.headers),
                                     std::move(r.body)});
  };
  platform::BridgeRequest request{std::move(in.method), std::move(in.target), std::move(in.headers),
                                  std::move(in.body)};
  const bool own = in.from_own_page;
  auto route = platform::BridgeService::route(request);
  auto refusal = platform::BridgeService::admit(request, route,
                                                [own](const platform::BridgeRequest&, platform::Route r) {
                                                  return own && r != platform::Route::Events;
                                                });
  if (refusal) return out(std::move(*refusal));
  service.answer(std::move(request), route, out);
}

// A WebDriver session may drive the web view only when the launch asks for one and a driver set it up.
bool automation_asked(const host::Config& config) {
  bool flag = false;
  for (const auto& a : config.args) flag = flag || a == "--automation";
  return flag && std::getenv("WEBKIT_INSPECTOR_SERVER");
}

// The embedded page file at `path`, if there is one.
const Asset* find_asset(std::string_view path) {
  for (const auto& a : assets())
    if (a.path == path) return &a;
  return nullptr;
}

// The window's icon: the page's own, as PNG bytes.
std::string window_icon() {
  const Asset* icon = find_asset("/icono.png");
  return icon ? platform::brotli_decode(icon->brotli).value_or("") : std::string();
}

// An update that was installed asks for the program to end and start again; the request waits here until
// the page's service, the window and the single-instance socket are closed.
class RestartRequest {
 public:
  void set(host::Restart restart) {
    std::lock_guard lock(m_);
    restart_ = std::move(restart);
  }
  std::optional<host::Restart> take() {
    std::lock_guard lock(m_);
    return std::exchange(restart_, std::nullopt);
  }

 private:
  std::mutex m_;
  std::optional<host::Restart> restart_;
};

// Ends the process, or, after an update, becomes the new program in it: the same process, so no second
// instance ever meets this one's socket (closed before) or window.
// When the new program does not start, the old one kept beside it goes back in its place and starts.
[[noreturn]] void end_program(std::optional<host::Restart> restart) {
  std::fflush(nullptr);
  if (!restart) std::_Exit(0);
  std::string why = platform::exec_program(restart->program, restart->args);
  std::error_code ec;
  if (!restart->previous.empty()) std::filesystem::rename(restart->previous, restart->program, ec);
  if (restart->previous.empty() || ec) {
    std::fprintf(stderr, "quorvina: the update is installed, but %s could not be started: %s\n",
                 restart->program.c_str(), why.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  std::fprintf(stderr,
               "quorvina: the update could not be started (%s); the previous program is back in its place "
               "and starts again\n",
               why.c_str());
  std::fflush(nullptr);
  why = platform::exec_program(restart->program, restart->args);
  std::fprintf(stderr, "quorvina: the previous program could not be started either: %s\n", why.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void run(int argc, char** argv, const CommandLine& line) {
  // An ending signal from here on ends the program through its own clean-up. Until the main loop runs, one
  // that comes is remembered and ends the loop as soon as it starts.
  platform::EndSignals::install();
  auto instance = claim_instance(argc, argv, line);
  std::atomic<bool> end_asked = false;
  platform::EndSignals::on_signal([&end_asked](int) { end_asked = true; });
  // Every way out that the program takes removes the single-instance socket first.
  auto fail = [&instance](int status) {
    platform::EndSignals::on_signal(nullptr);
    instance.reset();
    std::fflush(nullptr);
    if (status < 0) std::abort();
    std::_Exit(status);
  };

  // The configuration is built on a thread of its own with an 8 MiB stack.
  std::optional<host::Config> config;
  bool started = platform::run_with_stack(8u << 20, [&] { config = host::build_config(argc, argv); });
  if (!started || !config) {
    std::fputs("quorvina: could not build the configuration\n", stderr);
    fail(-1);
  }
  // Window mode needs a display; the page's service is then the web view's scheme.
  std::unique_ptr<platform::DesktopApp> desktop;
  const platform::BridgeService* scheme_service = nullptr;
  host::App* scheme_app = nullptr;
  if (!config->headless) {
    platform::DesktopOptions options{.title = config->window_title, .automation = automation_asked(*config)};
    options.icon_png = window_icon();
    options.serve = [&scheme_service](platform::SchemeRequest r,
                                      std::function<void(platform::SchemeResponse)> done) {
      serve_scheme(*scheme_service, std::move(r), std::move(done));
    };
    options.on_drop = [&scheme_app](std::vector<std::string> paths, double x, double y) {
      shell::on_drag_drop(*scheme_app, paths, x, y);
    };
    options.on_ready = [&scheme_app] { setup_hooks(*scheme_app); };
    std::string why;
    desktop = platform::DesktopApp::open(std::move(options), why);
    if (!desktop) {
      std::fprintf(
          stderr,
          "quorvina: %s. The window needs a graphical session; start \"quorvina --headless\" to serve "
          "the page to a browser instead.\n",
          why.c_str());
      fail(1);
    }
  }

  host::Runtime runtime;
  // This program has started: the one an update kept beside it in case it did not is no longer needed.
  runtime.post_worker([] { updates::drop_kept_program(); });
  // In window mode the main thread is the GTK loop's from the start, so that a later launch taken while
  // this one still starts waits there for the loop.
  if (desktop)
    runtime.set_main_loop(
        [&desktop](std::function<void()> fn) { desktop->desktop().post_main(std::move(fn)); });
  BridgeEvents bridge_events;
  std::optional<PageEvents> page_events;
  if (desktop) page_events.emplace(*desktop);
  host::EventSink& events = desktop ? static_cast<host::EventSink&>(*page_events) : bridge_events;
  host::App app(std::move(*config), platform::system_platform(), events);
  register_states(app);
  host::Dispatcher dispatcher(app, runtime, command_table());
  RestartRequest restart;
  app.set_restarter([&restart, &runtime, &desktop](host::Restart r) {
    restart.set(std::move(r));
    if (desktop)
      desktop->quit();
    else
      runtime.post_main([&runtime] { runtime.stop(); });
  });
  if (instance)
    instance->serve([&runtime](std::function<void()> fn) { runtime.post_main(std::move(fn)); },
                    [&app](platform::Launch launch) { shell::on_second_instance(app, launch); });

  // Together the opener and embedder policies make the page cross-origin isolated. Browsers (headless mode)
  // get "credentialless"; the window's engine gets the policy that it honours.
  platform::HeaderFields page_headers = {
      {"Content-Security-Policy", host::content_security_policy(app.config())},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Embedder-Policy",
       std::string(desktop ? desktop->isolating_embedder_policy() : "credentialless")},
  };
  auto files = [](std::string_view path) -> std::optional<platform::BridgeFile> {
    const Asset* a = find_asset(path);
    if (!a) return std::nullopt;
    return platform::BridgeFile{std::string(a->content_type), a->brotli};
  };
  auto ipc = [&runtime, &dispatcher](platform::BridgeCall in, platform::BridgeService::Respond respond) {
    // Calls are delivered on the main thread, as the shell delivers them to the dispatcher.
    runtime.post_main([&dispatcher, call = std::make_shared<host::Call>(to_call(in)), respond]() mutable {
      bool taken = dispatcher.invoke_handler(
          std::move(*call), [respond](host::Result<host::Reply> r) { respond(to_answer(std::move(r))); });
      if (!taken)
        respond(platform::BridgeResponse{404, "text/plain; charset=utf-8", {}, "command not found"});
    });
  };
  // A large raw body goes where its command takes it while it arrives: write_file's and recovery_save's
  // into their files, when the call will certainly write, and tiff_rows' into the band memory kept for it.
  auto sinks = [&app](const platform::BridgeCall& head,
                      std::uint64_t length) -> std::shared_ptr<platform::BodySink> {
    if (head.is_json) return nullptr;
    host::Headers headers;
    for (const auto& [k, v] : head.headers) headers.add(k, v);
    std::shared_ptr<host::StreamedBody> write;
    if (head.command == "write_file")
      write = files::open_streamed_write(headers, app);
    else if (head.command == "recovery_save")
      write = recovery::open_streamed_save(headers, app);
    else if (head.command == "tiff_rows")
      write = production::kept_band_memory(headers, length, app);
    return write;
  };
  platform::BridgeService service(ipc, files, page_headers, sinks);

  if (desktop) {
    scheme_service = &service;
    scheme_app = &app;
    // The page's files come over HTTP from a server of their own, which the web view reaches as its proxy,
    // so that the engine makes the page cross-origin isolated; its calls still go through the web view.
    // When that server cannot start, the files come from the scheme.
    std::optional<platform::HttpBridge> window_bridge;
    window_bridge.emplace(service, http_limits(), platform::HttpSite{std::string(kWindowPageHost), true});
    try {
      const std::uint16_t port = window_bridge->start();
      desktop->show_page_over_http("http://127.0.0.1:" + std::to_string(port),
                                   "http://" + std::string(kWindowPageHost) + "/index.html");
    } catch (const std::exception& e) {
      window_bridge.reset();
      std::fprintf(stderr,
                   "quorvina: the page's server could not start (%s); the page comes from the application's "
                   "scheme, where it is not cross-origin isolated\n",
                   e.what());
    }
    app.set_desktop(&desktop->desktop());
    // A signal closes the window as its close button does: the page is asked, and the window closes
    // after a short grace whatever the page does (at once on a second signal).
    platform::EndSignals::on_signal([&desktop](int) { desktop->request_close(); });
    if (end_asked) desktop->request_close();
    desktop->run();  // until the window closes
    platform::EndSignals::on_signal(nullptr);
    window_bridge.reset();
    app.set_desktop(nullptr);
    instance.reset();
    end_program(restart.take());
  }

  // Queued before the bridge can queue any call, so that it runs first once the loop is ready: the commands
  // rely on the states it registers.
  runtime.post_main([&app] { setup_hooks(app); });
  platform::HttpBridge bridge(service, http_limits());
  std::uint16_t port = 0;
  try {
    port = bridge.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvina: could not start the bridge: %s\n", e.what());
    fail(-1);
  }
  bridge_events.attach(&bridge);
  std::printf("http://127.0.0.1:%u/#token=%s\n", static_cast<unsigned>(port), bridge.token().c_str());
  std::fflush(stdout);

  auto stop = [&runtime](int) { runtime.post_main([&runtime] { runtime.stop(); }); };
  platform::EndSignals::on_signal(stop);
  if (end_asked) stop(0);
  runtime.run_main();
  platform::EndSignals::on_signal(nullptr);
  bridge_events.attach(nullptr);
  bridge.stop();
  instance.reset();
  end_program(restart.take());
}

int program_main(int argc, char** argv) {
  // A write past the file-size limit fails with EFBIG and a write to a closed connection with EPIPE, both
  // answered to the page; neither signal may end the host. Children get the default actions back.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // The options that answer by themselves do so before anything else starts: no instance, window or
  // configuration is needed.
  std::vector<std::string> args(argv, argv + argc);
  const CommandLine line = read_command_line(args);
  switch (line.action) {
    case CommandLine::Action::Help:
      std::fputs(usage().c_str(), stdout);
      return 0;
    case CommandLine::Action::Version:
      std::printf("quorvina %s\n", host::Config{}.version.c_str());
      return 0;
    case CommandLine::Action::Refuse:
      std::fprintf(stderr, "quorvina: unknown option '%s'\nTry 'quorvina --help' for more information.\n",
                   line.refused.c_str());
      return 2;
    case CommandLine::Action::Run:
      break;
  }
  run(argc, argv, line);
}

}  // namespace quorvina::app
