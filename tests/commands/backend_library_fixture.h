// A library test whose application talks to the fake backend of an accounts fixture: the
// session file and the service addresses point there.
#pragma once

#include <filesystem>
#include <memory>

#include "auth/auth_fixture.h"
#include "auth/session_store.h"
#include "commands/auth.h"
#include "commands/library_fixture.h"
#include "support/auth_emulator.h"

namespace orvane::test {

class BackendLibraryTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    std::filesystem::create_directories(auth.dir / "roaming");
    app.session_file = auth.session;
    app.addresses = auth.addresses;
  }
  void sign_in() { ASSERT_TRUE(auth::save_session_file(auth.session, {"tok-1", "rt-1", "uid"}).has_value()); }

  AuthFixture auth;
};

// BackendLibraryTest with Firebase's two addresses on a running Authentication emulator
// and the account commands registered (the backend stays the fake one).
class EmulatorLibraryTest : public BackendLibraryTest {
 protected:
  void SetUp() override {
    BackendLibraryTest::SetUp();
    auto started = AuthEmulator::start(dir / "emulator");
    ASSERT_TRUE(started.has_value()) << started.error();
    emulator = *std::move(started);
    commands::register_auth_commands(app.commands);
    app.addresses.firebase_auth = emulator->auth_base();
    app.addresses.firebase_token = emulator->token_base();
  }

  std::unique_ptr<AuthEmulator> emulator;
};

}  // namespace orvane::test
