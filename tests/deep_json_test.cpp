// Deeply nested JSON bodies through the real host: refused with the reader's own text, and the host
// answers the next call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/host.hpp"

using quorvina::testing::Host;
using ::testing::HasSubstr;

TEST(DeepJson, NestingPastTheBoundIsRefusedAndTheHostStaysUp) {
  Host host;
  const std::string arrays = std::string(265'000, '[') + std::string(265'000, ']');
  std::string objects;
  for (int i = 0; i < 265'000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(265'000, '}');
  struct Case {
    const char* what;
    std::string body;
    const char* fault;
  };
  const Case cases[] = {
      {"arrays", arrays, "recursion limit exceeded at line 1 column 513"},
      {"objects", objects, "recursion limit exceeded at line 1 column 2561"},
      // The object around the argument is the first level.
      {"inside an argument", "{\"path\":" + arrays + "}", "recursion limit exceeded at line 1 column 520"},
  };
  for (const auto& c : cases) {
    auto res = host.request("POST", "/ipc/read_file", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, 400) << c.what;
    EXPECT_THAT(res.body, HasSubstr(c.fault)) << c.what;
    auto next = host.invoke("installer_language");
    ASSERT_EQ(next.status, 200) << c.what << ": the host did not answer after the deep body";
  }
}
