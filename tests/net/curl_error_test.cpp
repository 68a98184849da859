/*
 * Checks the two texts made for a failed libcurl transfer from its error buffer and its result
 * code.
 */
#include "net/curl_error.h"

#include <gtest/gtest.h>

namespace orvane::net {
namespace {

TEST(CurlErrorText, TheBufferElseTheCodesText) {
  struct Case {
    const char* buffer;
    CURLcode code;
    std::string raw, trimmed;
  } cases[] = {
      {"", CURLE_COULDNT_CONNECT, curl_easy_strerror(CURLE_COULDNT_CONNECT), curl_easy_strerror(CURLE_COULDNT_CONNECT)},
      {"Failed to connect to 127.0.0.1 port 9 \n", CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9 \n",
       "Failed to connect to 127.0.0.1 port 9"},
      {"Operation timed out", CURLE_OPERATION_TIMEDOUT, "Operation timed out", "Operation timed out"},
  };
  for (const Case& c : cases) {
    // The first text keeps the buffer as it is; the second drops trailing blanks, so "port 9 \n"
    // ends in "port 9".
    EXPECT_EQ(curl_error_text(c.buffer, c.code), c.raw);
    EXPECT_EQ(curl_failure_text(c.buffer, c.code), c.trimmed);
  }
  // The first row compares with curl_easy_strerror, so this shows that the fallback has words in
  // it.
  EXPECT_NE(curl_error_text("", CURLE_COULDNT_CONNECT), "");
}

}  // namespace
}  // namespace orvane::net
