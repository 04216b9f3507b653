// Starts the real `quorvina --headless` in a temporary folder and talks to it over the bridge.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"

namespace quorvina::testing {

struct Response {
  int status = 0;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct Event {
  std::string name;
  nlohmann::json payload;
  std::string data;  // the payload as sent (its keys in their order)
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A connected TCP socket to 127.0.0.1:`port` (close-on-exec), or -1.
int connect_loopback(int port);

// One connection to the bridge that writes bytes exactly as given and reads the answers as they come, so
// that a test can send what no well-behaved client would (fields of any length, a body announced and
// never sent). Reads give up after `timeout` (a liveness bound, not a measure).
class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False once the host has closed its side.
  bool send(std::string_view bytes);
  // The next final answer (interim 1xx answers are skipped); nothing when the connection ends first or the
  // timeout passes.
  std::optional<Response> response();
  // Whether the host closes the connection within the timeout (whatever it sends before is skipped).
  bool closed_by_host();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// The bytes of one HTTP/1.1 request with a Content-Length; `headers` go as given, in order.
std::string request_bytes(const std::string& method, const std::string& target, const HeaderList& headers,
                          std::string_view body);

// The resident memory of a process (VmRSS), in bytes.
std::size_t resident_bytes(pid_t pid);

class Host {
 public:
  struct Options {
    std::vector<std::string> args{};           // after --headless
    std::map<std::string, std::string> env{};  // added to (or replacing) the environment
    std::optional<fs::path> root{};            // home of the instance; a fresh TempDir when absent
    std::vector<std::string> path_prepend{};   // folders put first on PATH (stand-in programs)
    fs::path executable{};                     // default: the built quorvina
    std::optional<fs::path> stderr_file{};     // standard error goes there (default: the test's own)
  };

  explicit Host(Options options);
  Host() : Host(Options{}) {}
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Its folders: HOME=root/home, XDG_DATA_HOME=root/data, XDG_RUNTIME_DIR=root/run, TMPDIR=root/tmp,
  // Documents=root/home/Documents.
  const fs::path& root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path data_home() const { return root_ / "data"; }
  fs::path app_data() const { return root_ / "data" / "com.harnomelle.quorvina"; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path documents() const { return root_ / "home" / "Documents"; }

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }

  // POST /ipc/<command> with a JSON object of arguments.
  Response invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                  const HeaderList& headers = {});
  // POST /ipc/<command> with a raw body (application/octet-stream).
  Response invoke_raw(const std::string& command, std::string_view body, const HeaderList& headers = {});
  // GET of a served file.
  Response get(const std::string& target);
  // Any request; the token and Host headers are added unless given in `headers` or `bare` is set.
  Response request(const std::string& method, const std::string& target, std::string_view body,
                   const HeaderList& headers, bool bare = false);

  // Events from /events, collected from the moment of the first call.
  std::optional<Event> wait_event(const std::string& name, std::chrono::milliseconds timeout);
  std::vector<Event> events();

  // Sends a signal and waits for the process to end (SIGKILL by default).
  void kill(int signal = 9);
  bool running() const { return pid_ > 0; }
  // Everything the process wrote to standard output after the address line; only once it has ended.
  std::string rest_of_stdout();

 private:
  void start_events();

  std::optional<TempDir> own_root_;
  fs::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  int stdout_fd_ = -1;

  std::thread events_thread_;
  int events_fd_ = -1;
  std::mutex events_m_;
  std::condition_variable events_cv_;
  std::vector<Event> events_;
};

// The built quorvina executable.
fs::path quorvina_executable();

// A process of the executable started as Host starts one: the folders of `root` (see Host::root) and the
// rest of `options`, `args` after the program (no --headless added), working folder `cwd` (when given),
// standard output on a pipe.
struct Started {
  pid_t pid = -1;
  int out = -1;
};
Started start_quorvina(const fs::path& root, const Host::Options& options,
                       const std::vector<std::string>& args, const fs::path& cwd = {});
// Waits up to `limit` for a child to end: its exit status; nothing when it still ran (it is then killed).
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);
// What a program run to its end left: its exit status (nothing when it outlived its limit and was killed),
// its standard output and its standard error.
struct Ran {
  std::optional<int> status;
  std::string out, err;
};
// Starts the program as start_quorvina does, its standard error in a new file under `root`/tmp, and waits
// up to `limit` for it to end.
Ran run_host_to_end(const fs::path& root, Host::Options options, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit, const fs::path& cwd = {});
// The first line a process prints (its address in headless mode); throws when none comes within `limit`.
std::string read_address_line(int fd, std::chrono::seconds limit);

}  // namespace quorvina::testing
