#include "recovery/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "recovery/store.hpp"

namespace quorvina::recovery {

bool touch_alive(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  // Private like every file of the folder, also when an older build left it open to others.
  (void)::fchmod(fd, 0600);
  // Truncating an empty file need not touch it everywhere; set the time explicitly.
  bool ok = ::futimens(fd, nullptr) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

void alive_heartbeat(std::filesystem::path path) {
  while (true) {
    touch_alive(path);
    std::this_thread::sleep_for(kHeartbeatPeriod);
  }
}

void setup_app(host::App& app) {
  auto& session = app.manage<RecoverySession>(session_id(Clock::now(), static_cast<long>(::getpid())));
  auto folder = recovery_dir();
  if (!folder) return;  // every recovery command will report the folder's failure on its own
  clean_up(*folder, Clock::now());
  try {
    std::thread(alive_heartbeat, alive_path(*folder, session.id)).detach();
  } catch (const std::system_error&) {
    // The commands work without a heartbeat; other instances then take this one's copies as left behind.
  }
}

}  // namespace quorvina::recovery
