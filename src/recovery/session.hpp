// The recovery session of this instance: its identifier, the start-up clean-up of the recovery folder and
// the heartbeat that keeps the instance's liveness file fresh.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "host/app.hpp"

namespace quorvina::recovery {

// This instance's identifier; set once by setup_app and only read afterwards, so it needs no lock.
struct RecoverySession {
  explicit RecoverySession(std::string id_) : id(std::move(id_)) {}
  const std::string id;
};

inline constexpr std::chrono::seconds kHeartbeatPeriod{20};

// The set-up hook: registers RecoverySession and, when the recovery folder can be resolved, deletes what
// is older than 30 days and starts the heartbeat on a detached thread.
void setup_app(host::App& app);

// Forever: re-creates the (empty) liveness file, then sleeps 20 seconds. Failures are ignored.
[[noreturn]] void alive_heartbeat(std::filesystem::path path);

// One refresh of a liveness file: created if missing, truncated, its last-write time set to now.
bool touch_alive(const std::filesystem::path& path);

}  // namespace quorvina::recovery
