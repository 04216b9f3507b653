// Window mode under test: a virtual display (Xvfb), WebKitWebDriver on loopback and a small client of it.
// Header-only; used by the window tests and the window benchmark.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/host.hpp"

namespace quorvina::testing {

namespace http = boost::beast::http;
using nlohmann::json;
using namespace std::chrono_literals;

// The shell does the search, and its exit status of 0 means that the program was found.
inline bool on_path(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts `args` with `env`, standard input from /dev/null and standard output to /dev/null, or to the
// caller's descriptor `out` (`other_end`, the pipe's other end, closed in the child); -1 when it cannot.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out = -1,
                   int other_end = -1) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out < 0) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_addclose(&fa, other_end);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A program run to its end (Ran, of host.hpp): its exit status (none when it could not start or was killed)
// and what it wrote on standard output.
inline Ran run_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = spawn(args, env, fds[1], fds[0]);
  ::close(fds[1]);
  Ran ran;
  char buf[4096];
  for (ssize_t n; pid > 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    ran.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (pid > 0) ran.status = wait_exit(pid, 60s);
  return ran;
}

// Does nothing for a pid of 0 or below, so callers may pass the -1 of a process that never
// started.
inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, 5s)) ::kill(pid, SIGKILL);
}

// A virtual display on a number that Xvfb itself finds free (-displayfd), so tests may start at once.
struct VirtualDisplay {
  pid_t pid = -1;
  // Stays empty when the display did not start, with `pid` at -1; the constructor does not throw,
  // so users must check.
  std::string name;
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Descriptor 3 is the one named after -displayfd in the arguments below.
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
    // The write end is closed above, so an Xvfb that exits early shows as end of file. Each byte
    // may take up to 20 seconds; for "99" and a newline the loop collects two digits and the name
    // becomes ":99".
    pollfd p{fds[0], POLLIN, 0};
    while (pid > 0 && ::poll(&p, 1, 20000) == 1) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    // No digit came: the spawn failed, Xvfb ended or the wait ran out. Resetting `pid` keeps the
    // destructor from signalling that number again.
    if (number.empty()) {
      stop(pid);
      pid = -1;
      return;
    }
    name = ":" + number;
  }
  ~VirtualDisplay() { stop(pid); }
};

// Port 0 makes the system choose a free port; the acceptor closes on return, so that the driver
// can bind it.
inline int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The processes other than this one whose environment holds `entry` ("NAME=value") exactly.
inline std::vector<pid_t> processes_with_env(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    for (std::string var; std::getline(in, var, '\0');) {
      if (var == entry) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// Waits until no process runs with `entry` in its environment: WebKit's network and web processes outlive
// the window host by a moment, still writing their storage into the data folder, so a test removes its
// folders only once they are gone. Any left after a while (a liveness bound) are killed.
inline void wait_for_processes_with(const std::string& entry) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  bool killed = false;
  for (auto left = processes_with_env(entry); !left.empty(); left = processes_with_env(entry)) {
    if (std::chrono::steady_clock::now() > deadline) {
      if (killed) return;
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      killed = true;
      deadline = std::chrono::steady_clock::now() + 5s;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// A WebDriver client: JSON over HTTP to the driver on loopback.
struct Driver {
  pid_t pid = -1;
  int port = 0;
  std::string session;
  std::string data_entry;  // XDG_DATA_HOME=... of the session's processes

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
  // Loads `url` in the session's web view, as a person typing it would, and waits for it to load.
  json navigate(const std::string& url) {
    return call(http::verb::post, "/session/" + session + "/url", {{"url", url}});
  }
  // The address of the page that the web view shows.
  std::string url() { return call(http::verb::get, "/session/" + session + "/url")["value"]; }
  json execute_async(const std::string& script) {
    return call(http::verb::post, "/session/" + session + "/execute/async",
                {{"script", script}, {"args", json::array()}})["value"];
  }
};

// The environment of a window-mode host in the folders of `root` (as Host lays them out) on `display`.
inline std::vector<std::string> window_env(const fs::path& root, const std::string& display) {
  for (const char* d : {"home/Documents", "data", "run", "tmp"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  // The complete environment, since spawn adds nothing: a variable that is not listed here does
  // not reach the host.
  return {
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "DISPLAY=" + display,
      "HOME=" + (root / "home").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "XDG_DOCUMENTS_DIR=" + (root / "home" / "Documents").string(),
      "TMPDIR=" + (root / "tmp").string(),
      "GTK_USE_PORTAL=0",
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
  };
}

// Starts the driver with `env` and a session on the real executable with automation allowed and `args`
// after it; the error, or nothing when the session is open.
inline std::optional<std::string> open_session(Driver& driver, const std::vector<std::string>& env,
                                               const std::vector<std::string>& args) {
  driver.port = free_port();
  for (const auto& e : env) {
    if (e.starts_with("XDG_DATA_HOME=")) driver.data_entry = e;
  }
  driver.pid = spawn({"WebKitWebDriver", "--port=" + std::to_string(driver.port)}, env);
  if (driver.pid <= 0 || !driver.wait_ready()) return "WebKitWebDriver did not start";
  json browser_args = json::array({"--automation"});
  for (const auto& a : args) browser_args.push_back(a);
  json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions",
                    {{"binary", quorvina_executable().string()}, {"args", browser_args}}}}}}}};
  json created = driver.call(http::verb::post, "/session", caps);
  if (!created["value"].contains("sessionId")) return created.dump();
  driver.session = created["value"]["sessionId"];
  driver.call(http::verb::post, "/session/" + driver.session + "/timeouts", {{"script", 600000}});
  return std::nullopt;
}

// Ends the session (and with it the window) and the driver, and waits for the host and WebKit's processes
// to end.
inline void close_session(Driver& driver) {
  if (!driver.session.empty()) {
    try {
      driver.call(http::verb::delete_, "/session/" + driver.session);
    } catch (...) {
    }
    driver.session.clear();
  }
  stop(driver.pid);
  driver.pid = -1;
  if (driver.data_entry.empty()) return;
  // The host outlives its session (the page decides about closing the window): it is ended here, and its
  // web processes with it.
  for (pid_t pid : processes_with_env(driver.data_entry)) {
    std::error_code ec;
    if (fs::equivalent(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), quorvina_executable(),
                       ec))
      ::kill(pid, SIGTERM);
  }
  wait_for_processes_with(driver.data_entry);
}

}  // namespace quorvina::testing
