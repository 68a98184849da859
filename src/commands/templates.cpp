/*
 * Turns the page's template requests into rows of the local database and back. A save or a delete
 * first goes through its checks, which need no database, then takes the time and the device id,
 * and only then asks for the write pool; the first check to fail decides the error text. Listing
 * parses each row's stored sections and writes the whole list as JSON. The built-in templates take
 * a separate path that touches no database.
 */
#include "commands/templates.h"

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "commands/names.h"
#include "db/pool.h"
#include "db/templates.h"
#include "host/device_id.h"
#include "records/templates.h"
#include "settings/app_folder.h"
#include "state/app.h"
#include "summary/builtin_templates.h"
#include "sync/api_client.h"
#include "util/log.h"
#include "util/uuid.h"

namespace orvane::commands {
namespace {

std::expected<ipc::JsonText, std::string> list_templates(state::App& app) {
  auto pool = state::write_pool(app, "list_templates");
  if (!pool) return std::unexpected(pool.error());
  auto rows = db::list_template_rows(**pool);
  if (!rows) return std::unexpected(std::move(rows.error().message));
  std::vector<records::NoteTemplate> templates;
  templates.reserve(rows->size());
  for (db::TemplateRow& row : *rows) {
    std::vector<records::TemplateSection> sections;
    if (row.sections_json) {
      auto read = records::read_template_sections_text(*row.sections_json);
      // Unreadable sections cost a template only its sections: the row is logged and still listed
      // with an empty list, as is a row whose sections_json is null.
      if (read) sections = std::move(*read);
      else util::log_line("[templates] WARN parse sections_json for " + row.id + ": " + read.error());
    }
    // Moves the strings out of row, so the warning above, which needs row.id, has to come first.
    templates.push_back({.id = std::move(row.id),
                         .title = std::move(row.title),
                         .context = std::move(row.context),
                         .sections = std::move(sections),
                         .visibility = std::move(row.visibility),
                         .client_updated_at = row.client_updated_at});
  }
  return ipc::JsonText{records::write_note_templates(templates)};
}

std::expected<std::string, std::string> upsert_template(state::App& app, records::TemplateInput input) {
  // The text stored is the one the validation returns, not input.title.
  auto title = commands::validate_template_title(input.title);
  if (!title) return std::unexpected(title.error());
  if (input.visibility != "private") return std::unexpected(std::string("invalid_visibility"));
  // An absent id means a new template with a fresh UUID; a given id, say "abc", is kept and is_new
  // is false.
  const bool is_new = !input.id.has_value();
  std::string id = is_new ? util::uuid_v4() : *std::move(input.id);
  if (!sync::is_usable_path_id(id)) return std::unexpected(std::string(kInvalidTemplateId));
  // Checked for given and generated ids alike: a stored template under this prefix could not be
  // deleted again, since delete_template refuses it.
  if (summary::has_builtin_prefix(id)) return std::unexpected(std::string("reserved_id_prefix"));
  std::string sections_json = records::write_template_sections(input.sections);
  const std::int64_t now = app.clock.now_unix_ms();
  std::string device_id = host::device_id_or_unknown(settings::resolve_app_folder(app));
  auto pool = state::write_pool(app, "upsert_template");
  if (!pool) return std::unexpected(pool.error());
  // id is copied into the row here, not moved, because it is also the answer, which is how the
  // page learns the id of a new template.
  auto saved = db::save_template(**pool,
                                 {.id = id,
                                  .title = *std::move(title),
                                  .context = std::move(input.context),
                                  .sections_json = std::move(sections_json),
                                  .visibility = std::move(input.visibility),
                                  .device_id = std::move(device_id),
                                  .is_new = is_new},
                                 now);
  if (!saved) return std::unexpected(std::move(saved.error().message));
  return id;
}

std::expected<void, std::string> delete_template(state::App& app, const std::string& template_id) {
  if (!sync::is_usable_path_id(template_id)) return std::unexpected(std::string(kInvalidTemplateId));
  // The same prefix test as in upsert_template, with an error text of its own; it looks at the id
  // alone, without a lookup.
  if (summary::has_builtin_prefix(template_id)) return std::unexpected(std::string("cannot_delete_builtin"));
  const std::int64_t now = app.clock.now_unix_ms();
  const std::string device_id = host::device_id_or_unknown(settings::resolve_app_folder(app));
  auto pool = state::write_pool(app, "delete_template");
  if (!pool) return std::unexpected(pool.error());
  auto deleted = db::soft_delete_template(**pool, template_id, device_id, now);
  if (!deleted) return std::unexpected(std::move(deleted.error().message));
  return {};
}

}  // namespace

void register_template_commands(state::CommandRegistry& commands) {
  commands.add<"list_templates">([](state::App& app) { return list_templates(app); });
  commands.add<"upsert_template">(
      [](state::App& app, records::TemplateInput input) { return upsert_template(app, std::move(input)); });
  commands.add<"delete_template">([](state::App& app, std::string id) { return delete_template(app, id); });
  commands.add<"get_builtin_templates">([](state::App&) -> std::expected<ipc::JsonText, std::string> {
    return ipc::JsonText{records::write_builtin_templates(summary::builtin_templates())};
  });
}

}  // namespace orvane::commands
