// Starts a stand-in server of tests/standin/ (Python over TLS, certificates made at start) and drives it
// through its control lines: program routes, read the requests it got. Header-only, so that the unit
// tests beside the modules use it too.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quorvina::testing {

// A request as the stand-in recorded it.
struct Recorded {
  std::string method;
  std::string target;  // path and query
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;                                          // as UTF-8, bad bytes replaced
  std::size_t length = 0;                                    // the body's exact length
  std::string sha256;                                        // and its SHA-256 digest, in hexadecimal
  int port = 0;                                              // the port of the listener that took it

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class StandIn {
 public:
  // `script`: a file of tests/standin/ ("backend.py", or "standin.py" for the bare server).
  explicit StandIn(const std::string& script = "backend.py") {
    std::string path = std::string(QV_TESTS_DIR) + "/standin/" + script;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {"python3", "-u", path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("could not start python3");
    auto hello = nlohmann::json::parse(read_line());
    port_ = hello.at("port").get<int>();
    ca_file_ = hello.at("ca_file").get<std::string>();
  }
  ~StandIn() {
    if (to_ >= 0) {
      std::string quit = "{\"op\":\"quit\"}\n";
      (void)!::write(to_, quit.data(), quit.size());
      ::close(to_);
    }
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& ca_file() const { return ca_file_; }

  // One control operation and its answer.
  nlohmann::json control(const nlohmann::json& op) {
    std::lock_guard lock(m_);
    std::string line = op.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("stand-in control write failed");
    auto answer = nlohmann::json::parse(read_line());
    if (answer.contains("error")) throw std::runtime_error("stand-in: " + answer["error"].dump());
    return answer;
  }

  // Answers `method` `path` (any method when empty) with `response` (see tests/standin/standin.py);
  // `times` > 0: only that many times.
  void route(const std::string& method, const std::string& path, const nlohmann::json& response,
             int times = 0) {
    nlohmann::json op = {{"op", "route"}, {"path", path}, {"response", response}};
    if (!method.empty()) op["method"] = method;
    if (times > 0) op["times"] = times;
    control(op);
  }
  void clear() { control({{"op", "clear"}}); }

  // One more listener with the same routes and record: over TLS with the same certificate (so another
  // origin the host trusts as it trusts this one), or plain HTTP. Its port.
  int listen(bool tls) { return control({{"op", "listen"}, {"tls", tls}})["port"].get<int>(); }

  // The recorded requests, or those after the first `since`.
  std::vector<Recorded> requests(std::size_t since = 0) {
    std::vector<Recorded> out;
    const auto answer = control({{"op", "requests"}, {"since", since}});
    for (const auto& r : answer["requests"]) {
      Recorded rec{r["method"],           r["target"],           r["path"],         r["query"], {}, r["body"],
                   r.value("length", 0u), r.value("sha256", ""), r.value("port", 0)};
      for (const auto& h : r["headers"]) rec.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(rec));
    }
    return out;
  }
  // The recorded requests whose path is `path`.
  std::vector<Recorded> requests(const std::string& path) {
    std::vector<Recorded> out;
    for (auto& r : requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

 private:
  std::string read_line() {
    std::string line;
    char c;
    while (true) {
      ssize_t n = ::read(from_, &c, 1);
      if (n == 1) {
        if (c == '\n') return line;
        line.push_back(c);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        throw std::runtime_error("stand-in ended (got: " + line + ")");
      }
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int port_ = 0;
  std::string ca_file_;
  std::mutex m_;
};

}  // namespace quorvina::testing
