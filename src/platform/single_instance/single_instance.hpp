// One running instance per user: a later launch hands its command line and working folder to the running
// one over a Unix socket in $XDG_RUNTIME_DIR/com.harnomelle.quorvina/ and ends.
#pragma once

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
  std::string cwd;                // its working folder
};

// The wire form of a launch (without the length in front that frames it on the socket), and its reading.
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
    Unavailable,  // no usable folder (unset runtime folder, one owned by another user): runs alone
  };

  // Either becomes the running instance or hands `launch` to the one that runs. Two first launches at the
  // same moment leave exactly one running instance; a socket left by an instance that died is replaced.
  // `why` receives the reason for Unavailable (and for a hand-over that failed, in which case this process
  // becomes the running instance).
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& folder, const Launch& launch,
                                                 Outcome& outcome, std::string& why);

  virtual ~SingleInstance() = default;
  // Starts taking later launches; each is answered once `on_launch` has run on the main thread.
  virtual void serve(PostMain post_main, OnLaunch on_launch) = 0;
};

// $XDG_RUNTIME_DIR/com.harnomelle.quorvina, or nothing when the runtime folder is not set.
std::optional<std::filesystem::path> instance_folder();

}  // namespace quorvina::platform
