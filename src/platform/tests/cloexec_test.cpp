// The descriptors that our layer opens are close-on-exec from the start: the bridge's listening socket and
// its connections, and the HTTP client's connection, so that no program started by any thread meanwhile
// inherits them.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "platform/bridge_service.hpp"
#include "platform/http_bridge.hpp"
#include "platform/http_client.hpp"

namespace quorvina::platform {
namespace {

// Reads the numbers from /proc/self/fd, which lists this process's descriptors on Linux. The
// descriptor that opendir itself holds is left out: it is gone once this returns and would
// otherwise look like one of the process's own.
std::set<int> open_descriptors() {
  std::set<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) out.insert(std::atoi(e->d_name));
  ::closedir(dir);
  return out;
}

bool close_on_exec(int fd) {
  // A number that is no longer open gives -1, whose bits include FD_CLOEXEC, so the sign has to be
  // checked before the flag.
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC);
}

std::string describe(int fd) {
  char target[512];
  // readlink writes no terminating zero, so the text is built from the returned length.
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return std::to_string(fd) + " " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
}

// A connected loopback client (close-on-exec itself), or -1.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(CloseOnExec, TheBridgesListenerAndConnections) {
  // Taken before the bridge exists, so descriptors that the test program was started with are not
  // blamed on it.
  const std::set<int> before = open_descriptors();
  BridgeService service([](BridgeCall, BridgeService::Respond respond) { respond({}); },
                        [](std::string_view) { return std::optional<BridgeFile>{}; }, {});
  HttpBridge bridge(service, HttpLimits{});
  const std::uint16_t port = bridge.start();
  // Two connections, one of which has had its answer and stays open.
  int first = connect_to(port), second = connect_to(port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const std::string request = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(first, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char answer[256];
  // connect succeeds as soon as the kernel has queued the connection, perhaps before the bridge
  // accepts it. An answer proves that the accepted descriptor exists and will be in the list
  // below.
  ASSERT_GT(::read(first, answer, sizeof answer), 0);
  ASSERT_EQ(::write(second, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_GT(::read(second, answer, sizeof answer), 0);

  // Gathers every offender, so that a failure names them all. The two client sockets are new here
  // too, but connect_to opens them close-on-exec.
  std::string inherited;
  for (int fd : open_descriptors())
    if (!before.contains(fd) && !close_on_exec(fd)) inherited += describe(fd);
  EXPECT_EQ(inherited, "");
  ::close(first);
  ::close(second);
  bridge.stop();
}

TEST(CloseOnExec, TheHttpClientsConnection) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The port was left at zero for bind, so the kernel chose one; getsockname puts it into the
  // address for the URL below.
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);

  // The server finds the client's end among this process's descriptors while the request is open.
  std::string found;
  // The server needs its own thread because send waits for the reply on this one.
  std::thread server([&] {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    int connection = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (connection < 0) return;
    char head[4096];
    (void)::read(connection, head, sizeof head);
    // Both ends live in this process. If the client connects from port 40000, its own socket has
    // local port 40000, which accept4 reported as the peer's port, while the accepted one has the
    // listener's port. Descriptors that are not IPv4 sockets are skipped.
    for (int fd : open_descriptors()) {
      sockaddr_in local{};
      socklen_t local_size = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
          local.sin_family != AF_INET)
        continue;
      if (local.sin_port == peer.sin_port && fd != connection)
        found = close_on_exec(fd) ? "close-on-exec" : "inherited by children";
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::write(connection, reply.data(), reply.size());
    ::close(connection);
  });
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  request.total_timeout = std::chrono::seconds(30);
  auto answer = system_http_client().send(request);
  // Joined before the checks: a failed ASSERT returns at once, and destroying a thread still
  // joinable would end the program. It also makes reading what the thread stored free of a race.
  server.join();
  ::close(listener);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "ok");
  EXPECT_EQ(found, "close-on-exec");
}

}  // namespace
}  // namespace quorvina::platform
