// Writes that take turns by name, and bodies that stream into their temporary files.
#include "host/streamed_temp.hpp"

namespace quorvina::host {

void KeyLocks::lock(const std::string& key) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return !busy_.contains(key); });
  busy_.insert(key);
}

void KeyLocks::unlock(const std::string& key) {
  {
    std::lock_guard lock(m_);
    busy_.erase(key);
  }
  cv_.notify_all();
}

StreamedTemp::StreamedTemp(KeyLocks& locks, std::string key, std::filesystem::path target, TempFile temp,
                           int fd)
    : locks_(locks), key_(std::move(key)), target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

std::shared_ptr<StreamedTemp> StreamedTemp::open(KeyLocks& locks, std::string key,
                                                 std::filesystem::path target, TempFile temp) {
  auto fd = create_unnamed_temp(target, temp);
  if (!fd) return nullptr;
  return std::make_shared<StreamedTemp>(locks, std::move(key), std::move(target), std::move(temp), *fd);
}

std::expected<void, int> StreamedTemp::finish() {
  if (error_ != 0 && temp_.discard_on_failure) return std::unexpected(error_);
  // The writes of this name take turns from here on, as they do from memory.
  KeyLock lock(locks_, key_);
  if (auto named = name_temp(fd_, temp_); !named) return std::unexpected(named.error());
  if (error_ != 0) return std::unexpected(error_);
  return commit_temp(fd_, target_, temp_);
}

}  // namespace quorvina::host
