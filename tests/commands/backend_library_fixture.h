// A library test whose application talks to the fake backend of an accounts fixture: the
// session file and the service addresses point there.
#pragma once

#include <filesystem>

#include "auth/auth_fixture.h"
#include "auth/session_store.h"
#include "commands/library_fixture.h"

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

}  // namespace orvane::test
