/*
 * Turns templates into JSON text and back. Reading, the section list and the backend's form follow
 * the schemas, while the two front-end lists are written by hand: write_list opens one writer over
 * one string and passes it to a per-item function for each template. Both item functions nest the
 * section list as text already made by write_template_sections.
 */
#include "records/templates.h"

namespace orvane::records {

namespace {

// The two front-end forms carry a constant "is_builtin", so they are written here rather
// than through a schema with a member that could disagree with it.
void write_note_template(json::Writer& w, const NoteTemplate& t) {
  w.begin_object();
  w.key("id");
  w.string(t.id);
  w.key("title");
  w.string(t.title);
  w.key("context");
  // A missing context keeps its key and becomes null, unlike a section's title_pt, which
  // disappears.
  if (t.context) w.string(*t.context);
  else w.null();
  w.key("sections");
  // The sections are already JSON text, so they go in raw; string() would quote the array and
  // deliver it as text.
  w.raw(write_template_sections(t.sections));
  w.key("visibility");
  w.string(t.visibility);
  w.key("is_builtin");
  w.boolean(false);
  w.key("client_updated_at");
  w.i64(t.client_updated_at);
  w.end_object();
}

void write_builtin_template(json::Writer& w, const BuiltinTemplate& t) {
  w.begin_object();
  w.key("id");
  w.string(t.id);
  w.key("title");
  w.string(t.title);
  w.key("title_pt");
  w.string(t.title_pt);
  w.key("context");
  w.string(t.context);
  w.key("sections");
  w.raw(write_template_sections(t.sections));
  w.key("is_builtin");
  w.boolean(true);
  w.end_object();
}

// The writer places the commas, so `write_one` must write exactly one complete value per call. An
// empty vector gives "[]".
template <class T, class Fn>
std::string write_list(const std::vector<T>& items, Fn write_one) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& item : items) write_one(w, item);
  w.end_array();
  return out;
}

}  // namespace

std::string write_template_sections(const std::vector<TemplateSection>& sections) {
  return json::write(sections);
}

json::Result<std::vector<TemplateSection>> read_template_sections_text(std::string_view text) {
  return json::read_text<std::vector<TemplateSection>>(text);
}

json::Result<TemplateInput> read_template_input(const json::Value& value) {
  return json::read<TemplateInput>(value);
}

json::Result<TemplateInput> read_template_input(const json::Document& doc, const json::Value& value) {
  return json::read<TemplateInput>(doc, value);
}

std::string write_note_templates(const std::vector<NoteTemplate>& templates) {
  return write_list(templates, write_note_template);
}

std::string write_builtin_templates(const std::vector<BuiltinTemplate>& templates) {
  return write_list(templates, write_builtin_template);
}

// The detour through a generic value sorts the keys, so client_updated_at comes first;
// write_template_payload keeps the schema's order and starts with id. In both, sections_json is a
// string member, so its JSON text is escaped rather than nested.
std::string write_template_queue_payload(const TemplatePayload& payload) {
  return json::write_value(json::to_generic(payload));
}

json::Result<TemplatePayload> read_template_payload_text(std::string_view text) {
  return json::read_text<TemplatePayload>(text);
}

std::string write_template_payload(const TemplatePayload& payload) { return json::write(payload); }

json::Result<TemplatesListResponse> read_templates_list_response_text(std::string_view body) {
  return json::read_text<TemplatesListResponse>(body);
}

}  // namespace orvane::records
