// Every libcurl transfer of the program runs through perform_transfer(), so the end of
// the process can give them all up at once instead of waiting out their time limits.
#pragma once

#include <curl/curl.h>

#include <stop_token>

namespace orvane::net {

// Gives up every transfer in flight, and every one started from now on: the process is
// ending, and no service may hold it up for the length of a time limit. For good.
void cancel_all_requests();
// Whether cancel_all_requests() has been called: work that only prepares a request (an
// upload's encoding) is not begun any more.
bool all_requests_given_up();

// Runs the transfer `easy` is set up for, as curl_easy_perform would, except that it ends
// at once with CURLE_ABORTED_BY_CALLBACK when `cancel` fires or cancel_all_requests() is
// called (also before it starts).
CURLcode perform_transfer(CURL* easy, const std::stop_token& cancel = {});

}  // namespace orvane::net
