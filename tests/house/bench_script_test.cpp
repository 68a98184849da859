// scripts/bench runs on a copy of itself in a small project of three benchmark programs,
// with set-up and CMake as stubs: a program that fails leaves the later ones to run, the
// failures are named at the end, and the exit status tells of them.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kScripts = fs::path(ORVANE_SOURCE_DIR) / ".." / "scripts";

void write_program(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

struct Outcome {
  int status;
  std::string output;
};

// Runs `command` through the shell, stdout and stderr together.
Outcome run(const std::string& command) {
  Outcome r{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.output.append(buffer, n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct BenchScript : ::testing::Test {
  test::TestDir dir;
  fs::path root = dir / "project";

  void SetUp() override {
    fs::create_directories(root / "scripts");
    fs::create_directories(root / "bench");
    fs::create_directories(root / "build-bench" / "bench");
    fs::create_directories(dir / "bin");
    fs::copy_file(kScripts / "bench", root / "scripts" / "bench");
    write_program(root / "scripts" / "setup", "exit 0");
    write_program(dir / "bin" / "cmake", "exit 0");  // the programs below stand built
  }
  // A benchmark program of the project that prints its name and ends with `status`.
  void program(const std::string& name, int status) {
    std::ofstream(root / "bench" / (name + ".cpp")) << "";
    write_program(root / "build-bench" / "bench" / name,
                  "echo '" + name + " figure'\nexit " + std::to_string(status));
  }
  Outcome bench() { return run("PATH='" + (dir / "bin").string() + "':\"$PATH\" bash '" + (root / "scripts" / "bench").string() + "'"); }
};

TEST_F(BenchScript, AFailingProgramLeavesTheLaterOnesToRunAndTheFailureIsNamedAtTheEnd) {
  program("a_bench", 0);
  program("b_bench", 3);
  program("c_bench", 0);
  const Outcome r = bench();
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("a_bench figure"));
  EXPECT_THAT(r.output, HasSubstr("b_bench figure"));
  EXPECT_THAT(r.output, HasSubstr("c_bench figure"));  // after the failure
  EXPECT_THAT(r.output, HasSubstr("1 of 3 programs failed: b_bench (status 3)"));
}

TEST_F(BenchScript, EveryProgramEndingWellEndsTheScriptWell) {
  program("a_bench", 0);
  program("b_bench", 0);
  const Outcome r = bench();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("b_bench figure"));
  EXPECT_THAT(r.output, Not(HasSubstr("failed")));
}

}  // namespace
}  // namespace orvane
