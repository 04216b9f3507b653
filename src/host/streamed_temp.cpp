// Writes that take turns by name, and bodies that stream into their temporary files.
#include "host/streamed_temp.hpp"

#include <unistd.h>

namespace quorvina::host {

void KeyLocks::lock(const std::string& key) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return !busy_.contains(key); });
  busy_.insert(key);
}

bool KeyLocks::try_lock(const std::string& key) {
  std::lock_guard lock(m_);
  return busy_.insert(key).second;
}

void KeyLocks::unlock(const std::string& key) {
  {
    std::lock_guard lock(m_);
    busy_.erase(key);
  }
  cv_.notify_all();
}

StreamedTemp::StreamedTemp(std::filesystem::path target, TempFile temp, int fd, std::unique_ptr<KeyLock> lock)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), lock_(std::move(lock)) {}

std::shared_ptr<StreamedTemp> StreamedTemp::open(KeyLocks& locks, std::string key,
                                                 std::filesystem::path target, TempFile temp) {
  auto lock = std::make_unique<KeyLock>(locks, std::move(key), std::try_to_lock);
  if (!lock->held()) return nullptr;
  auto fd = create_temp(target, temp);
  if (!fd) return nullptr;
  return std::make_shared<StreamedTemp>(std::move(target), std::move(temp), *fd, std::move(lock));
}

StreamedTemp::~StreamedTemp() {
  if (!done_) {
    fd_.close();
    ::unlink(temp_.path.c_str());
  }
}

std::expected<void, int> StreamedTemp::finish() {
  done_ = true;
  std::expected<void, int> out;
  if (error_ != 0) {
    out = discard_temp(fd_, temp_, error_);
    if (fd_.get() >= 0) fd_.close();
  } else {
    out = commit_temp(fd_, target_, temp_);
  }
  // The name is free again for the write that follows.
  lock_.reset();
  return out;
}

}  // namespace quorvina::host
