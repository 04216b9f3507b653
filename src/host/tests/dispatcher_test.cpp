// The dispatcher: exact names, where each command runs, one reply per call, thrown errors as failure texts.
#include "host/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "host/tests/support.hpp"

namespace host = quorvina::host;

namespace {

// Set by each test that compares threads, before its first call, since the handlers read it from
// other threads.
std::thread::id caller_id;
// A promise can be fulfilled once; after that, `long_job` no longer waits.
std::promise<void> release_blocking;
// Shared, so that several jobs can wait for the same release.
std::shared_future<void> blocking_may_end = release_blocking.get_future().share();

// The reply's data is JSON, so the tests compare with the quotes included: "\"caller\"".
host::Result<host::Reply> whereami(host::Call&, host::App&) {
  return host::Reply::text(std::this_thread::get_id() == caller_id ? "caller" : "pool");
}
// Holds its blocking-pool thread until the test lets it go.
host::Result<host::Reply> long_job(host::Call&, host::App&) {
  // The limit lets a test that fails before the release come to an end instead of hanging.
  blocking_may_end.wait_for(std::chrono::seconds(20));
  return host::Reply::text("done");
}
host::Result<host::Reply> thrower(host::Call&, host::App&) {
  throw std::runtime_error("roto");
}
// A missing key or a value that is not a u32 leaves through QV_TRY as the command's failure.
host::Result<host::Reply> echo_key(host::Call& call, host::App&) {
  QV_TRY(v, host::arg<std::uint32_t>(call, "job"));
  return host::Reply::of(nlohmann::json(v));
}

// Serial calls note when they start and end; two that overlapped would interleave their marks.
std::mutex serial_m;
// Guarded by `serial_m`. Nothing clears it, so the test that compares the whole list relies on
// being the one that runs `serial_step`.
std::vector<std::string> serial_marks;
host::Result<host::Reply> serial_step(host::Call& call, host::App&) {
  QV_TRY(n, host::arg<std::uint32_t>(call, "n"));
  {
    // The lock is dropped before the sleep. Held throughout, it would itself keep the steps apart,
    // and the test would pass without a serial executor.
    std::lock_guard lock(serial_m);
    serial_marks.push_back("start " + std::to_string(n));
  }
  // Every third call is slow: were 0 (20 ms) and 1 (1 ms) to overlap, "end 1" would come before
  // "end 0".
  std::this_thread::sleep_for(std::chrono::milliseconds(n % 3 == 0 ? 20 : 1));
  std::lock_guard lock(serial_m);
  serial_marks.push_back("end " + std::to_string(n));
  return host::Reply::text(std::this_thread::get_id() == caller_id ? "caller" : "pool");
}
// Echoes the full name, which shows that a star entry hands over the name as called, not just the
// part after the prefix.
host::Result<host::Reply> any_plugin(host::Call& call, host::App&) {
  return host::Reply::text("any " + call.name);
}

struct Fixture : ::testing::Test {
  // The order of these members matters: the dispatcher is built from the other two and, being
  // last, is destroyed first.
  host::testing::TestApp app;
  // One worker and two blocking threads: few enough for two long jobs to fill the blocking pool,
  // and for a single held worker to stop runtime commands.
  host::Runtime runtime{1, 2};
  host::Dispatcher dispatcher{app,
                              runtime,
                              {{"on_main", host::Runs::Main, &whereami},
                               {"on_worker", host::Runs::Runtime, &whereami},
                               {"long_job", host::Runs::Blocking, &long_job},
                               {"thrower", host::Runs::Runtime, &thrower},
                               {"echo_key", host::Runs::Main, &echo_key},
                               {"serial", host::Runs::Serial, &serial_step},
                               {"plugin:*", host::Runs::Main, &any_plugin},
                               {"plugin:own", host::Runs::Main, &whereami},
                               {"echo_worker", host::Runs::Runtime, &echo_key}}};

  // Makes a call and waits for its reply. Nothing runs the runtime's main loop here, so a
  // `Runs::Main` command has to answer inside `invoke_handler`, or `f.get()` would wait forever.
  host::Result<host::Reply> call(std::string name, std::string args = "{}") {
    host::Call c;
    c.name = std::move(name);
    c.is_json = true;
    c.args = *quorvina::core::json::parse(args);
    std::promise<host::Result<host::Reply>> p;
    auto f = p.get_future();
    bool taken = dispatcher.invoke_handler(std::move(c),
                                           [&p](host::Result<host::Reply> r) { p.set_value(std::move(r)); });
    // The word is this helper's own, for a name the dispatcher did not take; it keeps that case
    // apart from a command that failed.
    if (!taken) return std::unexpected(std::string("declined"));
    return f.get();
  }
};

}  // namespace

TEST_F(Fixture, RunsEachCommandWhereTheTableSays) {
  caller_id = std::this_thread::get_id();
  EXPECT_EQ(call("on_main")->data, "\"caller\"");
  // Two long jobs fill the blocking pool; the one worker still answers runtime commands meanwhile.
  std::vector<std::future<host::Result<host::Reply>>> jobs;
  // Each call gets its own thread, because `call` blocks until the reply comes.
  for (int i = 0; i < 2; ++i)
    jobs.push_back(std::async(std::launch::async, [this] { return call("long_job"); }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("on_worker")->data, "\"pool\"");
  // A zero wait merely polls: both jobs must still be open after the three answers, or the worker
  // was not tested under load.
  for (auto& j : jobs) EXPECT_EQ(j.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release_blocking.set_value();
  for (auto& j : jobs) EXPECT_EQ(j.get()->data, "\"done\"");
}

TEST_F(Fixture, DeclinesAnyNameThatIsNotExactlyACommand) {
  // The names differ from "on_main" by letter case, a blank at either end, one character less or
  // one more.
  for (const char* name : {"", "On_main", "on_main ", " on_main", "on_mai", "on_mainx"})
    EXPECT_EQ(call(name).error(), "declined") << name;
}

// Here the arguments arrive as text in `body`, unlike in `call`, which parses them beforehand. The
// broken text must still be taken by `invoke_handler` and fail later, through the reply and off
// the calling thread.
TEST_F(Fixture, AJsonCallsTextIsReadWhereTheCommandRuns) {
  caller_id = std::this_thread::get_id();
  struct Case {
    const char* command;
    std::string text;
    bool on_caller;  // where the text is read and the answer given
    // The whole data of a success, or the start of a failure's text.
    std::string answer;
  };
  const Case cases[] = {
      {"echo_key", R"({"job":7})", true, "7"},
      {"echo_worker", R"({"job":7})", false, "7"},
      {"echo_worker", R"({"job":)", false, "invalid args for command echo_worker: "},
  };
  for (const auto& c : cases) {
    host::Call call;
    call.name = c.command;
    call.is_json = true;
    call.body = c.text;
    std::promise<std::pair<bool, host::Result<host::Reply>>> p;
    auto f = p.get_future();
    ASSERT_TRUE(dispatcher.invoke_handler(std::move(call), [&p](host::Result<host::Reply> r) {
      // The thread is noted inside the callback, since after `f.get()` the test is back on its own
      // thread.
      p.set_value({std::this_thread::get_id() == caller_id, std::move(r)});
    }));
    auto [on_caller, r] = f.get();
    EXPECT_EQ(on_caller, c.on_caller) << c.command << " " << c.text;
    if (r)
      EXPECT_EQ(r->data, c.answer);
    else
      EXPECT_TRUE(r.error().starts_with(c.answer)) << r.error();
  }
}

TEST_F(Fixture, ThrownErrorsAndArgumentErrorsBecomeFailureTexts) {
  EXPECT_EQ(call("thrower").error(), "roto");
  EXPECT_EQ(call("echo_key", R"({"job":7})")->data, "7");
  auto missing = call("echo_key", "{}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("echo_key"), std::string::npos);
  EXPECT_NE(missing.error().find("job"), std::string::npos);
  // A fraction is refused, not cut down to 1.
  auto fraction = call("echo_key", R"({"job":1.5})");
  ASSERT_FALSE(fraction);
  EXPECT_NE(fraction.error().find("expected u32"), std::string::npos) << fraction.error();
}

TEST_F(Fixture, SerialCommandsRunOneAtATimeInTheOrderOfTheCallsOffTheCallingThread) {
  caller_id = std::this_thread::get_id();
  // Four workers of its own: on the fixture's single worker the steps would run in order even
  // without the serial executor.
  host::Runtime wide{4, 2};
  host::Dispatcher serial{app, wide, {{"serial", host::Runs::Serial, &serial_step}}};
  constexpr int kCalls = 12;
  std::vector<std::future<host::Result<host::Reply>>> answers;
  for (int n = 0; n < kCalls; ++n) {
    host::Call c;
    c.name = "serial";
    c.is_json = true;
    c.args = *quorvina::core::json::parse("{\"n\":" + std::to_string(n) + "}");
    // The loop goes on before the reply comes, so the callback shares ownership of the promise
    // instead of referring to a local.
    auto p = std::make_shared<std::promise<host::Result<host::Reply>>>();
    answers.push_back(p->get_future());
    ASSERT_TRUE(serial.invoke_handler(std::move(c), [p](host::Result<host::Reply> r) { p->set_value(r); }));
  }
  // A step writes its "end" mark before it replies, so once all answers are in, the list is
  // complete.
  for (auto& a : answers) EXPECT_EQ(a.get()->data, "\"pool\"");
  std::vector<std::string> expected;
  for (int n = 0; n < kCalls; ++n) {
    expected.push_back("start " + std::to_string(n));
    expected.push_back("end " + std::to_string(n));
  }
  std::lock_guard lock(serial_m);
  EXPECT_EQ(serial_marks, expected);
}

TEST_F(Fixture, AStarEntryTakesEveryNameWithItsPrefixThatHasNoEntryOfItsOwn) {
  caller_id = std::this_thread::get_id();
  EXPECT_EQ(call("plugin:dialog|open")->data, "\"any plugin:dialog|open\"");
  // The prefix alone is enough; nothing has to follow the colon.
  EXPECT_EQ(call("plugin:")->data, "\"any plugin:\"");
  // The exact entry wins although the table lists it after the star entry.
  EXPECT_EQ(call("plugin:own")->data, "\"caller\"");
  EXPECT_EQ(call("plugin").error(), "declined");
  EXPECT_EQ(call("Plugin:x").error(), "declined");
}
