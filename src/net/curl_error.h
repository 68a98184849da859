// The text of a failed libcurl transfer: what libcurl wrote into the handle's
// CURLOPT_ERRORBUFFER, or, when it wrote nothing, its general text for the code.
#pragma once

#include <curl/curl.h>

#include <string>

namespace orvane::net {

// `error_buffer` is the CURLOPT_ERRORBUFFER of the failed transfer (CURL_ERROR_SIZE
// bytes, empty before the transfer).
std::string curl_error_text(const char* error_buffer, CURLcode code);

// The same without the line break and blanks libcurl may leave at its end.
std::string curl_failure_text(const char* error_buffer, CURLcode code);

}  // namespace orvane::net
