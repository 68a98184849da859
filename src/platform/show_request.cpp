#include "platform/show_request.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "util/os_error.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

// How long a peer may take to send its request.
constexpr int kReadLimitMs = 2000;
// How long the listener rests after a failed accept (no descriptor left, say): the peer
// stays in the backlog and the socket readable, so trying again at once would spin.
constexpr int kAcceptPauseMs = 250;

// The socket's address in `dir`. A path too long for an address reaches the folder through
// a descriptor of it, under /proc/self/fd, which stays open while the address is used.
struct SocketAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
  util::Fd dir{-1};
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

std::expected<SocketAddress, std::string> socket_address(const fs::path& dir) {
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  std::string path = (dir / kShowRequestSocket).native();
  if (path.size() >= sizeof(a.addr.sun_path)) {
    a.dir = util::Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (a.dir.fd < 0) return std::unexpected(util::os_error_text(errno));
    path = "/proc/self/fd/" + std::to_string(a.dir.fd) + "/" + std::string(kShowRequestSocket);
  }
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

std::unexpected<std::string> system_error() { return std::unexpected(util::os_error_text(errno)); }

}  // namespace

std::expected<std::unique_ptr<ShowRequestListener>, std::string> ShowRequestListener::listen(const fs::path& dir) {
  auto address = socket_address(dir);
  if (!address) return std::unexpected(address.error());
  // The lock holder is the only one listening here: a file left behind is a gone copy's.
  if (::unlink(address->addr.sun_path) != 0 && errno != ENOENT) return system_error();
  util::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) return system_error();
  if (::bind(socket.fd, address->get(), address->len) != 0) return system_error();
  // Closed to others before anyone can connect: a socket takes connections only once it
  // listens.
  if (::chmod(address->addr.sun_path, 0600) != 0) return system_error();
  if (::listen(socket.fd, 8) != 0) return system_error();
  util::Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.fd < 0) return system_error();
  return std::unique_ptr<ShowRequestListener>(new ShowRequestListener(std::move(socket), std::move(wake)));
}

ShowRequestListener::~ShowRequestListener() { stop(); }

void ShowRequestListener::start(std::function<void()> on_show) {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, on_show = std::move(on_show)] { serve(on_show); });
}

void ShowRequestListener::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(wake_.fd, &one, sizeof one);
    thread_.join();
  }
  // Closed, not only unserved: a socket that still listens takes connections into its
  // backlog, and a later start would count its request as heard.
  socket_ = util::Fd(-1);
}

bool ShowRequestListener::rest(int ms) {
  pollfd p{wake_.fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

void ShowRequestListener::serve(const std::function<void()>& on_show) {
  for (;;) {
    pollfd p[2] = {{socket_.fd, POLLIN, 0}, {wake_.fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const util::Fd conn(::accept4(socket_.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (rest(kAcceptPauseMs)) return;
      continue;
    }
    if (!read_show(conn.fd)) continue;
    on_show();
    // The peer waits for this; one that has gone meanwhile must not end us with SIGPIPE.
    (void)::send(conn.fd, kShowAnswer.data(), kShowAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

bool ShowRequestListener::read_show(int conn) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) return false;
  std::string got;
  for (;;) {
    pollfd p[2] = {{conn, POLLIN, 0}, {wake_.fd, POLLIN, 0}};
    const int ready = ::poll(p, 2, kReadLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || p[1].revents != 0) return false;
    char buf[8];
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return got == kShowRequest;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() > kShowRequest.size()) return false;
  }
}

std::expected<void, ShowRequestError> send_show_request(const fs::path& dir, std::chrono::milliseconds limit) {
  using Kind = ShowRequestError::Kind;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto fail = [](Kind kind, int error) {
    return std::unexpected(ShowRequestError{kind, util::os_error_text(error)});
  };
  const auto no_answer = [limit] {
    return std::unexpected(ShowRequestError{Kind::no_answer, "no answer within " + std::to_string(limit.count()) + " ms"});
  };
  auto address = socket_address(dir);
  if (!address) return std::unexpected(ShowRequestError{Kind::failed, address.error()});
  const util::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) return fail(Kind::failed, errno);
  // A connect waits while the listener's backlog is full (it is stopped, or busy); the
  // send time-out bounds that wait.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  const timeval wait{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  if (::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) return fail(Kind::failed, errno);
  if (::connect(socket.fd, address->get(), address->len) != 0) {
    const int error = errno;
    if (error == EAGAIN || error == EINPROGRESS) return no_answer();
    if (error == ENOENT || error == ECONNREFUSED) return fail(Kind::not_listening, error);
    return fail(Kind::failed, error);
  }
  // A listener that has gone meanwhile must not end this process with SIGPIPE.
  const ssize_t sent = ::send(socket.fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL);
  if (sent < 0) {
    const int error = errno;
    if (error == EAGAIN) return no_answer();
    if (error == EPIPE || error == ECONNRESET) return fail(Kind::not_listening, error);
    return fail(Kind::failed, error);
  }
  if (static_cast<std::size_t>(sent) != kShowRequest.size()) return fail(Kind::failed, EIO);
  // The listener reads up to the end of the request.
  (void)::shutdown(socket.fd, SHUT_WR);
  std::string answer;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return no_answer();
    pollfd p{socket.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(Kind::failed, errno);
    if (ready == 0) return no_answer();
    char buf[16];
    const ssize_t n = ::read(socket.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A listener that closes with this request still in its backlog resets it.
    if (n < 0 && errno == ECONNRESET) return fail(Kind::not_listening, ECONNRESET);
    if (n < 0) return fail(Kind::failed, errno);
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.size() > kShowAnswer.size()) break;
  }
  if (answer == kShowAnswer) return {};
  if (answer.empty()) return std::unexpected(ShowRequestError{Kind::not_listening, "closed unanswered"});
  return std::unexpected(ShowRequestError{Kind::failed, "an unknown answer"});
}

}  // namespace orvane::platform
