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

// Names held one at a time, waited for while another thread holds them.
class KeyLocks {
 public:
  void lock(const std::string& key);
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
  ~KeyLock() { locks_.unlock(key_); }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

 private:
  KeyLocks& locks_;
  std::string key_;
};

// A body written as it arrives into the temporary file of `target`, made with no name yet
// (create_unnamed_temp), so that a write of the same name from memory never waits on the client's
// bytes. Only the finish takes the name's turn among the writes of `key`: it gives the file its
// temporary name and goes on as replace_durably does. Destroyed unfinished (the client left before the
// whole body came), the file is gone with it.
class StreamedTemp : public StreamedBody {
 public:
  StreamedTemp(KeyLocks& locks, std::string key, std::filesystem::path target, TempFile temp, int fd);
  // Nothing where the folder's file system cannot make a file without a name, or it cannot be created.
  static std::shared_ptr<StreamedTemp> open(KeyLocks& locks, std::string key, std::filesystem::path target,
                                            TempFile temp);
  int fd() const override { return fd_.get(); }
  void failed(int error) override { error_ = error; }
  const std::filesystem::path& target() const { return target_; }
  // Once the whole body is in, in the name's turn: the errno of a write of it that failed (what the file
  // took then stays under the temporary name unless `temp.discard_on_failure`), else the failure of
  // naming it, or commit_temp's outcome.
  std::expected<void, int> finish();

 private:
  KeyLocks& locks_;
  std::string key_;
  std::filesystem::path target_;
  TempFile temp_;
  Fd fd_;
  int error_ = 0;
};

}  // namespace quorvina::host
