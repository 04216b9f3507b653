// Writes that take turns by name, and a raw body that goes straight into a temporary file while it arrives.
#pragma once

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host/command.hpp"
#include "host/durable_file.hpp"

namespace quorvina::host {

// Names held one at a time: a name is held from any thread and may be let go from any other (a body that
// streams in is begun on the bridge's thread and finished by the command).
class KeyLocks {
 public:
  void lock(const std::string& key);
  bool try_lock(const std::string& key);
  void unlock(const std::string& key);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::set<std::string> busy_;
};

// One name of a KeyLocks, held while the object lives.
class KeyLock {
 public:
  KeyLock(KeyLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) { locks_.lock(key_); }
  // Only when nobody else holds the name; `held()` tells.
  KeyLock(KeyLocks& locks, std::string key, std::try_to_lock_t)
      : locks_(locks), key_(std::move(key)), held_(locks_.try_lock(key_)) {}
  ~KeyLock() {
    if (held_) locks_.unlock(key_);
  }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  bool held() const { return held_; }

 private:
  KeyLocks& locks_;
  std::string key_;
  bool held_ = true;
};

// A body written into the temporary file of `target` (made by create_temp) as it arrives, its name's lock
// held until it is finished. Destroyed unfinished (the client left before the whole body came), it deletes
// the file.
class StreamedTemp : public StreamedBody {
 public:
  StreamedTemp(std::filesystem::path target, TempFile temp, int fd, std::unique_ptr<KeyLock> lock);
  // Holds `key` of `locks` when nobody else does and creates the temporary file of `target` as
  // create_temp does; nothing when either fails.
  static std::shared_ptr<StreamedTemp> open(KeyLocks& locks, std::string key, std::filesystem::path target,
                                            TempFile temp);
  ~StreamedTemp() override;
  int fd() const override { return fd_.get(); }
  void failed(int error) override { error_ = error; }
  const std::filesystem::path& target() const { return target_; }
  // Once the whole body is in: the errno of a write of it that failed (the temporary file then stays or
  // goes as `temp.discard_on_failure` says), else commit_temp's outcome. The name is let go either way.
  std::expected<void, int> finish();

 private:
  std::filesystem::path target_;
  TempFile temp_;
  Fd fd_;
  std::unique_ptr<KeyLock> lock_;
  int error_ = 0;
  bool done_ = false;
};

}  // namespace quorvina::host
