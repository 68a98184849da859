// Seeds the data folder of an end-to-end run before the program starts: a signed-in
// session whose token lasts far into the future (or, "expired", has run out), and rows of
// the local database.
//
//   orvane_e2e_seed <seed.json>
//
// It runs with the program's environment (XDG_DATA_HOME, HOME, ...), so it writes where
// the program reads. The seed file:
//   {"session": {"user_id": "...", "email": "...", "name": "...", "expired": true},
//    "generate_meetings": 10000,
//    "rows": {"folders": [{"id": "f1", "name": "Work", ...}], "meetings": [...], ...}}
// Rows are inserted as given, column by column; a column the table lacks is an error.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/session_store.h"
#include "db/open.h"
#include "db/pool.h"
#include "host/app_dirs.h"
#include "records/sign_in.h"
#include "util/base64url.h"

namespace {

using namespace orvane;
using json = nlohmann::json;

int fail(const std::string& what) {
  std::cerr << "orvane_e2e_seed: " << what << "\n";
  return 1;
}

// An unsigned token whose claims the program reads without checking a signature; with
// "expired" it ran out an hour ago, so that the program must refresh it.
std::string token_for(const json& user) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const bool expired = user.value("expired", false);
  json claims = {{"user_id", user.value("user_id", "")}, {"sub", user.value("user_id", "")},
                 {"exp", expired ? now.count() - 3600 : 4102444800}};  // else 2100-01-01
  if (user.contains("email")) claims["email"] = user["email"];
  if (user.contains("name")) claims["name"] = user["name"];
  if (user.contains("picture")) claims["picture"] = user["picture"];
  return util::base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + util::base64url_encode(claims.dump()) +
         ".seed";
}

std::set<std::string> columns_of(db::Connection& c, const std::string& table) {
  std::set<std::string> out;
  auto st = c.prepare("SELECT name FROM pragma_table_info(?)");
  if (!st) return out;
  st->bind(1, table);
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.insert(st->text(0));
  }
  return out;
}

db::Result<> bind_value(db::Statement& st, int i, const json& v) {
  if (v.is_null()) st.bind(i, nullptr);
  else if (v.is_boolean()) st.bind(i, v.get<bool>());
  else if (v.is_number_integer()) st.bind(i, v.get<std::int64_t>());
  else if (v.is_number()) st.bind(i, v.get<double>());
  else if (v.is_string()) st.bind(i, v.get<std::string>());
  else st.bind(i, v.dump());
  return {};
}

std::string insert_rows(db::Connection& c, const json& rows) {
  for (const auto& [table, list] : rows.items()) {
    const auto columns = columns_of(c, table);
    if (columns.empty()) return "no table " + table;
    for (const json& row : list) {
      std::string names, marks;
      for (const auto& [name, _] : row.items()) {
        // Only the table's own column names reach the statement text.
        if (!columns.contains(name)) return "table " + table + " has no column " + name;
        names += (names.empty() ? "" : ", ") + std::string("\"") + name + "\"";
        marks += marks.empty() ? "?" : ", ?";
      }
      auto st = c.prepare("INSERT INTO \"" + table + "\" (" + names + ") VALUES (" + marks + ")");
      if (!st) return st.error().message;
      int i = 0;
      for (const auto& [_, value] : row.items()) bind_value(*st, ++i, value);
      if (auto done = st->run(); !done) return table + ": " + done.error().message;
    }
  }
  return "";
}

// `n` meetings, one an hour back from now, with titles and summaries to search.
std::string generate_meetings(db::Connection& c, std::int64_t n) {
  static const char* kWords[] = {"roadmap", "budget", "hiring", "launch", "design", "review",
                                 "customer", "retro", "planning", "sync", "metrics", "pricing"};
  auto meeting = c.prepare(
      "INSERT INTO meetings (id, title, started_at, ended_at, duration_ms, status) VALUES (?, ?, ?, ?, ?, 'done')");
  auto summary = c.prepare("INSERT INTO summaries (meeting_id, summary_text, model_used, created_at) VALUES (?, ?, 'seed', ?)");
  if (!meeting || !summary) return "prepare failed";
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string id = "seed-" + std::to_string(i);
    const std::string a = kWords[i % 12], b = kWords[(i / 12) % 12];
    const std::int64_t start = now - (i + 1) * 3'600'000;
    meeting->bind_all(id, a + " " + b + " meeting " + std::to_string(i), start, start + 1'800'000,
                      std::int64_t{1'800'000});
    if (auto r = meeting->run(); !r) return r.error().message;
    sqlite3_reset(meeting->raw());
    summary->bind_all(id, "We talked about " + a + " and " + b + ".", start + 1'800'000);
    if (auto r = summary->run(); !r) return r.error().message;
    sqlite3_reset(summary->raw());
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: orvane_e2e_seed <seed.json>");
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json seed = nlohmann::json::parse(text.str(), nullptr, false);
  if (!in || seed.is_discarded() || !seed.is_object()) return fail("cannot read the seed file");

  if (seed.contains("session")) {
    const nlohmann::json& user = seed["session"];
    const records::StoredSession session{token_for(user), "seed-refresh-token", user.value("user_id", "")};
    if (auto saved = auth::save_session_file(auth::user_session_file(), session); !saved) {
      return fail("session: " + saved.error());
    }
  }

  auto dir = host::app_data_dir();
  if (!dir) return fail("no data folder: " + dir.error());
  if (auto made = host::create_private_dirs(*dir); !made) return fail("data folder: " + made.error());
  auto pool = db::open_database("sqlite:" + (*dir / "orvane.db").native() + "?mode=rwc");
  if (!pool) return fail("database: " + pool.error().message);
  auto lease = (*pool)->acquire();
  if (!lease) return fail("database: " + lease.error().message);
  db::Connection& c = **lease;
  if (auto r = c.exec("BEGIN"); !r) return fail(r.error().message);
  if (seed.contains("generate_meetings")) {
    if (auto e = generate_meetings(c, seed["generate_meetings"].get<std::int64_t>()); !e.empty()) return fail(e);
  }
  if (seed.contains("rows")) {
    if (auto e = insert_rows(c, seed["rows"]); !e.empty()) return fail(e);
  }
  if (auto r = c.exec("COMMIT"); !r) return fail(r.error().message);
  return 0;
}
