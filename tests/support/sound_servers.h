// The sound servers audio tests run against, by name, for tests that run on each of them
// (a test parameter): PulseAudio and PipeWire with pipewire-pulse and WirePlumber.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/pipewire_daemon.h"
#include "support/pulse_daemon.h"

namespace orvane::test {

enum class ServerKind { pulseaudio, pipewire };

inline const char* server_name(ServerKind kind) { return kind == ServerKind::pulseaudio ? "pulseaudio" : "pipewire"; }

// Whether `kind` is installed here; tests of a server that is not skip.
inline bool server_available(ServerKind kind) {
  return kind == ServerKind::pulseaudio ? PulseDaemon::available() : PipeWireDaemon::available();
}

// A private server of `kind`, this process's environment pointed at it while it lives.
inline std::expected<std::unique_ptr<SoundServer>, std::string> start_server(ServerKind kind) {
  if (kind == ServerKind::pulseaudio) {
    auto d = PulseDaemon::start();
    if (!d) return std::unexpected(d.error());
    return std::unique_ptr<SoundServer>(std::move(*d));
  }
  auto d = PipeWireDaemon::start();
  if (!d) return std::unexpected(d.error());
  return std::unique_ptr<SoundServer>(std::move(*d));
}

// The name of a test parameter, for gtest ("pulseaudio", "pipewire").
struct ServerKindName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return server_name(info.param);
  }
};

// A test run on each server, its parameter: a private server of that kind per test,
// skipped where that server is not installed.
class EachServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    if (!server_available(GetParam())) GTEST_SKIP() << server_name(GetParam()) << " is not installed";
    auto server = start_server(GetParam());
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<SoundServer> server_;
};

}  // namespace orvane::test
