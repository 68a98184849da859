/*
 * Checks the sign-in path from a server answer to the user record shown for it. Readers turn JSON
 * bodies into answer structs, session_from_answer and session_from_tokens turn those into a
 * session whose expiry depends on a clock, and session_user combines the session with the claims
 * decoded from its id token. Separate tests cover the stored form of a session and the check for
 * expired tokens. Time comes from a ManualClock in milliseconds, while expiry values are whole
 * seconds, so each test fixes its own moment and shares no state with the others.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "records/sign_in.h"
#include "runtime/clock.h"
#include "util/base64url.h"

namespace orvane::records {
namespace {

// The two ends of the signed 64-bit range, used where adding a lifetime or subtracting the margin
// would overflow in plain arithmetic.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// An unsigned token whose payload is `claims`, encoded without padding as Firebase does.
std::string token_with(std::string_view claims) {
  // The first and third parts are fixed filler, since the claims are taken from the second part
  // alone.
  return "eyJhbGciOiJSUzI1NiJ9." + util::base64url_encode(claims) + ".c2ln";
}

// ManualClock takes milliseconds, so at_seconds(1'000) stands at 1'000'000 ms. The multiplication
// would overflow for very large seconds, so tests at the range ends build the clock directly.
runtime::ManualClock at_seconds(std::int64_t s) { return runtime::ManualClock(s * 1000); }

// Both sign-in answers have one form; every case runs against both types.
template <class T> class SignInAnswer : public ::testing::Test {
 protected:
  // The reader is picked at compile time. A plain if would not compile, because both returns would
  // be instantiated and one of them would yield the wrong Result type.
  static json::Result<T> read(std::string_view body) {
    if constexpr (std::is_same_v<T, PasswordAuthResponse>) return read_password_auth_response(body);
    else return read_sign_in_with_idp_response(body);
  }
};
using SignInAnswerTypes = ::testing::Types<PasswordAuthResponse, SignInWithIdpResponse>;
// The suite has to be registered before the TYPED_TEST bodies below. Those call read through
// this-> because the base class depends on the type parameter, and unqualified lookup would not
// find it.
TYPED_TEST_SUITE(SignInAnswer, SignInAnswerTypes);

TYPED_TEST(SignInAnswer, ReadsInAnyOrderIgnoringFurtherKeys) {
  auto a = this->read(R"({"kind":"identitytoolkit#VerifyPasswordResponse","registered":true,
      "expiresIn":"3600","email":"a@b.c","localId":"uid1","refreshToken":"rt","idToken":"it",
      "displayName":"","federatedId":null})");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->id_token, "it");
  EXPECT_EQ(a->refresh_token, "rt");
  EXPECT_EQ(a->local_id, "uid1");
  EXPECT_EQ(a->expires_in, "3600");
  EXPECT_EQ(a->email, "a@b.c");

  // The array form has no keys, so position decides: id token, refresh token, local id, lifetime,
  // email.
  auto arr = this->read(R"(["it","rt","uid1","3600",null])");
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_FALSE(arr->email.has_value());
}

TYPED_TEST(SignInAnswer, ValueRules) {
  // Holds three of the four required fields. Each case appends its remainder before the closing
  // brace, so an empty remainder leaves "expiresIn" missing and an extra "localId" becomes a
  // duplicate.
  const std::string base = R"("idToken":"it","refreshToken":"rt","localId":"u")";
  struct Case { std::string rest; bool ok; const char* error; };
  const Case cases[] = {
      {R"(,"expiresIn":"3600")", true, nullptr},
      {R"(,"expiresIn":"3600","email":null)", true, nullptr},
      {R"(,"expiresIn":3600)", false, "invalid type: integer, expected a string at expiresIn"},
      {R"(,"expiresIn":"3600","email":5)", false, "invalid type: integer, expected a string at email"},
      {R"(,"expiresIn":null)", false, "invalid type: null, expected a string at expiresIn"},
      {"", false, "missing field `expiresIn`"},
      {R"(,"expiresIn":"1","localId":"v")", false, "duplicate field `localId`"},
  };
  for (const auto& c : cases) {
    auto r = this->read("{" + base + c.rest + "}");
    ASSERT_EQ(r.has_value(), c.ok) << c.rest;
    // An accepted case must leave email unset, whether its key was absent or null.
    if (c.ok) EXPECT_FALSE(r->email.has_value());
    else EXPECT_EQ(r.error(), c.error);
  }
  // Lifts "idToken" out of the body, because the base text above always contains it.
  EXPECT_EQ(this->read(R"({"refreshToken":"rt","localId":"u","expiresIn":"1"})").error(),
            "missing field `idToken`");
  // "email" has no default, so its element may not be left off the array form.
  EXPECT_FALSE(this->read(R"(["it","rt","u","1"])").has_value());
  EXPECT_FALSE(this->read(R"(["it","rt","u","1",null,null])").has_value());
}

TEST(RefreshAnswer, SnakeCaseKeysOnly) {
  auto r = read_refresh_token_response(
      R"({"access_token":"x","expires_in":"3600","token_type":"Bearer","refresh_token":"rt2",
          "id_token":"it2","user_id":"u","project_id":"42"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->id_token, "it2");
  EXPECT_EQ(r->refresh_token, "rt2");
  EXPECT_EQ(r->expires_in, "3600");
  EXPECT_EQ(r->user_id, "u");

  EXPECT_EQ(read_refresh_token_response(R"({"id_token":"i","refresh_token":"r","expires_in":"1"})").error(),
            "missing field `user_id`");
  // CamelCase names count as unknown keys and are skipped, so this body fails on the first
  // required field as if it were empty.
  EXPECT_EQ(read_refresh_token_response(
                R"({"idToken":"i","refreshToken":"r","expiresIn":"1","localId":"u"})").error(),
            "missing field `id_token`");
  // The lifetime has to be a JSON string here too; the number 3600 is refused.
  EXPECT_FALSE(read_refresh_token_response(
                   R"({"id_token":"i","refresh_token":"r","expires_in":3600,"user_id":"u"})").has_value());
}

TEST(JwtClaims, ExpMustBeASigned64BitInteger) {
  // exp is compared only when ok is true, so refused cases carry a 0 that means nothing.
  struct Case { const char* claims; bool ok; std::int64_t exp; };
  // The form of the literal matters, not just its value: 2e9 is a whole number in range and is
  // still refused. The integers one past either end fail instead of wrapping or being clamped. A
  // wrongly typed optional claim, such as "name":7, fails the whole read. In the array form all
  // four elements must be present, so [1] is too short although exp is there.
  const Case cases[] = {
      {R"({"exp":1700000000})", true, 1700000000},
      {R"({"exp":-5})", true, -5},
      {R"({"exp":9223372036854775807})", true, kMax},
      {R"({"exp":-9223372036854775808})", true, kMin},
      {R"({"exp":9223372036854775808})", false, 0},
      {R"({"exp":-9223372036854775809})", false, 0},
      {R"({"exp":2.5})", false, 0},
      {R"({"exp":2e9})", false, 0},
      {R"({"exp":"1700000000"})", false, 0},
      {R"({"exp":true})", false, 0},
      {R"({"exp":null})", false, 0},
      {R"({"email":"a@b.c"})", false, 0},
      {R"({"exp":1,"name":7})", false, 0},
      {R"({"exp":1,"exp":1})", false, 0},
      {R"([1,null,null,null])", true, 1},
      {R"([1])", false, 0},
  };
  for (const auto& c : cases) {
    auto r = read_jwt_payload(c.claims);
    ASSERT_EQ(r.has_value(), c.ok) << c.claims;
    if (c.ok) EXPECT_EQ(r->exp, c.exp);
  }
  // "iss" and "aud" are not among the claims kept, so they are skipped, and a null email reads as
  // absent.
  auto all = read_jwt_payload(
      R"({"iss":"https://securetoken","aud":"p","exp":5,"email":null,"name":"Ana","picture":"https://p/a.png"})");
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(all->email.has_value());
  EXPECT_EQ(all->name, "Ana");
  EXPECT_EQ(all->picture, "https://p/a.png");
}

TEST(StoredSessionText, ExactlyThreeKeys) {
  // The extra "expires_in" and "email" keys are ignored on reading, which is why they are gone
  // from the text written next. Key order in the input does not matter either.
  auto s = read_stored_session(
      " {\"user_id\":\"u\",\"expires_in\":\"3600\",\"email\":\"a@b.c\",\"refresh_token\":\"r\",\"id_token\":\"i\"}\r\n");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(write_stored_session(*s), R"({"id_token":"i","refresh_token":"r","user_id":"u"})");
  EXPECT_EQ(read_stored_session(R"({"id_token":"i","refresh_token":"r"})").error(), "missing field `user_id`");
  EXPECT_FALSE(read_stored_session(R"({"id_token":"i","refresh_token":"r","user_id":null})").has_value());

  const StoredSession odd{"a\"b\\c", "line\nfeed\x01", "\xC3\xA9"};
  const std::string text = write_stored_session(odd);
  EXPECT_EQ(text, "{\"id_token\":\"a\\\"b\\\\c\",\"refresh_token\":\"line\\nfeed\\u0001\",\"user_id\":\"\xC3\xA9\"}");
  EXPECT_EQ(read_stored_session(text), odd);
}

TEST(SessionUserWrite, AllFiveKeysAlways) {
  // Unset optionals are written as null instead of being left out, and the expiry defaults to 0.
  EXPECT_EQ(write_session_user({.user_id = "u"}),
            R"({"user_id":"u","email":null,"name":null,"picture_url":null,"expires_at_unix":0})");
  EXPECT_EQ(write_session_user({"u", "a@b.c", "Ana", "https://p/a.png", -7}),
            R"({"user_id":"u","email":"a@b.c","name":"Ana","picture_url":"https://p/a.png","expires_at_unix":-7})");
}

// A read error may name the key or the record, never the value that stood there.
TEST(SecretsInErrors, NoTokenTextInReadErrors) {
  // The search below looks for "SECRET" from the middle of this value, so an error that quotes
  // only a fragment around it is caught too.
  const std::string secret = "eyJSECRETtokenvalue";
  const std::string bodies[] = {
      "{\"idToken\":\"" + secret + "\x01\"}",          // control character inside the string
      "{\"idToken\":\"" + secret + "\\q\"}",           // bad escape
      "{\"idToken\":\"" + secret + "\xC3\"}",          // broken UTF-8
      "{\"idToken\":\"" + secret,                      // unterminated
      "{\"idToken\":" + secret + "}",                  // bare word
  };
  for (const auto& body : bodies) {
    // Every body is broken JSON, so all five readers must fail on it, including those that do not
    // know the "idToken" key.
    for (auto error : {read_password_auth_response(body).error(), read_sign_in_with_idp_response(body).error(),
                       read_refresh_token_response(body).error(), read_stored_session(body).error(),
                       read_jwt_payload(body).error()}) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
    }
  }
  // Here the JSON is well formed and only a type is wrong. The message may give the kind of value
  // found and its key, but not the content.
  auto typed = read_stored_session("{\"id_token\":\"" + secret + "\",\"refresh_token\":[\"" + secret + "\"]}");
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error(), "invalid type: sequence, expected a string at refresh_token");
}

TEST(ExpiresIn, UnsignedDecimalWithOptionalPlus) {
  struct Case { const char* text; std::uint64_t value; const char* error; };
  // 18446744073709551615 is the largest unsigned 64-bit value, and one more is too large. In the
  // last case the digits overflow before the x is reached, yet the invalid digit is what gets
  // reported, so a parser must not stop at the first overflow. One leading plus is allowed, while
  // a minus or surrounding space is not.
  const Case cases[] = {
      {"3600", 3600, nullptr},
      {"+3600", 3600, nullptr},
      {"0", 0, nullptr},
      {"007", 7, nullptr},
      {"18446744073709551615", 18446744073709551615u, nullptr},
      {"18446744073709551616", 0, "number too large to fit in target type"},
      {"99999999999999999999999", 0, "number too large to fit in target type"},
      {"", 0, "cannot parse integer from empty string"},
      {"+", 0, "invalid digit found in string"},
      {"-1", 0, "invalid digit found in string"},
      {" 3600", 0, "invalid digit found in string"},
      {"3600 ", 0, "invalid digit found in string"},
      {"36.5", 0, "invalid digit found in string"},
      {"++1", 0, "invalid digit found in string"},
      {"99999999999999999999x", 0, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = parse_expires_in(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text << " " << r.error();
      EXPECT_EQ(*r, c.value);
    }
  }
}

TEST(SessionFromTokens, ExpiryIsNowPlusLifetimeLessMarginAndSaturates) {
  struct Case { std::int64_t now_ms; const char* lifetime; std::int64_t expires_at; };
  // Expiry is now in seconds plus lifetime minus 30, so 1'700'000'000 + 3600 - 30 = 1'700'003'570.
  // The margin has to come off before the result is limited: 9223372036854775837 - 30 lands
  // exactly on the maximum, and a lifetime one smaller gives the maximum minus one. Limiting first
  // would leave both 30 below the top. There is no lower limit at zero, so a lifetime of 0 at time
  // 0 gives -30.
  const Case cases[] = {
      {1'700'000'000'000, "3600", 1'700'003'570},
      {1'700'000'000'999, "+3600", 1'700'003'570},  // whole seconds, rounded down
      {1'700'000'000'000, "0", 1'699'999'970},
      {-5'000, "3600", 3570},                     // a clock before 1970 counts as 0
      {kMin, "0", -30},
      // Lifetimes that would carry the sum past the signed range stop at its top.
      {1'700'000'000'000, "9223372036854775807", kMax},
      {1'700'000'000'000, "18446744073709551615", kMax},
      {kMax, "18446744073709551615", kMax},
      {0, "9223372036854775837", kMax},
      {0, "9223372036854775836", kMax - 1},
  };
  for (const auto& c : cases) {
    runtime::ManualClock clock(c.now_ms);
    auto s = session_from_tokens("it", "rt", "u", c.lifetime, "a@b.c", clock);
    ASSERT_TRUE(s.has_value()) << c.lifetime << " " << s.error();
    EXPECT_EQ(s->expires_at, c.expires_at) << c.now_ms << " + " << c.lifetime;
  }
  auto clock = at_seconds(1'700'000'000);
  auto s = session_from_tokens("", "", "", "18446744073709551615", std::nullopt, clock);
  ASSERT_TRUE(s.has_value());
  // Only the expiry is limited; the lifetime itself is kept at its full unsigned value. Empty
  // tokens and an empty user id are accepted as well.
  EXPECT_EQ(s->expires_in, 18446744073709551615u);

  // Parse failures are passed on with a prefix naming the step, and no session is produced.
  EXPECT_EQ(session_from_tokens("it", "rt", "u", "-1", std::nullopt, clock).error(),
            "parse expires_in: invalid digit found in string");
  EXPECT_EQ(session_from_tokens("it", "rt", "u", "", std::nullopt, clock).error(),
            "parse expires_in: cannot parse integer from empty string");
}

TEST(SessionFromTokens, AnswersMapOntoTheSession) {
  auto clock = at_seconds(1'000);
  auto signed_in = session_from_answer(PasswordAuthResponse{"it", "rt", "uid", "60", "a@b.c"}, clock);
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_EQ(signed_in->id_token, "it");
  EXPECT_EQ(signed_in->refresh_token, "rt");
  EXPECT_EQ(signed_in->user_id, "uid");
  EXPECT_EQ(signed_in->email, "a@b.c");
  EXPECT_EQ(signed_in->expires_in, 60u);
  // 1000 + 60 - 30 = 1030.
  EXPECT_EQ(signed_in->expires_at, 1'030);

  auto idp = session_from_answer(SignInWithIdpResponse{"it", "rt", "uid", "60", std::nullopt}, clock);
  ASSERT_TRUE(idp.has_value());
  EXPECT_EQ(idp->user_id, "uid");
  EXPECT_FALSE(idp->email.has_value());

  // This struct lists the lifetime before the user id, unlike the two sign-in answers. All four
  // are strings, so swapping them would still compile. The refresh answer has no email, so the
  // session has none.
  auto refreshed = session_from_answer(RefreshTokenResponse{"it2", "rt2", "120", "uid2"}, clock);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->id_token, "it2");
  EXPECT_EQ(refreshed->refresh_token, "rt2");
  EXPECT_EQ(refreshed->user_id, "uid2");
  EXPECT_FALSE(refreshed->email.has_value());
  EXPECT_EQ(refreshed->expires_at, 1'090);

  EXPECT_EQ(session_from_answer(PasswordAuthResponse{"it", "rt", "uid", "1h", std::nullopt}, clock).error(),
            "parse expires_in: invalid digit found in string");
}

TEST(IdTokenClaims, DecodedFromTheSecondPartOnly) {
  const std::string claims = R"({"exp":1700000000,"name":"Ana","email":"abc@b.c"})";
  const std::string payload = util::base64url_encode(claims);
  // The claims are 49 bytes, which encode to 66 characters, and 66 = 4 * 16 + 2. The padding cases
  // below depend on this remainder, so changing the claims text can break them; this assertion
  // stops the test first.
  ASSERT_EQ(payload.size() % 4, 2u);  // exercises the "==" padding

  struct Case { std::string token; bool ok; };
  // Cutting one character leaves 65 = 4 * 16 + 1, a length no base64 text can have. Appending "B"
  // gives 67, a possible length, but the last character then carries bits that belong to no byte,
  // and the decoder insists on those being zero. The final three cases decode, or may decode, as
  // base64 but hold claims that cannot be read.
  const Case cases[] = {
      {"h." + payload + ".sig", true},
      {"h." + payload, true},                      // two parts are enough
      {"." + payload + ".", true},
      {"h." + payload + "==.sig", true},           // already padded canonically
      {"h." + payload + ".sig.more", true},
      {payload, false},                            // no dot
      {"", false},
      {"h.." + payload, false},                    // empty second part
      {"h." + payload + "=.sig", true},            // a lone "=" is completed to "=="
      {"h." + payload + "===.sig", false},         // too much padding
      {"h." + payload.substr(0, payload.size() - 1) + ".s", false},  // 4n+1 characters
      {"h." + payload + "B.s", false},             // 4n+3: padded, but trailing bits set
      {"h.eyJleHAiOjF9+.s", false},                // outside the URL-safe alphabet
      {"h." + util::base64url_encode(R"({"name":"no exp"})") + ".s", false},
      {"h." + util::base64url_encode(R"({"exp":"1"})") + ".s", false},
      {"h." + util::base64url_encode("\xFF{}") + ".s", false},
  };
  for (const auto& c : cases) {
    auto r = decode_id_token_claims(c.token);
    ASSERT_EQ(r.has_value(), c.ok) << c.token;
    if (c.ok) {
      EXPECT_EQ(r->exp, 1700000000);
      EXPECT_EQ(r->name, "Ana");
      EXPECT_EQ(r->email, "abc@b.c");
      EXPECT_FALSE(r->picture.has_value());
    }
  }
  // "-" and "_" are the alphabet's last two characters: ">>>?" encodes to "Pj4-Pw".
  auto url_safe = decode_id_token_claims("h." + util::base64url_encode(R"({"exp":1,"name":">>>?"})") + ".s");
  ASSERT_TRUE(url_safe.has_value());
  EXPECT_EQ(url_safe->name, ">>>?");
}

TEST(SessionExpired, WithinThirtySecondsOfExpCountsAsExpired) {
  const std::int64_t now = 1'700'000'000;
  struct Case { std::int64_t clock_ms; std::int64_t exp; bool expired; };
  // A token is expired once exp - 30 <= now. With exp = now + 31 the difference is now + 1, still
  // ahead; with now + 30 it equals now. The extra 999 ms must be dropped, since rounding up would
  // expire that token a second early. For exp = kMin + 29 the subtraction would pass the bottom of
  // the range.
  const Case cases[] = {
      {now * 1000, now + 31, false},
      {now * 1000 + 999, now + 31, false},
      {now * 1000, now + 30, true},
      {now * 1000, now, true},
      {now * 1000, -1, true},
      // exp less the margin must not wrap to the top of the range.
      {now * 1000, kMin, true},
      {now * 1000, kMin + 29, true},
      {now * 1000, kMax, false},
      {kMax, kMax, false},
      // A clock before 1970 counts as 0.
      {-1, 31, false},
      {kMin, 31, false},
      {kMin, 30, true},
      {kMin, kMin, true},
  };
  for (const auto& c : cases) {
    runtime::ManualClock clock(c.clock_ms);
    const auto token = token_with("{\"exp\":" + std::to_string(c.exp) + "}");
    EXPECT_EQ(session_expired(token, clock), c.expired) << c.clock_ms << " exp " << c.exp;
  }
  auto clock = at_seconds(0);
  // A token whose claims or exp cannot be read has no known expiry and counts as expired, even at
  // time 0.
  EXPECT_TRUE(session_expired("not-a-token", clock));
  EXPECT_TRUE(session_expired(token_with(R"({"name":"no exp"})"), clock));
}

TEST(SessionUserOf, ClaimsGiveNameAndPictureTheSessionOrClaimsGiveEmail) {
  auto clock = at_seconds(1'000);
  const std::string token =
      token_with(R"({"exp":5000,"email":"claims@b.c","name":"Ana","picture":"https://p/a.png"})");

  // The answer and the token deliberately disagree on the email, to show that the session's own
  // value wins. They also disagree on expiry: the record gives 4570, which is 1000 + 3600 - 30
  // from the session, not the token's exp of 5000.
  auto signed_in = session_from_tokens(token, "rt", "uid", "3600", "answer@b.c", clock);
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_EQ(write_session_user(session_user(*signed_in)),
            R"({"user_id":"uid","email":"answer@b.c","name":"Ana","picture_url":"https://p/a.png","expires_at_unix":4570})");

  // A refreshed session holds no address: the token's email claim stands in.
  auto refreshed = session_from_answer(RefreshTokenResponse{token, "rt", "3600", "uid"}, clock);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(write_session_user(session_user(*refreshed)),
            R"({"user_id":"uid","email":"claims@b.c","name":"Ana","picture_url":"https://p/a.png","expires_at_unix":4570})");

  // Claims without name and picture, and claims that do not read, give null for both.
  for (const std::string& t : {token_with(R"({"exp":5000})"), std::string("garbage"),
                               token_with(R"({"exp":5000,"name":1})")}) {
    // Building the session succeeds even for "garbage", because the claims matter only when
    // session_user reads them. Unreadable claims there cost the optional fields, not the user id
    // or the expiry.
    auto s = session_from_tokens(t, "rt", "uid", "60", std::nullopt, clock);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(write_session_user(session_user(*s)),
              R"({"user_id":"uid","email":null,"name":null,"picture_url":null,"expires_at_unix":1030})");
  }
}

}  // namespace
}  // namespace orvane::records
