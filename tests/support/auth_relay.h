// A relay in front of the Firebase Authentication emulator, standing in for the network
// between the program and the service: it passes each call on, holds it without an
// answer (a Wi-Fi joined before its portal, which lets the connection open), or answers
// with a web page of its own (a captive portal, a TLS-inspecting proxy). A call it holds
// goes on to the emulator once the relay passes calls again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "support/auth_emulator.h"

namespace orvane::test {

class AuthRelay {
 public:
  enum class Mode { pass, stall, page };

  explicit AuthRelay(const AuthEmulator& emulator);
  ~AuthRelay();
  AuthRelay(const AuthRelay&) = delete;
  AuthRelay& operator=(const AuthRelay&) = delete;

  // The bases that stand in for the emulator's (AuthEmulator::auth_base, token_base).
  std::string auth_base() const;
  std::string token_base() const;

  void pass();
  void stall();
  // Every call is answered `status` with an HTML page under `content_type`.
  void page(int status, std::string content_type = "text/html; charset=utf-8");

  // Calls that reached the relay, and those it holds now.
  std::size_t calls() const;
  std::size_t held() const;
  // The emulator's statuses for the calls passed on, in order.
  std::vector<int> relayed() const;

 private:
  fakes::FakeReply relay(const std::string& target, const fakes::RecordedRequest& request);

  std::string auth_target_;
  std::string token_target_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_ = Mode::pass;
  int page_status_ = 200;
  std::string page_type_;
  std::size_t calls_ = 0;
  std::size_t held_ = 0;
  std::vector<int> relayed_;
  bool closing_ = false;
  // Last, so that it goes first: its threads may be in relay().
  fakes::FakeServer server_;
};

// The captive portal's page that AuthRelay answers with.
inline constexpr const char* kPortalPage =
    "<!DOCTYPE html><html><head><title>Guest Wi-Fi</title></head><body><h1>Welcome</h1>"
    "<a href=\"/login\">Accept the terms to go online</a></body></html>";

}  // namespace orvane::test
