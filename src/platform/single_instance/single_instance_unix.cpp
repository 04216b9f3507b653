// The single-instance socket: a folder of the user's own (0700) under the runtime folder, a lock file that
// makes "is one running? else become it" one step, and a stream socket on which later launches send their
// command line and wait for the running instance to take it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "platform/single_instance/single_instance.hpp"

namespace quorvina::platform {
namespace fs = std::filesystem;
namespace {

constexpr char kMagic[4] = {'Q', 'V', 'L', '1'};
constexpr std::uint32_t kMessageLimit = 1u << 20;  // a command line of a mebibyte is plenty
constexpr char kTaken = 'K';
constexpr int kReadTimeoutSeconds = 5;     // a later launch sends its whole message at once
constexpr int kAnswerTimeoutSeconds = 60;  // how long a later launch waits for the running instance

std::string errno_text(const char* what, int e) {
  return std::string(what) + ": " + std::strerror(e);
}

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

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_text(std::string& out, const std::string& text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

// magic, the number of arguments, each argument, the working folder; numbers are 32-bit little-endian.
std::string encode(const Launch& launch) {
  std::string out(kMagic, sizeof kMagic);
  put_u32(out, static_cast<std::uint32_t>(launch.args.size()));
  for (const auto& a : launch.args) put_text(out, a);
  put_text(out, launch.cwd);
  return out;
}

struct Reader {
  std::string_view in;
  bool u32(std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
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

std::optional<Launch> decode(std::string_view message) {
  if (message.size() < sizeof kMagic || message.substr(0, sizeof kMagic) != std::string_view(kMagic, 4))
    return std::nullopt;
  Reader r{message.substr(sizeof kMagic)};
  std::uint32_t count;
  if (!r.u32(count) || count > r.in.size() / 4) return std::nullopt;
  Launch launch;
  launch.args.resize(count);
  for (auto& a : launch.args)
    if (!r.text(a)) return std::nullopt;
  if (!r.text(launch.cwd) || !r.in.empty()) return std::nullopt;
  return launch;
}

// The message goes with its length in front, so the reader knows where it ends.
bool send_message(int fd, const std::string& body) {
  std::string framed;
  put_u32(framed, static_cast<std::uint32_t>(body.size()));
  framed += body;
  return write_all(fd, framed.data(), framed.size());
}

std::optional<std::string> receive_message(int fd) {
  char head[4];
  if (!read_all(fd, head, 4)) return std::nullopt;
  Reader r{std::string_view(head, 4)};
  std::uint32_t size;
  r.u32(size);
  if (size > kMessageLimit) return std::nullopt;
  std::string body(size, '\0');
  if (!read_all(fd, body.data(), size)) return std::nullopt;
  return body;
}

bool peer_is_me(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void set_timeout(int fd, int seconds) {
  timeval tv{.tv_sec = seconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The folder exists, is a real folder of this user and nobody else may enter it.
std::optional<std::string> own_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_text(folder.c_str(), errno);
  struct stat st {};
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
  fits = p.size() < sizeof addr.sun_path;
  if (fits) std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

class UnixInstance final : public SingleInstance {
 public:
  UnixInstance(Fd listener, fs::path lock_path, fs::path socket_path)
      : listener_(std::move(listener)),
        lock_path_(std::move(lock_path)),
        socket_path_(std::move(socket_path)) {
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) == 0) inode_ = st.st_ino;
  }

  ~UnixInstance() override {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    // Leave the folder for the next instance: remove our socket, unless another one took its place.
    Fd lock(::open(lock_path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX) == 0) {
      struct stat st {};
      if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(socket_path_.c_str());
    }
  }

  void serve(PostMain post_main, OnLaunch on_launch) override {
    thread_ = std::thread([this, post_main = std::move(post_main), on_launch = std::move(on_launch)] {
      for (;;) {
        Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0) {
          if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
            if (errno == EMFILE || errno == ENFILE)
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
          }
          return;  // shut down
        }
        set_timeout(peer.get(), kReadTimeoutSeconds);
        if (!peer_is_me(peer.get())) continue;
        auto message = receive_message(peer.get());
        if (!message) continue;
        auto launch = decode(*message);
        if (!launch) continue;
        auto done = std::make_shared<std::promise<void>>();
        auto taken = done->get_future();
        post_main([done, &on_launch, launch = std::move(*launch)]() mutable {
          try {
            on_launch(std::move(launch));
          } catch (...) {
          }
          done->set_value();
        });
        if (taken.wait_for(std::chrono::seconds(kAnswerTimeoutSeconds)) == std::future_status::ready)
          write_all(peer.get(), &kTaken, 1);
      }
    });
  }

 private:
  Fd listener_;
  fs::path lock_path_;
  fs::path socket_path_;
  ino_t inode_ = 0;
  std::thread thread_;
};

enum class Try { Became, Handed, Retry, Refused };

Try attempt(const fs::path& folder, const std::string& message, Fd& listener, std::string& why) {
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
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      why = errno_text(lock_path.c_str(), errno);
      return Try::Refused;
    }
  }
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0 && st.st_uid != ::getuid()) {
    why = socket_path.string() + " belongs to another user";
    return Try::Refused;
  }

  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) {
    why = errno_text("socket", errno);
    return Try::Refused;
  }
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    lock.reset();  // the running instance may take other launches meanwhile
    if (!peer_is_me(client.get())) {
      why = socket_path.string() + " is served by another user";
      return Try::Refused;
    }
    set_timeout(client.get(), kAnswerTimeoutSeconds);
    char answer = 0;
    if (send_message(client.get(), message) && read_all(client.get(), &answer, 1) && answer == kTaken)
      return Try::Handed;
    why = "the running instance did not take the launch";
    return Try::Retry;
  }
  if (errno != ECONNREFUSED && errno != ENOENT) {
    why = errno_text(socket_path.c_str(), errno);
    return Try::Refused;
  }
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

std::string encode_launch(const Launch& launch) {
  return encode(launch);
}
std::optional<Launch> decode_launch(std::string_view message) {
  return decode(message);
}

std::optional<fs::path> instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime || runtime[0] != '/') return std::nullopt;
  return fs::path(runtime) / "com.harnomelle.quorvina";
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const fs::path& folder, const Launch& launch,
                                                        Outcome& outcome, std::string& why) {
  outcome = Outcome::Unavailable;
  if (auto bad = own_folder(folder)) {
    why = *bad;
    return nullptr;
  }
  const std::string message = encode(launch);
  // A running instance that ends while taking this launch leaves the place free: try again.
  for (int round = 0; round < 3; ++round) {
    Fd listener;
    switch (attempt(folder, message, listener, why)) {
      case Try::Became:
        outcome = Outcome::First;
        return std::make_unique<UnixInstance>(std::move(listener), folder / "lock", folder / "socket");
      case Try::Handed:
        outcome = Outcome::HandedOver;
        return nullptr;
      case Try::Refused:
        return nullptr;
      case Try::Retry:
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        break;
    }
  }
  return nullptr;
}

}  // namespace quorvina::platform
