// A second start of the program asks the running copy to bring its main window forward,
// without a session bus: the running copy listens on "instance.sock" in its data folder
// (owner-only), accepts peers of its own user only, reads one fixed request, "show", and
// answers "showing" once the window is to come forward. A copy that is ending has closed
// its socket and answers nothing, so a later start can tell it from one that shows.
#pragma once

#include <chrono>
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
inline constexpr std::string_view kShowAnswer = "showing";
// How long a later start waits for the whole exchange (connect, send, answer).
inline constexpr std::chrono::milliseconds kShowAnswerLimit{5000};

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
  // user sends, and answers it; anything else, and any other peer, is dropped unread and
  // unanswered. Once only.
  void start(std::function<void()> on_show);
  // Ends that thread and stops listening: nothing runs `on_show` afterwards, and a peer
  // that connects now, or waited in the backlog, is refused. The socket file stays (the
  // next holder replaces it).
  void stop();

 private:
  ShowRequestListener(util::Fd socket, util::Fd wake) : socket_(std::move(socket)), wake_(std::move(wake)) {}
  void serve(const std::function<void()>& on_show);
  bool read_show(int conn);
  // Waits `ms`, or less when stop() wakes it: true then.
  bool rest(int ms);

  util::Fd socket_;
  util::Fd wake_;  // an eventfd written by stop()
  std::thread thread_;
};

struct ShowRequestError {
  enum class Kind {
    not_listening,  // nothing listens (the copy is ending, or never listened): refused unanswered
    no_answer,      // no answer within the limit (the copy is stopped or hangs)
    failed,         // any other failure of the exchange
  };
  Kind kind = Kind::failed;
  std::string text;  // the system's text, or what was missing
};

// Sends "show" to the copy listening in `dir` and waits, at most `limit` in all, for its
// answer that it will show its window.
std::expected<void, ShowRequestError> send_show_request(const std::filesystem::path& dir,
                                                        std::chrono::milliseconds limit = kShowAnswerLimit);

}  // namespace orvane::platform
