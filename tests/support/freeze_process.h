// Freezes a process (SIGSTOP) and returns once every one of its threads has stopped.
// kill() only queues the signal: one thread takes it and then stops the others, and on a
// busy machine a thread may serve a connection or write a buffer meanwhile. A test that
// relies on "stopped" waits for it here.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace orvane::test {

// Whether every thread of `pid` is in a stop ('T', or 't' under a tracer); false when the
// process is gone.
inline bool all_threads_stopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool any = false, stopped = true;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // The state follows the name, which is in parentheses and may hold any character.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // the thread ended meanwhile
    any = true;
    const char state = stat[close + 2];
    if (state != 'T' && state != 't') stopped = false;
  }
  ::closedir(dir);
  return any && stopped;
}

// Sends SIGSTOP to `pid` and waits, at most `limit`, until all its threads have stopped.
inline bool freeze_process(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!all_threads_stopped(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orvane::test
