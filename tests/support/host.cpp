/*
 * Starts a real host process, reads the address line it prints, and then speaks plain HTTP/1.1 to
 * it over loopback sockets. start_quorvina spawns the child with an environment of its own and a
 * pipe on standard output; the Host constructor takes the port and token from the first line of
 * that pipe, and the later requests rest on both. Host::request opens a fresh Client per call,
 * while events arrive on a separate long-lived connection that a background thread reads into
 * events_ under events_m_.
 */
#include "support/host.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace quorvina::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

fs::path quorvina_executable() {
  if (const char* e = std::getenv("QUORVINA_EXE")) return e;
  return QV_DEFAULT_EXE;
}

namespace {

std::vector<std::string> build_env(const std::map<std::string, std::string>& extra) {
  // One entry per name, so a later assignment replaces an earlier one.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // The split is at the first '=': "A=b=c" gives the name "A" and the value "b=c". An entry
    // without '=' is dropped.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The host must not see the display or the desktop's folders of the person running the tests.
  for (const char* k : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_DIRS",
                        "XDG_CONFIG_DIRS"})
    env.erase(k);
  // Added after the erasures, so a test can still hand the host a DISPLAY of its choice.
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Takes one byte per read so that nothing beyond the newline is consumed; what follows stays in
// the pipe for Host::rest_of_stdout.
std::string read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      break;
    } else {
      usleep(2000);
    }
  }
  // Reached on end of file, on a read error and at the deadline alike; the message carries the
  // part of the line that did come.
  throw std::runtime_error("quorvina printed no address line (got: " + line + ")");
}

}  // namespace

Started start_quorvina(const fs::path& root, const Host::Options& options,
                       const std::vector<std::string>& args, const fs::path& cwd) {
  std::map<std::string, std::string> env = {
      {"HOME", (root / "home").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_RUNTIME_DIR", (root / "run").string()},
      {"XDG_DOCUMENTS_DIR", (root / "home" / "Documents").string()},
      {"TMPDIR", (root / "tmp").string()},
  };
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // Walked backwards so that the folders keep their order: {"a", "b"} before "/bin" becomes
  // "b:/bin", then "a:b:/bin".
  for (auto it = options.path_prepend.rbegin(); it != options.path_prepend.rend(); ++it)
    path = *it + ":" + path;
  env["PATH"] = path;
  // Applied last, so a test's own values win even over HOME, TMPDIR and PATH as set above.
  for (const auto& [k, v] : options.env) env[k] = v;
  auto env_strings = build_env(env);

  fs::path exe = options.executable.empty() ? quorvina_executable() : options.executable;
  std::vector<std::string> argv_strings = {exe.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());

  int out[2];
  // Close-on-exec keeps both ends out of other children the tests start; the dup2 below gives this
  // child descriptor 1 without that flag.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in the child in the order added, so the test's own working folder stays as it
  // is, and a relative stderr_file or executable is resolved against `cwd`.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  if (options.stderr_file)
    posix_spawn_file_actions_addopen(&fa, 2, options.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  // These arrays only point into argv_strings and env_strings, which must stay alive and unchanged
  // until the spawn returns.
  std::vector<char*> argv, envp;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The path is used as it stands, without a search of PATH. Failure comes back as the return
  // value, not in errno.
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent's write end is closed straight after the spawn; while it stayed open, reads from
  // out[0] would never see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("could not start " + exe.string());
  }
  // The caller now owns both: it must reap the pid and close the descriptor.
  return Started{pid, out[0]};
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A normal exit gives its own code; a death by signal gives 128 plus the signal, so SIGKILL
    // (9) gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // No such child, for instance one already reaped, also yields nothing.
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so even a limit of zero notices a child that has already ended. The
    // blocking waitpid after the kill leaves no zombie behind.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    usleep(5000);
  }
}

Ran run_host_to_end(const fs::path& root, Host::Options options, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit, const fs::path& cwd) {
  // Counts across all calls in this test process, so runs that share a root get separate files:
  // stderr-1, stderr-2 and so on.
  static std::atomic<int> serial = 0;
  const fs::path err = root / "tmp" / ("stderr-" + std::to_string(++serial));
  fs::create_directories(err.parent_path());
  // Replaces a stderr_file the caller may have set; `options` is a copy, so the caller's own is
  // untouched.
  options.stderr_file = err;
  auto started = start_quorvina(root, options, args, cwd);
  Ran ran;
  ran.status = wait_exit(started.pid, limit);
  char buffer[4096];
  for (ssize_t n; (n = ::read(started.out, buffer, sizeof buffer)) > 0;) ran.out.append(buffer, n);
  ::close(started.out);
  ran.err = slurp(err);
  return ran;
}

std::string read_address_line(int fd, std::chrono::seconds limit) {
  return read_line(fd, limit);
}

Host::Host(Options options) {
  if (options.root) {
    root_ = *options.root;
  } else {
    // Declared before the other members and so destroyed after them: the folder goes only once the
    // destructor's body has ended the process. A root given in the options is left in place.
    own_root_.emplace();
    root_ = own_root_->path();
  }
  // Existing folders are accepted, so a second Host can start on the data an earlier one left.
  for (const char* d : {"home", "home/Documents", "data", "run", "tmp"}) fs::create_directories(root_ / d);
  // The XDG base directory specification asks for a runtime folder that only its owner can access
  // (0700).
  fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);

  std::vector<std::string> args = {"--headless"};
  args.insert(args.end(), options.args.begin(), options.args.end());
  Started started = start_quorvina(root_, options, args);
  pid_ = started.pid;
  stdout_fd_ = started.out;
  std::string line = read_line(stdout_fd_, std::chrono::seconds(20));
  // http://127.0.0.1:PORT/#token=TOKEN
  auto colon = line.find(':', 7);
  auto slash = line.find('/', colon);
  auto tok = line.find("#token=");
  if (!line.starts_with("http://127.0.0.1:") || colon == std::string::npos || tok == std::string::npos)
    throw std::runtime_error("unexpected address line: " + line);
  port_ = std::stoi(line.substr(colon + 1, slash - colon - 1));
  token_ = line.substr(tok + 7);
}

// The order matters: the shutdown wakes the events thread from a blocking read, the join waits for
// it, and only then is the descriptor closed, so its number cannot be reused while the thread
// still reads from it.
Host::~Host() {
  if (pid_ > 0) kill(SIGKILL);
  if (events_fd_ >= 0) ::shutdown(events_fd_, SHUT_RDWR);
  if (events_thread_.joinable()) events_thread_.join();
  if (events_fd_ >= 0) ::close(events_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// Waits without a limit, so the signal must be one that ends the process. Clearing pid_ makes a
// second call do nothing, so a pid the system has reused is not signalled.
void Host::kill(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Client::Client(int port, std::chrono::milliseconds timeout) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) throw std::runtime_error("cannot connect to the host");
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs. A timeout of zero would mean no limit at all to the socket.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test program. A partial send goes round again with the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<Response> Client::response() {
  for (;;) {
    // A parser handles one message, so each answer, interim ones included, gets a new one. Bytes
    // beyond that message stay in pending_ for the next round or the next call.
    http::response_parser<http::string_body> parser;
    // 8 GiB, in place of Beast's much smaller default, so that large files can be fetched whole.
    parser.body_limit(std::uint64_t{8} << 30);
    // Without eager, put() would stop after the header instead of going on into the body.
    parser.eager(true);
    for (;;) {
      beast::error_code ec;
      if (!pending_.empty()) {
        std::size_t used = parser.put(asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (!ec && parser.is_done()) break;
        // need_more only means that the buffered bytes end in mid-element; they are kept, and more
        // are received below.
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (!ec && used > 0) continue;
      }
      char buf[1 << 16];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!parser.got_some()) return std::nullopt;  // closed before any answer (a killed host)
        // An answer without a length ends when the connection does, and this completes it; one cut
        // short of its Content-Length fails here.
        parser.put_eof(ec);
        if (!ec && parser.is_done()) break;
        return std::nullopt;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    auto res = parser.release();
    if (res.result_int() / 100 == 1) continue;  // an interim "100 Continue" comes before the answer
    Response out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // When a header is repeated, the last value stays.
      out.headers[name] = std::string(f.value());
    }
    // The lookup adds an empty "content-type" entry when the answer had none.
    out.content_type = out.headers["content-type"];
    out.body = std::move(res.body());
    return out;
  }
}

bool Client::closed_by_host() {
  for (;;) {
    char buf[1 << 16];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as closed, a timeout (EAGAIN) does not. Bytes skipped here are gone for a
    // later response().
    if (n < 0) return errno == ECONNRESET || errno == EPIPE;
  }
}

namespace {

// A request's head, its Content-Length that of a body of `length` bytes.
std::string request_head(const std::string& method, const std::string& target, const HeaderList& headers,
                         std::size_t length) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Added after the caller's headers and for every method, so a GET without a body says 0.
  out += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  return out;
}

}  // namespace

std::string request_bytes(const std::string& method, const std::string& target, const HeaderList& headers,
                          std::string_view body) {
  return request_head(method, target, headers, body.size()).append(body);
}

std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The line looks like "VmRSS:   1234 kB": stoull skips the blanks and stops at the unit, giving
  // 1234 * 1024 = 1263616 bytes.
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::string Host::rest_of_stdout() {
  std::string out;
  // While the process runs, a read would block waiting for more output, so the result is empty
  // until kill() has cleared pid_.
  if (pid_ > 0 || stdout_fd_ < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(stdout_fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

Response Host::request(const std::string& method, const std::string& target, std::string_view body,
                       const HeaderList& headers, bool bare) {
  HeaderList all;
  bool has_host = false, has_token = false;
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, "host")) has_host = true;
    if (beast::iequals(k, "x-quorvina-token")) has_token = true;
  }
  // `bare` leaves out only these two defaults; Connection and Content-Length are still sent.
  if (!bare && !has_host) all.emplace_back("Host", "127.0.0.1:" + std::to_string(port_));
  if (!bare && !has_token) all.emplace_back("x-quorvina-token", token_);
  all.insert(all.end(), headers.begin(), headers.end());
  all.emplace_back("Connection", "close");
  Client client(port_, std::chrono::minutes(5));
  // The head, then the body straight from the caller's bytes: a large body is not copied on the way.
  std::string head = request_head(method, target, all, body.size());
  // Up to and including 65536 bytes, head and body go out in one buffer. Send results are not
  // checked: what decides is whether an answer can be read.
  if (body.size() <= 64 * 1024) {
    client.send(head.append(body));
  } else {
    client.send(head);
    client.send(body);
  }
  auto res = client.response();
  if (!res) throw std::runtime_error("no answer to " + method + " " + target);
  return std::move(*res);
}

Response Host::invoke(const std::string& command, const nlohmann::json& args, const HeaderList& headers) {
  HeaderList h = headers;
  h.emplace_back("Content-Type", "application/json");
  return request("POST", "/ipc/" + command, args.dump(), h);
}

Response Host::invoke_raw(const std::string& command, std::string_view body, const HeaderList& headers) {
  HeaderList h = headers;
  h.emplace_back("Content-Type", "application/octet-stream");
  return request("POST", "/ipc/" + command, body, h);
}

Response Host::get(const std::string& target) {
  return request("GET", target, "", {});
}

void Host::start_events() {
  // The thread stays joinable after its stream has ended, so the stream is opened once per Host
  // and not again.
  if (events_thread_.joinable()) return;
  int fd = connect_loopback(port_);
  if (fd < 0) throw std::runtime_error("cannot connect for events");
  std::string req = "GET /events?token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nAccept: text/event-stream\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
    throw std::runtime_error("write");
  // Must be set before the thread starts, since the thread reads from this member.
  events_fd_ = fd;
  // Wait for the stream's opening comment, so that no event emitted afterwards is missed.
  std::string got;
  while (got.find(": open\n\n") == std::string::npos) {
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("events stream closed: " + got);
    got.append(buf, static_cast<std::size_t>(n));
  }
  // The marker is 8 bytes long. Events that came in the same read as it are handed to the thread,
  // not lost.
  std::string rest = got.substr(got.find(": open\n\n") + 8);
  events_thread_ = std::thread([this, rest]() mutable {
    std::string buffer = std::move(rest);
    for (;;) {
      std::size_t end;
      // A blank line ends a frame; an unfinished one waits in `buffer` for the next read. "event:
      // a\ndata: {}\n\n" gives the name "a" and the data "{}".
      while ((end = buffer.find("\n\n")) != std::string::npos) {
        std::string frame = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        Event ev;
        std::string data;
        std::size_t pos = 0;
        while (pos < frame.size()) {
          auto nl = frame.find('\n', pos);
          std::string line = frame.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
          pos = nl == std::string::npos ? frame.size() : nl + 1;
          if (line.starts_with("event: ")) ev.name = line.substr(7);
          if (line.starts_with("data: ")) data += line.substr(6);
        }
        // Frames without a name, such as comments, are not events.
        if (ev.name.empty()) continue;
        // With exceptions off, malformed data gives a discarded value; an exception escaping this
        // thread would end the whole test program.
        ev.payload = nlohmann::json::parse(data, nullptr, false);
        ev.data = data;
        std::lock_guard lock(events_m_);
        events_.push_back(std::move(ev));
        events_cv_.notify_all();
      }
      char buf[4096];
      ssize_t n = ::read(events_fd_, buf, sizeof buf);
      if (n <= 0) return;
      buffer.append(buf, static_cast<std::size_t>(n));
    }
  });
}

std::optional<Event> Host::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  start_events();
  std::unique_lock lock(events_m_);
  std::optional<Event> found;
  // The condition is tested before the first wait, so an event already collected returns at once.
  // Events are not removed: a second call with the same name returns the same first match.
  events_cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (e.name == name) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<Event> Host::events() {
  start_events();
  std::lock_guard lock(events_m_);
  // A copy made under the lock, as the thread may grow the vector at any moment.
  return events_;
}

}  // namespace quorvina::testing
