// The process table as /proc shows it: executables, parents and liveness, for naming the
// programs that hold a microphone and for finding the process tree of one of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvane::platform {

// One running process. `exe_name` is the lower-cased file name of its executable (from the
// `exe` link; the kernel's short name when that link cannot be read).
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string exe_name;
};

// Full path of the process's executable, without the kernel's " (deleted)" mark; nothing
// when the process is gone or its link cannot be read.
std::optional<std::string> process_image_path(std::uint32_t pid);

// True while /proc lists the process.
bool process_exists(std::uint32_t pid);

// Every process the caller can see, in /proc's order. Processes that vanish while the list
// is read are left out.
std::vector<ProcessEntry> list_processes();
// The same read from another folder laid out as /proc.
std::vector<ProcessEntry> list_processes(const std::filesystem::path& proc);

// `root` and every descendant of it in `processes` (parents found through `ppid`).
std::unordered_set<std::uint32_t> process_tree(std::uint32_t root,
                                               std::span<const ProcessEntry> processes);

// The parent pid read from the text of /proc/<pid>/stat; nothing for a malformed text.
// The command name in that text is bracketed and may itself hold ") " and spaces.
std::optional<std::uint32_t> parent_from_stat(std::string_view stat);

}  // namespace orvane::platform
