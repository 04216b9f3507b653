// The dispatcher: exact names, where each command runs, one reply per call, thrown errors as failure texts.
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace lib = quorvina::lib;

namespace {

class NoPlatform : public quorvina::platform::Platform {
 public:
  std::expected<void, std::string> open_with_default_app(const std::string&) override { return {}; }
};

class NoEvents : public lib::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

std::mutex ids_m;
// Which pool a thread belongs to, filled in by the marking tasks of the first test and read by
// whereami, both under ids_m because they run on different threads.
std::map<std::thread::id, std::string> pool_of;

// Replies with the name of the pool it runs on, or "caller" for a thread that was not marked.
lib::Result<lib::Reply> whereami(lib::Call&, lib::App&) {
  std::lock_guard lock(ids_m);
  auto it = pool_of.find(std::this_thread::get_id());
  return lib::Reply::text(it == pool_of.end() ? "caller" : it->second);
}
lib::Result<lib::Reply> thrower(lib::Call&, lib::App&) {
  throw std::runtime_error("roto");
}
lib::Result<lib::Reply> echo_key(lib::Call& call, lib::App&) {
  QV_TRY(v, lib::arg<std::uint32_t>(call, "job"));
  return lib::Reply::of(nlohmann::json(v));
}

// The order of the members matters: app is built from platform and events, and dispatcher from app
// and runtime, so each is made after what it needs and destroyed before it.
struct Fixture : ::testing::Test {
  NoPlatform platform;
  NoEvents events;
  lib::App app{lib::Config{}, platform, events};
  // Two threads in each pool, the number the barriers of the first test count on.
  lib::Runtime runtime{2, 2};
  lib::Dispatcher dispatcher{app,
                             runtime,
                             {{"on_main", lib::Runs::Main, &whereami},
                              {"on_worker", lib::Runs::Runtime, &whereami},
                              {"on_blocking", lib::Runs::Blocking, &whereami},
                              {"thrower", lib::Runs::Runtime, &thrower},
                              {"echo_key", lib::Runs::Main, &echo_key}}};

  // Turns the asynchronous reply into a return value by waiting for it. The wait also keeps p
  // alive until the callback has used it, and a second reply would make set_value throw. The args
  // text must be valid JSON, as the parse result is used unchecked.
  lib::Result<lib::Reply> call(std::string name, std::string args = "{}") {
    lib::Call c;
    c.name = std::move(name);
    c.is_json = true;
    c.args = *quorvina::core::json::parse(args);
    std::promise<lib::Result<lib::Reply>> p;
    auto f = p.get_future();
    bool taken = dispatcher.invoke_handler(std::move(c),
                                           [&p](lib::Result<lib::Reply> r) { p.set_value(std::move(r)); });
    // A declined call gets no reply, so waiting on the future here would never end.
    if (!taken) return std::unexpected(std::string("declined"));
    return f.get();
  }
};

}  // namespace

TEST_F(Fixture, RunsEachCommandWhereTheTableSays) {
  // Learn the threads of both pools: two tasks that wait for each other occupy both threads of a pool.
  std::barrier workers(3), blocking(3);
  auto mark = [](std::barrier<>& b, const char* name) {
    return [&b, name] {
      {
        // The lock must be released before the barrier: a task waiting there with ids_m held would
        // keep its partner from marking itself, and neither would go on.
        std::lock_guard lock(ids_m);
        pool_of[std::this_thread::get_id()] = name;
      }
      b.arrive_and_wait();
    };
  };
  // A thread that has taken one task is held at the barrier, so the second task must go to the
  // pool's other thread. The third party of each barrier is the test itself, which thus goes on
  // only when all four threads are marked.
  for (int i = 0; i < 2; ++i) {
    runtime.post_worker(mark(workers, "worker"));
    runtime.post_blocking(mark(blocking, "blocking"));
  }
  workers.arrive_and_wait();
  blocking.arrive_and_wait();
  EXPECT_EQ(call("on_main")->data, "\"caller\"");
  EXPECT_EQ(call("on_worker")->data, "\"worker\"");
  EXPECT_EQ(call("on_blocking")->data, "\"blocking\"");
}

// Another letter case, added spaces, a shortened and a lengthened name are all declined; there is
// no trimming or prefix match.
TEST_F(Fixture, DeclinesAnyNameThatIsNotExactlyACommand) {
  for (const char* name : {"", "On_main", "on_main ", " on_main", "on_mai", "on_mainx"})
    EXPECT_EQ(call(name).error(), "declined") << name;
}

TEST_F(Fixture, ThrownErrorsAndArgumentErrorsBecomeFailureTexts) {
  // The exception's what() becomes the failure text, with nothing added.
  EXPECT_EQ(call("thrower").error(), "roto");
  EXPECT_EQ(call("echo_key", R"({"job":7})")->data, "7");
  auto missing = call("echo_key", "{}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("echo_key"), std::string::npos);
  EXPECT_NE(missing.error().find("job"), std::string::npos);
  // A fraction is refused rather than cut down to 1.
  auto fraction = call("echo_key", R"({"job":1.5})");
  ASSERT_FALSE(fraction);
  EXPECT_NE(fraction.error().find("expected u32"), std::string::npos) << fraction.error();
}
