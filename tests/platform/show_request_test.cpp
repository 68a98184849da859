#include "platform/show_request.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/other_user.h"
#include "support/freeze_process.h"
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

// What a raw peer got: 0 and the listener's answer once the listener has dealt with it
// (closed the connection), else a code for the step that failed.
struct Raw {
  int code = 0;
  std::string answer;
};

// Connects to the socket in `dir`, sends `bytes`, ends its side and reads what the
// listener answers up to its end.
Raw send_raw(const fs::path& dir, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {1};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / std::string(kShowRequestSocket)).string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  Raw raw;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) raw.code = 2;
  // A listener that drops the peer unread may have closed before the send, or resets the
  // connection instead of ending it.
  bool dropped = false;
  if (raw.code == 0 && !bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
    if (errno == EPIPE || errno == ECONNRESET) {
      dropped = true;
    } else {
      raw.code = 3;
    }
  }
  if (raw.code == 0) ::shutdown(fd, SHUT_WR);
  while (raw.code == 0 && !dropped) {
    char buf[16];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
    if (n < 0) raw.code = 4;
    if (n > 0) raw.answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return raw;
}

TEST(ShowRequestTest, OnlyShowFromThisUserIsTaken) {
  test::TestDir dir;
  auto listener = ShowRequestListener::listen(dir.path());
  ASSERT_TRUE(listener) << listener.error();
  Shown shown;
  (*listener)->start([&] { shown.add(); });

  struct Case {
    const char* what;
    std::string sent;
    int taken;
    std::string answer;
  };
  const Case cases[] = {
      {"show", "show", 1, std::string(kShowAnswer)},
      {"another text", "open", 0, ""},
      {"show and more", "showshow", 0, ""},
      {"a prefix", "sho", 0, ""},
      {"nothing", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = shown.now();
    const Raw raw = send_raw(dir.path(), c.sent);
    ASSERT_EQ(raw.code, 0);
    EXPECT_EQ(raw.answer, c.answer);
    EXPECT_EQ(shown.now(), before + c.taken);
  }
  // The program's own sender, which waits for the answer.
  const int before = shown.now();
  auto sent = send_show_request(dir.path());
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(shown.now(), before + 1);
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
  EXPECT_EQ(test::as_other_user([&] { return send_raw(dir.path(), "show").code; }), 2);

  Shown shown;
  (*listener)->start([&] { shown.add(); });
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(socket, fs::perms::all);
  EXPECT_EQ(test::as_other_user([&] { return send_raw(dir.path(), "show").code; }), 0);
  EXPECT_EQ(shown.now(), 0) << "the other user's request was taken";
  EXPECT_EQ(send_raw(dir.path(), "show").answer, kShowAnswer);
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
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(shown.wait_for(1), 1);
}

// Nothing listens, or the listener has stopped (its copy is ending): the request is
// refused unanswered, also one that waited in the backlog, and nothing is shown.
TEST(ShowRequestTest, NoListenerAndAStoppedOneRefuse) {
  test::TestDir dir;
  auto none = send_show_request(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ShowRequestError::Kind::not_listening) << none.error().text;
  EXPECT_NE(none.error().text.find("os error"), std::string::npos) << none.error().text;

  auto listener = ShowRequestListener::listen(dir.path());
  ASSERT_TRUE(listener) << listener.error();
  Shown shown;
  (*listener)->start([&] { shown.add(); });
  EXPECT_EQ(send_raw(dir.path(), "show").answer, kShowAnswer);
  EXPECT_EQ(shown.now(), 1);
  (*listener)->stop();
  auto after_stop = send_show_request(dir.path());
  ASSERT_FALSE(after_stop) << "a stopped listener counted as heard";
  EXPECT_EQ(after_stop.error().kind, ShowRequestError::Kind::not_listening) << after_stop.error().text;
  (*listener)->stop();  // a second stop is no fault
  EXPECT_EQ(shown.now(), 1);

  // A peer that connected before the listener served anyone, and is still waiting when
  // it stops without having started.
  test::TestDir other;
  auto unserved = ShowRequestListener::listen(other.path());
  ASSERT_TRUE(unserved) << unserved.error();
  std::promise<Raw> waited;
  std::thread peer([&] { waited.set_value(send_raw(other.path(), "show")); });
  auto got = waited.get_future();
  // The peer's connect completes into the backlog whether or not it has run yet by now.
  (*unserved)->stop();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << "the waiting peer was left hanging";
  peer.join();
  const Raw raw = got.get();
  EXPECT_TRUE(raw.code == 0 || raw.code == 2) << raw.code;
  EXPECT_EQ(raw.answer, "");
}

// A child process that listens in `dir` (its requests do nothing) and then runs
// `prepare`; it says so on a pipe, runs `after_go` once a byte arrives on `go`, and
// waits to be killed.
struct Child {
  pid_t pid = -1;
  int go = -1;
};

Child listening_child(const fs::path& dir, const std::function<void()>& prepare,
                      const std::function<void()>& after_go = {}) {
  int ready[2];
  int go[2];
  EXPECT_EQ(::pipe(ready), 0);
  EXPECT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    auto listener = ShowRequestListener::listen(dir);
    if (!listener) ::_exit(3);
    (*listener)->start([] {});
    prepare();
    const char yes = 'y';
    (void)::write(ready[1], &yes, 1);
    char byte;
    if (::read(go[0], &byte, 1) == 1 && after_go) after_go();
    for (;;) ::pause();
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, 'y');
  return {pid, go[1]};
}

void end_child(const Child& child) {
  ::close(child.go);
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
}

// A copy that is stopped (SIGSTOP) answers nothing: every one of many starts at once,
// more than its backlog holds, gives up within its limit instead of counting as heard or
// hanging in connect().
TEST(ShowRequestTest, AStoppedCopyTimesOutEveryStart) {
  test::TestDir dir;
  const Child child = listening_child(dir.path(), [] {});
  ASSERT_TRUE(test::freeze_process(child.pid));

  constexpr int kStarts = 12;
  constexpr auto kLimit = 1000ms;
  std::vector<std::future<std::expected<void, ShowRequestError>>> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(std::async(std::launch::async, [&] { return send_show_request(dir.path(), kLimit); }));
  }
  int timed_out = 0;
  int hanging = 0;
  std::string others;
  // Far beyond the limit: only a send that ignores it takes this long.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (auto& start : starts) {
    if (start.wait_until(deadline) != std::future_status::ready) {
      ++hanging;
      continue;
    }
    auto sent = start.get();
    if (!sent && sent.error().kind == ShowRequestError::Kind::no_answer) {
      ++timed_out;
    } else {
      others += sent ? std::string(" heard") : " " + sent.error().text;
    }
  }
  // Killing the child ends any send still waiting on it, so the futures can go.
  end_child(child);
  EXPECT_EQ(hanging, 0);
  EXPECT_EQ(timed_out, kStarts) << others;
}

// Seconds of CPU the process `pid` has used, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // utime and stime are the 14th and 15th fields; the 3rd is the first after the name.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// With no descriptor left, accept fails and the peer stays in the backlog, the socket
// readable: the listener rests instead of trying again at once, and serves the peer once
// descriptors are free again.
TEST(ShowRequestTest, AListenerOutOfDescriptorsRestsAndServesLater) {
  test::TestDir dir;
  static std::vector<int> taken;
  const Child child = listening_child(
      dir.path(),
      [] {
        const rlimit low{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(4);
        for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
      },
      [] {
        for (int fd : taken) ::close(fd);
      });

  std::promise<Raw> answered;
  std::thread peer([&] { answered.set_value(send_raw(dir.path(), "show")); });
  auto got = answered.get_future();
  // The window of measure: wall time in which a listener that spins takes a large part of
  // a core even on a busy machine. A rest costs it next to nothing.
  const double cpu_before = cpu_seconds(child.pid);
  const auto wall_before = std::chrono::steady_clock::now();
  EXPECT_EQ(got.wait_for(2s), std::future_status::timeout) << "served with no descriptor left";
  const double cpu = cpu_seconds(child.pid) - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  EXPECT_LT(cpu, 0.1 * wall) << cpu << " s of CPU in " << wall << " s";

  const char go = 'g';
  ASSERT_EQ(::write(child.go, &go, 1), 1);
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << "not served once descriptors were free";
  peer.join();
  EXPECT_EQ(got.get().answer, kShowAnswer);
  end_child(child);
}

}  // namespace
}  // namespace orvane::platform
