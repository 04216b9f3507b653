// A stand-in for the programs the host starts: the opener (as "xdg-open"), Ghostscript (as "gs") and a new
// release of the host itself (as "quorvina"), in one small executable of this machine.
//
// Started with --version it prints "quorvina $QV_RELEASE_VERSION", as a release prints its version, and
// exits 0 (1 when the variable is not set). With QV_RELEASE_BREAKS_ITSELF set it first takes the execute
// bits off its own file, so that the next start of that file fails (a release that stops working after
// the check); with QV_RELEASE_HANGS set it never answers.
//
// Started any other way it writes what it got to "$QV_RECORD_DIR/<name it was started as>.txt": one line
// "arg <argument>" per argument (argv[0] included), then one line "fd <number> <what it is> <state>" per
// open descriptor. A listening socket is "listening", and "took a connection" when accept() on it got
// one, which only a socket the host should have kept to itself can give. The record appears whole (it is
// renamed into place). It exits with $QV_EXIT_CODE (default 0).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string link_target(int fd) {
  char buffer[4096];
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n < 0 ? std::string("?") : std::string(buffer, static_cast<std::size_t>(n));
}

// "listening", "took a connection", or "-" for anything that is not a listening socket.
std::string socket_state(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) return "-";
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 1) {
    int taken = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (taken >= 0) {
      ::close(taken);
      return "took a connection";
    }
  }
  return "listening";
}

int version() {
  if (std::getenv("QV_RELEASE_BREAKS_ITSELF")) {
    char real[4096];
    ssize_t n = ::readlink("/proc/self/exe", real, sizeof real - 1);
    if (n > 0) {
      real[n] = '\0';
      ::chmod(real, 0600);
    }
  }
  if (std::getenv("QV_RELEASE_HANGS"))
    for (;;) ::pause();
  const char* v = std::getenv("QV_RELEASE_VERSION");
  if (!v) return 1;
  std::printf("quorvina %s\n", v);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return version();

  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  std::string record;
  for (int i = 0; i < argc; ++i) record += "arg " + std::string(argv[i]) + "\n";
  for (int fd : fds)
    record += "fd " + std::to_string(fd) + " " + link_target(fd) + " " + socket_state(fd) + "\n";

  const char* dir = std::getenv("QV_RECORD_DIR");
  if (dir) {
    std::string name = argv[0];
    name = name.substr(name.find_last_of('/') + 1);
    const std::string final_path = std::string(dir) + "/" + name + ".txt";
    const std::string part = final_path + ".part";
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t written = ::write(fd, record.data(), record.size());
      ::close(fd);
      if (written == static_cast<ssize_t>(record.size())) ::rename(part.c_str(), final_path.c_str());
    }
  }
  const char* code = std::getenv("QV_EXIT_CODE");
  return code ? std::atoi(code) : 0;
}
