/*
 * Runs the caller's function on a POSIX thread with the requested stack size and joins it before
 * returning, so the function is passed by pointer, without a copy, and outlives its use.
 */
#include "platform/thread.hpp"

#include <pthread.h>

namespace quorvina::platform {
namespace {
void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  return pthread_join(thread, nullptr) == 0;
}

}  // namespace quorvina::platform
