/*
 * Turns connection text into a ready pool in a fixed order: connect, base schema, then the
 * migration steps, which expect the base tables to exist. The first two can end the opening with
 * an error; the third returns nothing to check.
 */
#include "db/open.h"

#include "db/migrations.h"
#include "db/schema.h"

namespace orvane::db {

std::string open_database_failure(const Error& error) {
  std::string text(kOpenDatabaseFailed);
  text += ": ";
  text += error.message;
  return text;
}

Result<> apply_base_schema(Pool& pool) {
  // SQLite prepares one statement at a time, hence the split.
  for (std::string_view sql : split_statements(BASE_SCHEMA)) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<std::shared_ptr<Pool>> open_database(std::string_view url) {
  auto pool = Pool::connect(url, {.max_connections = 2});
  if (!pool) return std::unexpected(pool.error());
  // On failure the pool goes out of scope here, which closes its connections.
  if (auto r = apply_base_schema(**pool); !r) return std::unexpected(r.error());
  run_local_migrations(**pool);
  return std::move(*pool);
}

}  // namespace orvane::db
