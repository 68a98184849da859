// The progress channel of a command: how a long-running body reports to the page that
// called it.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace orvane::ipc {

// A progress channel created by a page and passed to a command (`onCapture`). Messages
// arrive at the page in the order they were sent; when the last reference goes, the
// page is told the channel ended. Sending to a page that has gone is a no-op.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(std::string json_text) = 0;
  // Sends as send() does and tells whether the page that made the channel is still
  // there to take the message (false: it has gone, and the message was dropped).
  // Channels that cannot tell count every message as delivered.
  virtual bool try_send(std::string json_text) {
    send(std::move(json_text));
    return true;
  }
};
using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace orvane::ipc
