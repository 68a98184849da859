#include "net/transfer.h"

namespace orvane::net {
namespace {

// Set by cancel_all_requests().
std::stop_source& all_requests() {
  static std::stop_source source;
  return source;
}

}  // namespace

void cancel_all_requests() { all_requests().request_stop(); }

bool all_requests_given_up() { return all_requests().stop_requested(); }

// Runs the transfer through a multi handle whose wait either token can wake, so a
// cancelled transfer ends at once instead of at libcurl's next progress tick.
CURLcode perform_transfer(CURL* easy, const std::stop_token& cancel) {
  const std::stop_token all = all_requests().get_token();
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  struct MultiCleanup {
    CURLM* multi;
    CURL* easy;
    ~MultiCleanup() {
      curl_multi_remove_handle(multi, easy);
      curl_multi_cleanup(multi);
    }
  };
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  MultiCleanup cleanup{multi, easy};
  std::stop_callback wake(cancel, [multi] { curl_multi_wakeup(multi); });
  std::stop_callback wake_all(all, [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (cancel.stop_requested() || all.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    if (running == 0) break;
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
  }
  return CURLE_OK;
}

}  // namespace orvane::net
