/*
 * Reads facts about processes straight from the folders of /proc: a folder name made of digits is
 * a pid, its stat file gives the parent, and its exe link, or else its comm file, gives the name.
 * list_processes() turns these into rows, and process_tree() works on such rows alone without
 * going back to /proc. Nothing is kept between calls, so an answer is a snapshot that may be out
 * of date by the time it is used.
 */
#include "platform/proc.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "util/read_file.h"

namespace orvane::platform {

namespace {

namespace fs = std::filesystem;

fs::path proc_dir(const fs::path& proc, std::uint32_t pid) { return proc / std::to_string(pid); }

// A process that exits between the open and the read makes the read fail (ESRCH). That is
// an answer like any other here, never an exception: a stream buffer reading through
// istreambuf_iterator throws on it, which ended the capture thread that lists processes.
std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = util::read_whole_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> image_path_of(const fs::path& process_dir) {
  std::error_code ec;
  auto target = fs::read_symlink(process_dir / "exe", ec);
  if (ec) return std::nullopt;
  std::string path = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds the mark once the program's file was removed or replaced under it:
  // "/opt/app/rec (deleted)" gives "/opt/app/rec".
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  if (path.empty()) return std::nullopt;
  return path;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The whole text must be a number that fits 32 bits: "42" passes; "", "12a" and "-1" do not. This
// is also how list_processes() passes over entries such as "self" and "sys".
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> process_image_path(std::uint32_t pid) { return image_path_of(proc_dir("/proc", pid)); }

// A process that has ended but was not yet reaped by its parent still has its folder and counts as
// existing.
bool process_exists(std::uint32_t pid) {
  if (pid == 0) return false;
  return ::access(proc_dir("/proc", pid).c_str(), F_OK) == 0;
}

std::optional<std::uint32_t> parent_from_stat(std::string_view stat) {
  // "pid (comm) state ppid ...": the name ends at the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // For "42 (a) b) S 7 1" the rest is " S 7 1", so the state is "S" and the parent 7.
  std::istringstream rest{std::string(stat.substr(close + 1))};
  std::string state, ppid;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return parse_pid(ppid);
}

std::vector<ProcessEntry> list_processes() { return list_processes("/proc"); }

std::vector<ProcessEntry> list_processes(const fs::path& proc) {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  // With the error code passed in, a folder that cannot be opened gives an empty list instead of
  // an exception, and an error midway ends the list with the rows so far.
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = parse_pid(it->path().filename().string());
    if (!pid) continue;
    const auto dir = proc_dir(proc, *pid);
    const auto stat = read_small_file(dir / "stat");
    if (!stat) continue;
    const auto ppid = parent_from_stat(*stat);
    if (!ppid) continue;
    std::string name;
    // Kernel threads have no readable exe link. When comm fails too, the row stays with an empty
    // name, so process_tree() can still follow its parent link.
    if (auto path = image_path_of(dir)) {
      name = file_name_of(*path);
    } else if (auto comm = read_small_file(dir / "comm")) {
      name = *comm;
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    }
    out.push_back({*pid, *ppid, lower_ascii(std::move(name))});
  }
  return out;
}

std::unordered_set<std::uint32_t> process_tree(std::uint32_t root,
                                               std::span<const ProcessEntry> processes) {
  std::unordered_multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& p : processes) {
    if (p.pid != p.ppid) children.emplace(p.ppid, p.pid);
  }
  std::unordered_set<std::uint32_t> tree{root};
  std::vector<std::uint32_t> todo{root};
  while (!todo.empty()) {
    const auto pid = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) {
      // Only a pid new to the tree is queued, so parent links that form a ring cannot keep the
      // loop going.
      if (tree.insert(it->second).second) todo.push_back(it->second);
    }
  }
  return tree;
}

}  // namespace orvane::platform
