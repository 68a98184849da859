// A second start of the program asks the running copy to bring its main window forward,
// without a session bus: the running copy listens on "instance.sock" in its data folder
// (owner-only), accepts peers of its own user only, and reads one fixed request, "show".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "util/fd.h"

namespace orvane::platform {

inline constexpr std::string_view kShowRequestSocket = "instance.sock";
inline constexpr std::string_view kShowRequest = "show";

class ShowRequestListener {
 public:
  // Listens on `dir`/instance.sock, replacing a socket file left by a copy that is gone;
  // only the holder of the folder's instance lock may call this. Peers that connect
  // before start() wait in the backlog. The error is the system's text.
  static std::expected<std::unique_ptr<ShowRequestListener>, std::string> listen(const std::filesystem::path& dir);
  ~ShowRequestListener();
  ShowRequestListener(const ShowRequestListener&) = delete;
  ShowRequestListener& operator=(const ShowRequestListener&) = delete;

  // Runs `on_show`, on a thread of the listener's own, for each "show" a peer of this
  // user sends; anything else, and any other peer, is dropped unread. Once only.
  void start(std::function<void()> on_show);
  // Ends that thread; nothing runs `on_show` afterwards. The socket file stays (the next
  // holder replaces it).
  void stop();

 private:
  ShowRequestListener(util::Fd socket, util::Fd wake) : socket_(std::move(socket)), wake_(std::move(wake)) {}
  void serve(const std::function<void()>& on_show);
  bool read_show(int conn);

  util::Fd socket_;
  util::Fd wake_;  // an eventfd written by stop()
  std::thread thread_;
};

// Sends "show" to the copy listening in `dir`. The error is the system's text.
std::expected<void, std::string> send_show_request(const std::filesystem::path& dir);

}  // namespace orvane::platform
