/*
 * Turns the sound server's recording streams into a list of microphone holders and picks from it
 * the process whose audio tree to capture. MicSessionReader::read keeps the connection,
 * read_mic_sessions queries the server over it, and mic_sessions_from filters and names the
 * streams on plain data. A successful read replaces the list in store(), which its mutex guards.
 * The pick without arguments works on that list, so it finds nothing until a read has succeeded.
 */
#include "capture/mic_sessions.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "capture/call_apps.h"

namespace orvane::capture {

namespace pl = platform;

namespace {

// `exe` must be a bare lower-case file name: app_id_for_exe compares it with one, so a row holding
// a capital or a slash would never match.
struct ExeRow {
  std::string_view exe;
  std::string_view app_id;
};

// Linux executable names of the call applications.
constexpr std::array<ExeRow, 29> kExeAppIds{{
    {"zoom", "us.zoom.xos"},
    {"teams", "com.microsoft.teams2"},
    {"teams-insiders", "com.microsoft.teams2"},
    {"teams-for-linux", "com.microsoft.teams2"},
    {"webex", "com.cisco.webexmeetingsapp"},
    {"ciscocollabhost", "com.cisco.webexmeetingsapp"},
    {"slack", "com.tinyspeck.slackmacgap"},
    {"discord", "com.hnc.Discord"},
    {"discordptb", "com.hnc.Discord"},
    {"discordcanary", "com.hnc.Discord"},
    {"whatsapp", "net.whatsapp.WhatsApp"},
    {"whatsapp-for-linux", "net.whatsapp.WhatsApp"},
    {"telegram", "org.telegram.desktop"},
    {"telegram-desktop", "org.telegram.desktop"},
    {"signal-desktop", "org.whispersystems.signal-desktop"},
    {"chrome", "com.google.Chrome"},
    {"google-chrome", "com.google.Chrome"},
    {"chromium", "com.google.Chrome"},
    {"chromium-browser", "com.google.Chrome"},
    {"msedge", "com.microsoft.edgemac"},
    {"microsoft-edge", "com.microsoft.edgemac"},
    {"firefox", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"firefox-bin", "org.mozilla.firefox"},
    {"brave", "com.brave.Browser"},
    {"brave-browser", "com.brave.Browser"},
    {"opera", "com.operasoftware.Opera"},
    {"vivaldi", "com.vivaldi.Vivaldi"},
    {"vivaldi-bin", "com.vivaldi.Vivaldi"},
}};

// Cuts after the last separator of either kind: "/usr/bin/zoom" has it at index 8 and gives
// "zoom". A path without one comes back whole, one that ends in one gives "".
std::string file_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Linux adds this suffix to /proc/<pid>/exe once the running file has been removed, as an update
// does. Left on, "zoom (deleted)" would equal neither a file name nor a table row.
std::string strip_deleted(std::string name) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

// The longest a listing may wait for the sound server.
constexpr std::chrono::seconds kServerWait{2};

struct SessionStore {
  std::mutex mutex;
  std::vector<MicSession> sessions;
};

// Built on the first call, which C++ makes thread-safe. Callers lock the mutex before they touch
// the list.
SessionStore& store() {
  static SessionStore instance;
  return instance;
}

}  // namespace

std::string app_id_for_exe(std::string_view path) {
  std::string lowered(path);
  for (char& c : lowered) {
    // Plain ASCII arithmetic, so the locale has no say and the bytes of other characters stay as
    // they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string name = file_name(lowered);
  for (const auto& row : kExeAppIds) {
    if (row.exe == name) return std::string(row.app_id);
  }
  return "exe:" + name;
}

// `lookup.image_path` must be callable even when there are no streams, since our own name is
// fetched first.
std::vector<MicSession> mic_sessions_from(std::span<const pl::PulseStreamInfo> outputs,
                                          std::span<const pl::PulseDeviceInfo> sources,
                                          std::span<const pl::PulseClientInfo> clients,
                                          std::uint32_t own_pid, const ProcessLookup& lookup) {
  std::unordered_set<std::uint32_t> monitors;
  for (const auto& source : sources) {
    if (source.monitor_of) monitors.insert(source.index);
  }
  // Points into `clients`, which outlives the map; of two entries with one index the first stays.
  std::unordered_map<std::uint32_t, const pl::PulseClientInfo*> by_client;
  for (const auto& client : clients) by_client.emplace(client.index, &client);
  const std::string own_exe = file_name(lookup.image_path(own_pid).value_or(""));

  std::vector<MicSession> out;
  std::unordered_set<std::uint32_t> seen;
  std::unordered_set<std::string> seen_sandboxed;
  for (const auto& output : outputs) {
    if (!output.client || output.corked || output.peak_detect || monitors.contains(output.device)) continue;
    const auto client = by_client.find(*output.client);
    const pl::PulseClientInfo* info = client == by_client.end() ? nullptr : client->second;
    // The stream's own pid goes before its client's, so a stream whose client is not in the list
    // can still be placed.
    const auto pid = output.pid ? output.pid : (info ? info->pid : std::nullopt);
    if (!pid || *pid == 0 || seen.contains(*pid)) continue;
    const std::string announced = strip_deleted(!output.binary.empty() ? output.binary : (info ? info->binary : ""));
    // Our own streams announce our executable; a sandboxed program may have our pid
    // number in its own namespace.
    if (*pid == own_pid && (announced.empty() || announced == own_exe)) continue;
    // A stream that gets here with our pid belongs to another program, so our own path would say
    // nothing about it.
    const auto path = *pid == own_pid ? std::nullopt : lookup.image_path(*pid);
    // The pid is the holder's when its executable is the announced one. An executable we
    // cannot read (a kernel thread, another user's process) says nothing: the announced
    // one names the holder, and only a stream that announces none is listed by its pid.
    const bool ours = *pid != own_pid && lookup.exists(*pid) &&
                      (announced.empty() || (path && file_name(*path) == announced));
    if (ours) {
      // Only confirmed pids are noted: a sandboxed stream announcing 42 does not hide a later one
      // whose pid 42 checks out.
      seen.insert(*pid);
      out.push_back({*pid, app_id_for_exe(path.value_or(""))});
      continue;
    }
    if (announced.empty()) continue;
    std::string app_id = app_id_for_exe(announced);
    // insert copies the id, so moving it afterwards is sound. Sandboxed "teams" and
    // "teams-for-linux" share an app id and give one entry.
    if (seen_sandboxed.insert(app_id).second) out.push_back({0, std::move(app_id)});
  }
  return out;
}

std::expected<std::vector<MicSession>, std::string> read_mic_sessions(pl::PulseConnection& conn,
                                                                      pl::Deadline deadline) {
  auto outputs = conn.source_outputs(deadline);
  if (!outputs) return std::unexpected(outputs.error());
  auto sources = conn.sources(deadline);
  if (!sources) return std::unexpected(sources.error());
  // A failure here is tolerated: streams that carry their own pid and executable can do without
  // the client list.
  auto clients = conn.clients(deadline);
  const ProcessLookup lookup{pl::process_exists, pl::process_image_path};
  auto sessions = mic_sessions_from(*outputs, *sources, clients ? std::span<const pl::PulseClientInfo>(*clients)
                                                                : std::span<const pl::PulseClientInfo>(),
                                    static_cast<std::uint32_t>(::getpid()), lookup);
  auto& s = store();
  // Locked only after the server has answered, so no user of the list waits for the server.
  std::lock_guard lock(s.mutex);
  s.sessions = sessions;
  return sessions;
}

std::expected<std::vector<MicSession>, std::string> MicSessionReader::read() {
  // One point in time for connecting and all requests together, not two seconds for each.
  const auto deadline = std::chrono::steady_clock::now() + kServerWait;
  if (!conn_ || !conn_->alive()) {
    conn_.reset();
    auto conn = pl::PulseConnection::connect("Orvane", deadline);
    if (!conn) return std::unexpected(conn.error());
    conn_ = std::move(*conn);
  }
  auto sessions = read_mic_sessions(*conn_, deadline);
  // A connection that failed a request may be left in any state; the next read starts anew.
  if (!sessions) conn_.reset();
  return sessions;
}

// Connects afresh on each call. An empty result can mean no holders or a failed read.
std::vector<MicSession> list_mic_sessions() {
  MicSessionReader reader;
  return reader.read().value_or(std::vector<MicSession>{});
}

std::vector<MicSession> stored_mic_sessions() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  return s.sessions;
}

std::optional<std::uint32_t> pick_process_loopback_target(std::span<const MicSession> sessions,
                                                          std::span<const pl::ProcessEntry> processes) {
  const MicSession* chosen = nullptr;
  for (const auto& session : sessions) {
    if (is_call_app(session.app_id)) {
      chosen = &session;
      break;
    }
  }
  if (!chosen || chosen->pid == 0) return std::nullopt;

  std::unordered_map<std::uint32_t, const pl::ProcessEntry*> by_pid;
  for (const auto& p : processes) by_pid.try_emplace(p.pid, &p);
  std::uint32_t current = chosen->pid;
  const auto first = by_pid.find(current);
  // A holder that is not in the process table is returned as it is, without a climb.
  if (first == by_pid.end()) return current;
  const std::string& exe = first->second->exe_name;
  // With 300 (chrome) under 200 (chrome) under 100 (bash), the climb stops at 200. The bound also
  // ends it should parent entries form a loop.
  for (int step = 0; step < 16; ++step) {
    const auto self = by_pid.find(current);
    if (self == by_pid.end()) break;
    const std::uint32_t parent = self->second->ppid;
    if (parent == 0 || parent == current) break;
    const auto up = by_pid.find(parent);
    if (up == by_pid.end() || up->second->exe_name != exe) break;
    current = parent;
  }
  return current;
}

std::optional<std::uint32_t> pick_process_loopback_target() {
  auto& s = store();
  // The overload called below must not lock the store itself: std::mutex is not recursive.
  std::lock_guard lock(s.mutex);
  if (s.sessions.empty()) return std::nullopt;
  return pick_process_loopback_target(s.sessions, pl::list_processes());
}

}  // namespace orvane::capture
