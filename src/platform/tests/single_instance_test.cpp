// The launch message: what goes over the single-instance socket comes back the same, a message whose
// working folder is not absolute is no launch, and a broken one is refused.
#include "platform/single_instance/single_instance.hpp"

#include <gtest/gtest.h>

namespace {

using quorvina::platform::decode_launch;
using quorvina::platform::encode_launch;
using quorvina::platform::Launch;

TEST(LaunchMessage, ComesBackAsSent) {
  Launch launch{{"/usr/bin/quorvina", "a.qvd", "", std::string("b\0c.qvd", 7)}, "/home/ana"};
  auto back = decode_launch(encode_launch(launch));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->cwd, launch.cwd);
}

TEST(LaunchMessage, TheLargestCommandLineFitsTheLimit) {
  // Nine arguments of 120 KiB, and as many empty arguments as the kernel's budget allows.
  Launch big{{"/usr/bin/quorvina"}, "/" + std::string(4095, 'd')};
  for (int i = 0; i < 9; ++i) big.args.push_back(std::string(120 * 1024 - 4, 'x') + ".qvd");
  EXPECT_TRUE(decode_launch(encode_launch(big)));
  Launch many{{}, "/"};
  many.args.resize(quorvina::platform::kCommandLineBytes / (1 + sizeof(char*)));
  EXPECT_LE(encode_launch(many).size(), quorvina::platform::kLaunchMessageLimit);
  EXPECT_TRUE(decode_launch(encode_launch(many)));
}

struct BadCase {
  const char* name;
  std::string message;
};

class LaunchMessageRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(LaunchMessageRefused, IsNoLaunch) {
  EXPECT_FALSE(decode_launch(GetParam().message));
}

std::string with_folder(const std::string& cwd) {
  return encode_launch(Launch{{"quorvina", "a.qvd"}, cwd});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchMessageRefused,
    ::testing::Values(BadCase{"EmptyFolder", with_folder("")},
                      BadCase{"RelativeFolder", with_folder("trabajos")},
                      BadCase{"DotFolder", with_folder(".")}, BadCase{"Empty", ""},
                      BadCase{"WrongMagic", "QVL2" + with_folder("/").substr(4)},
                      BadCase{"CutShort", with_folder("/home").substr(0, 20)},
                      BadCase{"TrailingBytes", with_folder("/home") + "x"},
                      BadCase{"CountPastTheEnd", std::string("QVL1\xff\xff\xff\x7f", 8)}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

}  // namespace
