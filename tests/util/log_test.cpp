/*
 * Captures standard error to check that log_line ends each text with one newline and keeps lines
 * from concurrent threads whole.
 */
#include "util/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::util {
namespace {

TEST(LogLine, WritesOneLineToStandardError) {
  testing::internal::CaptureStderr();
  log_line("[state] hello");
  log_line("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[state] hello\n\n");
}

TEST(LogLine, ConcurrentLinesDoNotInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  testing::internal::CaptureStderr();
  {
    // A jthread joins in its destructor, so leaving this block waits for every writer before the
    // captured text is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Long enough that a line written in pieces would be cut by other threads.
        const std::string line = "[t" + std::to_string(t) + "] " + std::string(1000, 'a' + t);
        for (int i = 0; i < kLines; ++i) log_line(line);
      });
    }
  }
  std::istringstream out(testing::internal::GetCapturedStderr());
  int count = 0;
  for (std::string line; std::getline(out, line); ++count) {
    ASSERT_GE(line.size(), 5u);
    // The digit after "[t" names the writer, which works for up to ten threads. The whole line is
    // rebuilt from it, so text from another thread fails the comparison.
    const int t = line[2] - '0';
    ASSERT_EQ(line, "[t" + std::to_string(t) + "] " + std::string(1000, 'a' + t));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace orvane::util
