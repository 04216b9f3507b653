#include "host/runtime.hpp"

#include <boost/asio/post.hpp>
#include <thread>

namespace quorvina::host {
namespace {
unsigned default_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking)
    : guard_(boost::asio::make_work_guard(main_)),
      workers_(workers == 0 ? default_workers() : workers),
      blocking_(blocking == 0 ? 64 : blocking) {}

Runtime::~Runtime() {
  stop();
  workers_.join();
  blocking_.join();
}

void Runtime::post_main(std::function<void()> fn) {
  boost::asio::post(main_, std::move(fn));
}
void Runtime::post_worker(std::function<void()> fn) {
  boost::asio::post(workers_, std::move(fn));
}
void Runtime::post_blocking(std::function<void()> fn) {
  boost::asio::post(blocking_, std::move(fn));
}

void Runtime::run_main() {
  main_.run();
}

void Runtime::stop() {
  guard_.reset();
  main_.stop();
}

}  // namespace quorvina::host
