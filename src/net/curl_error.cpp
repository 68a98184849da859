/*
 * Chooses between libcurl's two error texts by the buffer's first byte, so a buffer left unset
 * before the transfer would be misread; trimming works on a copy.
 */
#include "net/curl_error.h"

namespace orvane::net {

std::string curl_error_text(const char* error_buffer, CURLcode code) {
  return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
}

std::string curl_failure_text(const char* error_buffer, CURLcode code) {
  std::string text = curl_error_text(error_buffer, code);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace orvane::net
