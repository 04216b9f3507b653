// One running instance per user: a later launch hands its command line and working folder to the running
// one over a Unix socket in $XDG_RUNTIME_DIR/com.harnomelle.quorvina/ and ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvina::platform {

// What a later launch hands over.
struct Launch {
  std::vector<std::string> args;  // its command line; args[0] is the program
  std::string cwd;                // its working folder, absolute
};

// The kernel passes at most 6 MiB of arguments and environment to a program, counting each argument with
// its terminating zero and its pointer; framed here each argument costs its length and four bytes, so a
// command line that could be started fits in this many bytes, and a working folder in the second number.
inline constexpr std::size_t kCommandLineBytes = 6u << 20;
inline constexpr std::size_t kWorkingFolderBytes = 1u << 20;
// The largest message a running instance reads: magic, count, the arguments, the folder.
inline constexpr std::size_t kLaunchMessageLimit = 12 + kCommandLineBytes + kWorkingFolderBytes;

// The wire form of a launch (without the length in front that frames it on the socket), and its reading;
// a message whose working folder is not absolute is not a launch.
std::string encode_launch(const Launch& launch);
std::optional<Launch> decode_launch(std::string_view message);

class SingleInstance {
 public:
  // Runs a function on the main thread; `deliver` must call it there and may return before it ran.
  using PostMain = std::function<void(std::function<void()>)>;
  // Called on the main thread for each later launch.
  using OnLaunch = std::function<void(Launch)>;

  enum class Outcome {
    First,        // this process is the running instance; later launches reach `on_launch`
    HandedOver,   // another instance took this launch; this process should end with status 0
    NoAnswer,     // an instance runs but did not take the launch in time; this process must not start one
    Interrupted,  // `cancel` became readable while the launch waited
    Unavailable,  // no usable folder (unset runtime folder, one owned by another user): runs alone
  };

  // How long a later launch waits, all told, for the running instance to take its launch.
  static constexpr std::chrono::seconds kHandOverLimit{5};
  // How long the running instance gives one later launch to send its whole message.
  static constexpr std::chrono::seconds kMessageLimit{5};

  // Either becomes the running instance or hands `launch` to the one that runs. Two first launches at the
  // same moment leave exactly one running instance; a socket left by an instance that died is replaced.
  // `why` receives the reason for Unavailable and NoAnswer. `cancel`, when not -1, is a descriptor whose
  // readability ends the wait (Interrupted); it is not read.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& folder, const Launch& launch,
                                                 Outcome& outcome, std::string& why, int cancel = -1);

  virtual ~SingleInstance() = default;
  // Starts taking later launches; each is answered once `on_launch` has run on the main thread. A slow or
  // silent client holds only its own connection, for at most kMessageLimit.
  virtual void serve(PostMain post_main, OnLaunch on_launch) = 0;
};

// $XDG_RUNTIME_DIR/com.harnomelle.quorvina, or nothing when the runtime folder is not set.
std::optional<std::filesystem::path> instance_folder();

}  // namespace quorvina::platform
