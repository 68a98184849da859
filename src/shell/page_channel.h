// A page's progress channel as the commands see it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/shell.h"
#include "ipc/channel.h"
#include "shell/gtk_shell.h"

namespace orvane::shell {

// Numbers every message (from 0, in the order send() is called, from whatever thread)
// and hands it to the event loop, which evaluates it in the page. When the last
// reference goes, the end mark with the next number follows. Messages for a document
// that has gone are dropped by the shell.
class PageChannel final : public ipc::Channel {
 public:
  PageChannel(std::weak_ptr<GtkShell> shell, PageId page, std::int64_t id)
      : shell_(std::move(shell)), page_(std::move(page)), id_(id) {}
  ~PageChannel() override;
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  void send(std::string json_text) override;
  // False once the page's document has gone (a reload, a closed window or the shell's
  // end); the message is then not handed over.
  bool try_send(std::string json_text) override;

  // Called by the shell on the event-loop thread when the document of the channel goes.
  void mark_gone() { gone_.store(true, std::memory_order_release); }

 private:
  void hand_over(std::uint64_t seq, std::optional<std::string> payload_json);

  const std::weak_ptr<GtkShell> shell_;
  const PageId page_;
  const std::int64_t id_;
  std::atomic<std::uint64_t> next_{0};
  std::atomic<bool> gone_{false};
};

}  // namespace orvane::shell
