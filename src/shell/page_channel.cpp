/*
 * Sending and destruction both end in hand_over, which posts a closure to the shell's main loop.
 * The closure holds the shell weakly and looks it up again when it runs, so a waiting message does
 * not keep the shell alive.
 */
#include "shell/page_channel.h"

#include <utility>

namespace orvane::shell {

// After three sends, numbered 0 to 2, the end mark gets 3.
PageChannel::~PageChannel() { hand_over(next_.load(), std::nullopt); }

void PageChannel::send(std::string json_text) {
  hand_over(next_.fetch_add(1), std::move(json_text));
}

bool PageChannel::try_send(std::string json_text) {
  // True means handed over, not delivered: the document can still go before the closure runs.
  if (gone_.load(std::memory_order_acquire) || shell_.expired()) return false;
  send(std::move(json_text));
  return true;
}

void PageChannel::hand_over(std::uint64_t seq, std::optional<std::string> payload_json) {
  std::shared_ptr<GtkShell> shell = shell_.lock();
  if (!shell) return;
  shell->post_to_main([weak = shell_, page = page_, id = id_, seq,
                       payload = std::move(payload_json)] {
    if (std::shared_ptr<GtkShell> s = weak.lock()) {
      s->deliver_channel_message(page, id, seq,
                                 payload ? std::optional<std::string_view>(*payload)
                                         : std::nullopt);
    }
  });
}

}  // namespace orvane::shell
