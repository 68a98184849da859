#include "support/sound_servers.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvane::test {
namespace {

class SoundServerTest : public ::testing::TestWithParam<ServerKind> {};

// Each server starts with the test devices as the defaults, points this process at itself
// while it runs, and on stop ends its processes, removes its folder and puts the
// environment back.
TEST_P(SoundServerTest, StartsWithTheTestDevicesAndStopsWithoutATrace) {
  if (!server_available(GetParam())) GTEST_SKIP() << server_name(GetParam()) << " is not installed";
  const char* before = std::getenv("PULSE_SERVER");
  const std::string outer = before ? before : "";
  auto server = start_server(GetParam());
  ASSERT_TRUE(server) << server.error();
  const auto dir = (*server)->dir();
  const pid_t pid = (*server)->pid();
  EXPECT_EQ(std::string(std::getenv("PULSE_SERVER")), (*server)->server());
  EXPECT_EQ((*server)->pactl({"info"}), 0);
  for (const auto& device : {std::string("sink"), std::string("source")}) {
    const auto name = device == "sink" ? (*server)->default_sink() : (*server)->virtual_mic();
    EXPECT_EQ((*server)->pactl({"get-" + device + "-volume", name}), 0) << name;
  }
  EXPECT_EQ((*server)->pactl({"get-sink-volume", (*server)->mic_sink()}), 0);

  server->reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_NE(::kill(pid, 0), 0) << "the server still runs";
  const char* after = std::getenv("PULSE_SERVER");
  EXPECT_EQ(after ? std::string(after) : std::string(), outer);
}

INSTANTIATE_TEST_SUITE_P(EachServer, SoundServerTest, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         ServerKindName{});

}  // namespace
}  // namespace orvane::test
