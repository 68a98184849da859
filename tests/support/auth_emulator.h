// The Firebase Authentication emulator of npm firebase-tools (tests/emulator), started
// for one test on free loopback ports with a demo project, so that it needs no account,
// no credentials and no network. Its REST bases stand in for Firebase's two addresses;
// its admin calls create, disable and delete users as the real service's console would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::test {

// A user created through the emulator's sign-up.
struct EmulatorUser {
  std::string local_id;
  std::string id_token;
  std::string refresh_token;
};

class AuthEmulator {
 public:
  static constexpr std::string_view kProject = "demo-orvane";

  // Starts it with its files in `dir` (firebase.json, its home, its log) and waits until
  // it answers. The error says what is missing or what the emulator printed.
  static std::expected<std::unique_ptr<AuthEmulator>, std::string> start(const std::filesystem::path& dir);
  ~AuthEmulator();
  AuthEmulator(const AuthEmulator&) = delete;
  AuthEmulator& operator=(const AuthEmulator&) = delete;

  // "http://127.0.0.1:PORT/identitytoolkit.googleapis.com" and ".../securetoken.googleapis.com".
  std::string auth_base() const;
  std::string token_base() const;
  int port() const { return port_; }

  std::expected<EmulatorUser, std::string> sign_up(std::string_view email, std::string_view password) const;
  std::expected<void, std::string> disable_user(std::string_view local_id) const;
  std::expected<void, std::string> delete_user(std::string_view local_id) const;

  // Ends it (and what it started) and waits for it; later calls do nothing.
  void stop();

 private:
  AuthEmulator(pid_t pid, int port, std::filesystem::path log) : pid_(pid), port_(port), log_(std::move(log)) {}
  std::expected<std::string, std::string> admin(std::string_view call, std::string body) const;

  pid_t pid_;
  int port_;
  std::filesystem::path log_;
};

}  // namespace orvane::test
