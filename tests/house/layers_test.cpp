// The source tree is a house of layers: a file includes only its own unit and units of
// lower layers, so no change low in the tree pulls in what sits above it, and there is no
// cycle. The table below is the plan; this test reads every #include "..." line under
// src/ and holds the tree to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A unit is a folder of src/, or one module of a folder that sits lower than the rest of
// it (the longest matching prefix decides). Bottom first.
struct Unit {
  const char* path;
  int layer;
};
constexpr Unit kHouse[] = {
    {"util", 0},                                  // UTF-8, errno text, files, logging
    {"json", 1},        {"runtime", 1},           // JSON reading and writing; threads, clocks
    {"records", 2},     {"net", 2},               // plain record types; HTTP
    {"host", 3},        {"ipc", 3},               // the window shell's interface; commands, channels
    {"platform", 4},                              // Linux stand-ins
    {"db", 5},          {"capture", 5},           // the database and its sync queue; audio capture
    {"auth", 6},                                  // accounts and sessions
    {"state", 7},                                 // the application handle and the meeting state
    {"settings", 8},                              // app folder, language
    {"transcribe", 9},                            // transcription
    {"summary", 10},    {"sync", 10},             // summaries; the backend sync
    {"keychain", 11},   {"detect", 11}, {"update", 11},
    {"commands", 12},                             // the front end's commands
    {"lib", 13},                                  // start-up and the production wiring
    {"shell", 14},      {"bin", 14},              // the programs
};

const Unit* unit_of(const std::string& path_without_ext) {
  const Unit* best = nullptr;
  std::size_t best_len = 0;
  for (const Unit& u : kHouse) {
    const std::string p = u.path;
    const bool match = path_without_ext == p || path_without_ext.starts_with(p + "/");
    if (match && p.size() > best_len) {
      best = &u;
      best_len = p.size();
    }
  }
  return best;
}

std::string without_ext(std::string path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
  return path;
}

const fs::path kSrc = ORVANE_SOURCE_DIR;

struct Include {
  std::string file;  // relative to src/
  int line;
  std::string target;  // relative to src/
};

std::vector<Include> project_includes() {
  std::vector<Include> out;
  const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const auto& entry : fs::recursive_directory_iterator(kSrc)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp" && ext != ".in") continue;
    const std::string file = fs::relative(entry.path(), kSrc).generic_string();
    std::ifstream in(entry.path());
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
      std::smatch m;
      if (!std::regex_search(text, m, include_line)) continue;
      std::string target = m[1];
      // A name without a folder is next to the including file.
      if (target.find('/') == std::string::npos)
        target = (fs::path(file).parent_path() / target).generic_string();
      // Generated headers and headers of dependencies are not part of the house.
      if (!fs::exists(kSrc / target) && !fs::exists(kSrc / (target + ".in"))) continue;
      out.push_back({file, n, target});
    }
  }
  return out;
}

TEST(LayersTest, EveryFileBelongsToAUnitOfTheHouse) {
  ASSERT_TRUE(fs::is_directory(kSrc)) << "no source tree at " << kSrc;
  std::vector<std::string> homeless;
  for (const auto& entry : fs::recursive_directory_iterator(kSrc)) {
    if (!entry.is_regular_file()) continue;
    const std::string file = fs::relative(entry.path(), kSrc).generic_string();
    if (file.find('/') == std::string::npos) continue;  // nothing lives at the top
    if (!unit_of(without_ext(file))) homeless.push_back(file);
  }
  EXPECT_TRUE(homeless.empty()) << "files in no unit of the table: " << ::testing::PrintToString(homeless);
}

TEST(LayersTest, NoFileIncludesUpwardOrSideways) {
  const auto includes = project_includes();
  ASSERT_GT(includes.size(), 500u) << "the include lines of " << kSrc << " were not read";
  std::vector<std::string> wrong;
  for (const Include& inc : includes) {
    const Unit* from = unit_of(without_ext(inc.file));
    const Unit* to = unit_of(without_ext(inc.target));
    if (!from || !to || from == to) continue;  // homeless files are the test above's
    if (to->layer < from->layer) continue;
    wrong.push_back("src/" + inc.file + ":" + std::to_string(inc.line) + ": includes \"" + inc.target + "\" (" +
                    to->path + ", layer " + std::to_string(to->layer) + ") from " + from->path + ", layer " +
                    std::to_string(from->layer));
  }
  std::string report;
  for (const auto& w : wrong) report += w + "\n";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " includes against the house:\n" << report;
}

// With every include pointing down no cycle can form between units; this says so
// directly, so that a table that someday allows a sideways step cannot hide one.
TEST(LayersTest, UnitsFormNoCycle) {
  std::map<std::string, std::set<std::string>> edges;
  for (const Include& inc : project_includes()) {
    const Unit* from = unit_of(without_ext(inc.file));
    const Unit* to = unit_of(without_ext(inc.target));
    if (from && to && from != to) edges[from->path].insert(to->path);
  }
  // Depth-first search; a unit met again while on the path closes a cycle.
  std::map<std::string, int> mark;  // 0 new, 1 on the path, 2 done
  std::vector<std::string> path;
  std::optional<std::string> cycle;
  auto visit = [&](auto&& self, const std::string& u) -> void {
    if (cycle) return;
    mark[u] = 1;
    path.push_back(u);
    for (const auto& v : edges[u]) {
      if (mark[v] == 1) {
        std::string text;
        for (auto it = std::find(path.begin(), path.end(), v); it != path.end(); ++it) text += *it + " -> ";
        cycle = text + v;
        return;
      }
      if (mark[v] == 0) self(self, v);
    }
    path.pop_back();
    mark[u] = 2;
  };
  for (const Unit& u : kHouse)
    if (mark[u.path] == 0) visit(visit, u.path);
  EXPECT_FALSE(cycle) << "cycle: " << cycle.value_or("");
}

}  // namespace
