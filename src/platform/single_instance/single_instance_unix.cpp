// The single-instance socket: a folder of the user's own (0700) under the runtime folder, a lock file that
// makes "is one running? else become it" one step, and a stream socket on which later launches send their
// command line and wait for the running instance to take it.
//
// The running instance serves every later launch from one thread that never blocks: each connection has
// its own buffer and a deadline for its whole message, so a client that sends slowly, or nothing, holds
// only itself. A later launch gives the running one a few seconds in all and then says so, instead of
// starting a second instance.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "platform/single_instance/single_instance.hpp"

namespace quorvina::platform {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMagic[4] = {'Q', 'V', 'L', '1'};
constexpr char kTaken = 'K';
// Later launches being read or waiting for the main thread at once; past this the oldest is dropped.
constexpr std::size_t kMaxPending = 16;
constexpr std::size_t kReadChunk = 64 * 1024;

std::string errno_text(const char* what, int e) {
  return std::string(what) + ": " + std::strerror(e);
}

// Sole owner of a descriptor: moving leaves -1 behind, so each descriptor is closed once. Early
// returns and `continue` rely on this to close sockets and release the file lock.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void put_u32(std::string& out, std::uint32_t v) {
  // Lowest byte first: 300 is 0x12c and is written as 2c 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_text(std::string& out, const std::string& text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

struct Reader {
  std::string_view in;
  bool u32(std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = get_u32(in.data());
    in.remove_prefix(4);
    return true;
  }
  bool text(std::string& t) {
    std::uint32_t n;
    if (!u32(n) || in.size() < n) return false;
    t.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
  }
};

bool peer_is_me(int fd, pid_t* pid = nullptr) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (pid) *pid = cred.pid;
  return cred.uid == ::getuid();
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// The folder exists, is a real folder of this user and nobody else may enter it.
std::optional<std::string> own_folder(const fs::path& folder) {
  // An existing folder is fine here, but it may have been made by someone else, so the checks
  // below apply to it as well.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_text(folder.c_str(), errno);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR check.
  if (::lstat(folder.c_str(), &st) != 0) return errno_text(folder.c_str(), errno);
  if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
  if (st.st_uid != ::getuid()) return folder.string() + " belongs to another user";
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return errno_text(folder.c_str(), errno);
  return std::nullopt;
}

sockaddr_un address_of(const fs::path& socket_path, bool& fits) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket_path.native();
  // Strictly less leaves room for the closing NUL: with Linux's 108-byte sun_path, the longest
  // path is 107 bytes.
  fits = p.size() < sizeof addr.sun_path;
  if (fits) std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// ---- the running instance

// What the loop shares with the work it posts to the main thread, which may run after the loop ended.
struct Shared {
  Fd wake_read, wake_write;  // ids of launches the main thread has taken; a zero id stops the loop
  SingleInstance::PostMain post_main;
  SingleInstance::OnLaunch on_launch;
  void wake(std::uint64_t id) const {
    while (::write(wake_write.get(), &id, sizeof id) < 0 && errno == EINTR) {
    }
  }
};

struct Connection {
  std::uint64_t id = 0;
  Fd fd;
  Clock::time_point deadline;
  std::string data;      // the length in front, then the message
  bool waiting = false;  // handed to the main thread; answered once it has run
};

class UnixInstance final : public SingleInstance {
 public:
  UnixInstance(Fd listener, fs::path lock_path, fs::path socket_path)
      : listener_(std::move(listener)),
        lock_path_(std::move(lock_path)),
        socket_path_(std::move(socket_path)),
        shared_(std::make_shared<Shared>()) {
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) == 0) inode_ = st.st_ino;
    set_nonblocking(listener_.get());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      shared_->wake_read = Fd(fds[0]);
      shared_->wake_write = Fd(fds[1]);
    }
  }

  ~UnixInstance() override {
    if (thread_.joinable()) {
      shared_->wake(0);
      thread_.join();
    }
    listener_.reset();
    // Leave the folder for the next instance: remove our socket, unless another one took its place.
    Fd lock(::open(lock_path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX) == 0) {
      struct stat st {};
      if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(socket_path_.c_str());
    }
  }

  void serve(PostMain post_main, OnLaunch on_launch) override {
    if (shared_->wake_read.get() < 0) return;  // no pipe: later launches find nobody answering
    shared_->post_main = std::move(post_main);
    shared_->on_launch = std::move(on_launch);
    thread_ = std::thread([this] {
      try {
        loop();
      } catch (...) {
        // Out of memory while reading a launch: later launches find nobody answering and say so.
      }
    });
  }

 private:
  void loop() {
    std::deque<Connection> connections;
    std::uint64_t next_id = 1;
    std::vector<pollfd> polled;
    for (;;) {
      polled.clear();
      polled.push_back({shared_->wake_read.get(), POLLIN, 0});
      polled.push_back({listener_.get(), POLLIN, 0});
      Clock::time_point soonest = Clock::time_point::max();
      for (const auto& c : connections) {
        polled.push_back({c.fd.get(), static_cast<short>(c.waiting ? POLLRDHUP : POLLIN | POLLRDHUP), 0});
        if (!c.waiting) soonest = std::min(soonest, c.deadline);
      }
      int timeout = soonest == Clock::time_point::max() ? -1 : millis_until(soonest);
      int n = ::poll(polled.data(), polled.size(), timeout);
      if (n < 0 && errno != EINTR) return;

      // Each connection reads what has come; a message that is whole goes to the main thread, one that
      // breaks the rules or outlives its deadline is dropped (closed without an answer).
      const auto now = Clock::now();
      std::vector<std::uint64_t> dropped;
      for (std::size_t i = 2; i < polled.size(); ++i) {
        Connection& c = connections[i - 2];
        if (c.waiting) {
          // Its launch is already with the main thread; a sender that gave up gets no answer, and its
          // closed connection, left in the set, would wake every round.
          if (polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) dropped.push_back(c.id);
          continue;
        }
        if (polled[i].revents && !read_some(c)) {
          dropped.push_back(c.id);
          continue;
        }
        if (auto launch = complete(c)) {
          if (!*launch || hung_up(c.fd.get())) {
            dropped.push_back(c.id);
            continue;
          }
          c.waiting = true;
          c.data = std::string();
          hand_to_main(c.id, std::move(**launch));
        } else if (now >= c.deadline) {
          dropped.push_back(c.id);
        }
      }
      for (auto id : dropped) std::erase_if(connections, [id](const Connection& c) { return c.id == id; });

      // Launches the main thread has taken are answered; the zero id ends the loop.
      if (polled[0].revents & POLLIN) {
        std::uint64_t id;
        while (::read(shared_->wake_read.get(), &id, sizeof id) == sizeof id) {
          if (id == 0) return;
          for (auto it = connections.begin(); it != connections.end(); ++it)
            if (it->id == id) {
              ::send(it->fd.get(), &kTaken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
              connections.erase(it);
              break;
            }
        }
      }

      if (polled[1].revents & POLLIN) accept_all(connections, next_id);
    }
  }

  void accept_all(std::deque<Connection>& connections, std::uint64_t& next_id) {
    for (;;) {
      Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (peer.get() < 0) {
        // EMFILE and the like: the connection stays queued and the next round takes it.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      if (!peer_is_me(peer.get())) continue;
      if (connections.size() >= kMaxPending) {
        // The oldest one still sending goes first: one whose launch is on its way to the main thread would
        // be sent again by its sender, and opened twice.
        auto oldest = std::find_if(connections.begin(), connections.end(),
                                   [](const Connection& c) { return !c.waiting; });
        connections.erase(oldest != connections.end() ? oldest : connections.begin());
      }
      Connection c;
      c.id = next_id++;
      c.fd = std::move(peer);
      c.deadline = Clock::now() + kMessageLimit;
      connections.push_back(std::move(c));
    }
  }

  // False when the connection ended, failed or announced more than a launch can hold.
  static bool read_some(Connection& c) {
    for (;;) {
      std::size_t want = kReadChunk;
      if (c.data.size() >= 4) {
        std::size_t total = 4 + get_u32(c.data.data());
        if (c.data.size() >= total) return true;
        want = std::min(want, total - c.data.size());
      } else {
        want = 4 - c.data.size();
      }
      const std::size_t had = c.data.size();
      c.data.resize(had + want);
      ssize_t n = ::recv(c.fd.get(), c.data.data() + had, want, 0);
      c.data.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        if (c.data.size() >= 4 && get_u32(c.data.data()) > kLaunchMessageLimit) return false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;  // closed before the whole message, or failed
    }
  }

  // The later launch closed its end: it has given up (and said so), so its documents are not opened.
  static bool hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  // Nothing while the message is still coming; then the launch it holds, or nothing inside when it is
  // not one.
  static std::optional<std::optional<Launch>> complete(const Connection& c) {
    if (c.data.size() < 4 || c.data.size() < 4 + get_u32(c.data.data())) return std::nullopt;
    return decode_launch(std::string_view(c.data).substr(4));
  }

  void hand_to_main(std::uint64_t id, Launch launch) {
    shared_->post_main([shared = shared_, id, launch = std::move(launch)]() mutable {
      try {
        shared->on_launch(std::move(launch));
      } catch (...) {
      }
      shared->wake(id);
    });
  }

  Fd listener_;
  fs::path lock_path_;
  fs::path socket_path_;
  ino_t inode_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// ---- a later launch

enum class Try { Became, Handed, Retry, NoAnswer, Interrupted, Refused };

// Waits until `fd` is ready for `events`, the deadline passes (0) or `cancel` is readable (-1).
int wait_for(int fd, short events, Clock::time_point deadline, int cancel) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {cancel, POLLIN, 0}};
    int n = ::poll(p, cancel >= 0 ? 2 : 1,
                   fd < 0 ? std::min(millis_until(deadline), 20) : millis_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (cancel >= 0 && (p[1].revents & POLLIN)) return -1;
    if (n > 0 && fd >= 0) return 1;
    if (Clock::now() >= deadline) return 0;
    if (fd < 0) return 1;  // a pause of up to 20 ms has passed
  }
}

// Waits until `until`; false when `cancel` became readable first.
bool pause_until(Clock::time_point until, int cancel) {
  for (;;) {
    int w = wait_for(-1, 0, until, cancel);
    if (w < 0) return false;
    if (w == 0) return true;
  }
}

// The lock, within the deadline (another launch may hold it while it starts).
Try take_lock(const Fd& lock, Clock::time_point deadline, int cancel, std::string& why) {
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      why = errno_text("lock", errno);
      return Try::Refused;
    }
    int w = wait_for(-1, 0, deadline, cancel);
    if (w < 0) return Try::Interrupted;
    if (w == 0) {
      why = "another launch of Quorvina holds the single-instance lock and does not finish starting";
      return Try::NoAnswer;
    }
  }
  return Try::Became;  // locked
}

// Sends the framed message and waits for the running instance to take it.
Try hand_over(int fd, const std::string& message, Clock::time_point deadline, int cancel, std::string& why) {
  pid_t pid = 0;
  peer_is_me(fd, &pid);
  auto no_answer = [&] {
    why = "the running instance (process " + std::to_string(pid) + ") does not answer";
    return Try::NoAnswer;
  };
  std::string framed;
  put_u32(framed, static_cast<std::uint32_t>(message.size()));
  framed += message;
  std::string_view rest = framed;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int w = wait_for(fd, POLLOUT, deadline, cancel);
      if (w < 0) return Try::Interrupted;
      if (w == 0) return no_answer();
      continue;
    }
    return Try::Retry;  // it closed: it may be ending
  }
  for (;;) {
    char answer = 0;
    ssize_t n = ::recv(fd, &answer, 1, 0);
    if (n == 1) return answer == kTaken ? Try::Handed : Try::Retry;
    if (n == 0) return Try::Retry;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Try::Retry;
    int w = wait_for(fd, POLLIN, deadline, cancel);
    if (w < 0) return Try::Interrupted;
    if (w == 0) return no_answer();
  }
}

Try attempt(const fs::path& folder, const std::string& message, Fd& listener, std::string& why,
            Clock::time_point deadline, int cancel) {
  const fs::path lock_path = folder / "lock", socket_path = folder / "socket";
  bool fits = false;
  sockaddr_un addr = address_of(socket_path, fits);
  if (!fits) {
    why = socket_path.string() + ": the path is too long for a socket";
    return Try::Refused;
  }
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    why = errno_text(lock_path.c_str(), errno);
    return Try::Refused;
  }
  if (Try t = take_lock(lock, deadline, cancel, why); t != Try::Became) return t;
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0 && st.st_uid != ::getuid()) {
    why = socket_path.string() + " belongs to another user";
    return Try::Refused;
  }

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (client.get() < 0) {
    why = errno_text("socket", errno);
    return Try::Refused;
  }
  for (;;) {
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      lock.reset();  // the running instance may take other launches meanwhile
      if (!peer_is_me(client.get())) {
        why = socket_path.string() + " is served by another user";
        return Try::Refused;
      }
      return hand_over(client.get(), message, deadline, cancel, why);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    // Someone listens but takes no connections (its queue is full): it may be stopped.
    lock.reset();
    int w = wait_for(-1, 0, deadline, cancel);
    if (w < 0) return Try::Interrupted;
    if (w == 0) {
      why = "the running instance does not take connections";
      return Try::NoAnswer;
    }
  }
  if (errno != ECONNREFUSED && errno != ENOENT) {
    why = errno_text(socket_path.c_str(), errno);
    return Try::Refused;
  }
  if (lock.get() < 0) return Try::Retry;  // it went away while we waited without the lock
  // Nobody listens: what is there was left by an instance that ended without cleaning up.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    why = errno_text(socket_path.c_str(), errno);
    return Try::Refused;
  }
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.get() < 0 || ::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server.get(), 64) != 0) {
    why = errno_text(socket_path.c_str(), errno);
    return Try::Refused;
  }
  listener = std::move(server);
  return Try::Became;
}

}  // namespace

// magic, the number of arguments, each argument, the working folder; numbers are 32-bit little-endian.
std::string encode_launch(const Launch& launch) {
  std::string out(kMagic, sizeof kMagic);
  put_u32(out, static_cast<std::uint32_t>(launch.args.size()));
  for (const auto& a : launch.args) put_text(out, a);
  put_text(out, launch.cwd);
  return out;
}

std::optional<Launch> decode_launch(std::string_view message) {
  if (message.size() > kLaunchMessageLimit || message.size() < sizeof kMagic ||
      message.substr(0, sizeof kMagic) != std::string_view(kMagic, 4))
    return std::nullopt;
  Reader r{message.substr(sizeof kMagic)};
  std::uint32_t count;
  if (!r.u32(count) || count > r.in.size() / 4) return std::nullopt;
  Launch launch;
  launch.args.resize(count);
  for (auto& a : launch.args)
    if (!r.text(a)) return std::nullopt;
  if (!r.text(launch.cwd) || !r.in.empty()) return std::nullopt;
  // Relative arguments are joined to the working folder: one that is not absolute would resolve them
  // against the running instance's own.
  if (!launch.cwd.starts_with('/')) return std::nullopt;
  return launch;
}

std::optional<fs::path> instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value is treated alike: there is no folder.
  if (!runtime || !*runtime || runtime[0] != '/') return std::nullopt;
  return fs::path(runtime) / "com.harnomelle.quorvina";
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const fs::path& folder, const Launch& launch,
                                                        Outcome& outcome, std::string& why, int cancel) {
  outcome = Outcome::Unavailable;
  if (auto bad = own_folder(folder)) {
    why = *bad;
    return nullptr;
  }
  const std::string message = encode_launch(launch);
  const auto deadline = Clock::now() + kHandOverLimit;
  // A running instance that ends while taking this launch leaves the place free: try again.
  for (int round = 0; round < 3; ++round) {
    Fd listener;
    switch (attempt(folder, message, listener, why, deadline, cancel)) {
      case Try::Became:
        outcome = Outcome::First;
        return std::make_unique<UnixInstance>(std::move(listener), folder / "lock", folder / "socket");
      case Try::Handed:
        outcome = Outcome::HandedOver;
        return nullptr;
      case Try::NoAnswer:
        outcome = Outcome::NoAnswer;
        return nullptr;
      case Try::Interrupted:
        outcome = Outcome::Interrupted;
        return nullptr;
      case Try::Refused:
        return nullptr;
      case Try::Retry:
        if (!pause_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(100)), cancel)) {
          outcome = Outcome::Interrupted;
          return nullptr;
        }
        break;
    }
  }
  outcome = Outcome::NoAnswer;
  why = "the running instance did not take the launch";
  return nullptr;
}

}  // namespace quorvina::platform
