#include "platform/show_request.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/other_user.h"
#include "support/test_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the requests a listener took.
class Shown {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Waits until `n` have been taken (or a generous limit has passed); the count.
  int wait_for(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return count_ >= n; });
    return count_;
  }
  int now() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Connects to the socket in `dir`, sends `bytes`, ends its side and waits until the
// listener has closed the connection, that is until it has dealt with it; 0 then.
int send_raw(const fs::path& dir, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / std::string(kShowRequestSocket)).string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int code = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) code = 2;
  // A listener that drops the peer unread may have closed before the send, or resets the
  // connection instead of ending it.
  bool dropped = false;
  if (code == 0 && !bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
    if (errno == EPIPE || errno == ECONNRESET) {
      dropped = true;
    } else {
      code = 3;
    }
  }
  if (code == 0) ::shutdown(fd, SHUT_WR);
  char byte;
  if (code == 0 && !dropped) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n != 0 && !(n < 0 && errno == ECONNRESET)) code = 4;
  }
  ::close(fd);
  return code;
}

TEST(ShowRequestTest, OnlyShowFromThisUserIsTaken) {
  test::TestDir dir;
  auto listener = ShowRequestListener::listen(dir.path());
  ASSERT_TRUE(listener) << listener.error();
  Shown shown;
  (*listener)->start([&] { shown.add(); });

  struct Case {
    const char* what;
    std::function<void()> peer;
    int taken;
  };
  const Case cases[] = {
      {"show", [&] { ASSERT_EQ(send_raw(dir.path(), "show"), 0); }, 1},
      {"another text", [&] { ASSERT_EQ(send_raw(dir.path(), "open"), 0); }, 0},
      {"show and more", [&] { ASSERT_EQ(send_raw(dir.path(), "showshow"), 0); }, 0},
      {"a prefix", [&] { ASSERT_EQ(send_raw(dir.path(), "sho"), 0); }, 0},
      {"nothing", [&] { ASSERT_EQ(send_raw(dir.path(), ""), 0); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = shown.now();
    c.peer();
    EXPECT_EQ(shown.now(), before + c.taken);
  }
  // The program's own sender, which does not wait for the answer.
  const int before = shown.now();
  ASSERT_TRUE(send_show_request(dir.path()));
  EXPECT_EQ(shown.wait_for(before + 1), before + 1);
}

TEST(ShowRequestTest, AnotherUserIsNotHeardEvenWhereTheSocketIsOpenToAll) {
  if (!test::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  test::TestDir dir;
  auto listener = ShowRequestListener::listen(dir.path());
  ASSERT_TRUE(listener) << listener.error();
  const fs::path socket = dir / std::string(kShowRequestSocket);

  struct stat st;
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // As made, the other user cannot even connect.
  EXPECT_EQ(test::as_other_user([&] { return send_raw(dir.path(), "show"); }), 2);

  Shown shown;
  (*listener)->start([&] { shown.add(); });
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(socket, fs::perms::all);
  EXPECT_EQ(test::as_other_user([&] { return send_raw(dir.path(), "show"); }), 0);
  EXPECT_EQ(shown.now(), 0) << "the other user's request was taken";
  EXPECT_EQ(send_raw(dir.path(), "show"), 0);
  EXPECT_EQ(shown.now(), 1);
}

TEST(ShowRequestTest, AFolderWithALongPathAndALeftSocketFile) {
  test::TestDir dir;
  // Longer than a socket address can hold.
  const fs::path deep = dir / (std::string(60, 'a') + "/" + std::string(60, 'b'));
  fs::create_directories(deep);
  ASSERT_GT((deep / std::string(kShowRequestSocket)).native().size(), sizeof(sockaddr_un{}.sun_path));

  // The first listener goes and leaves its file; the next one replaces it.
  {
    auto gone = ShowRequestListener::listen(deep);
    ASSERT_TRUE(gone) << gone.error();
  }
  ASSERT_TRUE(fs::exists(deep / std::string(kShowRequestSocket)));
  EXPECT_FALSE(send_show_request(deep)) << "nobody listens";

  auto listener = ShowRequestListener::listen(deep);
  ASSERT_TRUE(listener) << listener.error();
  Shown shown;
  (*listener)->start([&] { shown.add(); });
  auto sent = send_show_request(deep);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(shown.wait_for(1), 1);
}

TEST(ShowRequestTest, NoListenerIsAnError) {
  test::TestDir dir;
  auto none = send_show_request(dir.path());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("os error"), std::string::npos) << none.error();

  auto listener = ShowRequestListener::listen(dir.path());
  ASSERT_TRUE(listener) << listener.error();
  Shown shown;
  (*listener)->start([&] { shown.add(); });
  EXPECT_EQ(send_raw(dir.path(), "show"), 0);
  EXPECT_EQ(shown.now(), 1);
  (*listener)->stop();
  (*listener)->stop();  // a second stop is no fault
}

}  // namespace
}  // namespace orvane::platform
