// Note templates as they travel: the section list kept in note_templates.sections_json,
// the upsert_template argument, the lists for the front end, and the backend's form. All
// keys are snake_case, also towards the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace orvane::records {

// One section of a template; `title_pt` is left out of the written form when none.
struct TemplateSection {
  std::string title;
  std::optional<std::string> title_pt;
  std::string instructions;
};

// The `template` argument of upsert_template.
struct TemplateInput {
  std::optional<std::string> id;
  std::string title;
  std::optional<std::string> context;
  std::vector<TemplateSection> sections;
  std::string visibility = "private";
};

// A stored template for the front end; written with "is_builtin" false.
struct NoteTemplate {
  std::string id;
  std::string title;
  std::optional<std::string> context;
  std::vector<TemplateSection> sections;
  std::string visibility;
  std::int64_t client_updated_at = 0;  // Unix ms
};

// A built-in template for the front end; written with "is_builtin" true.
struct BuiltinTemplate {
  std::string id;  // "builtin:" and the template's name
  std::string title;
  std::string title_pt;
  std::string context;
  std::vector<TemplateSection> sections;
};

// A template as the backend knows it. `sections_json` is the section list's JSON text,
// carried as a string and never parsed on its way.
struct TemplatePayload {
  std::string id;
  std::string title;
  std::optional<std::string> context;
  std::optional<std::string> sections_json;
  std::string visibility;
  std::int64_t client_updated_at = 0;  // Unix ms
};

// The answer of GET /v1/templates.
struct TemplatesListResponse {
  std::vector<TemplatePayload> templates;
};

// The section list as kept in sections_json ("[]" when empty).
std::string write_template_sections(const std::vector<TemplateSection>& sections);
json::Result<std::vector<TemplateSection>> read_template_sections_text(std::string_view text);

// The `template` argument, from the generic value of the command's arguments. The
// overload with the document also refuses a repeated key.
json::Result<TemplateInput> read_template_input(const json::Value& value);
json::Result<TemplateInput> read_template_input(const json::Document& doc, const json::Value& value);

// The results of list_templates and get_builtin_templates.
std::string write_note_templates(const std::vector<NoteTemplate>& templates);
std::string write_builtin_templates(const std::vector<BuiltinTemplate>& templates);

// The queued "insert"/"update" of "note_templates": the six keys as a generic object
// (keys in byte order).
std::string write_template_queue_payload(const TemplatePayload& payload);

// The payload_json of a queued template change.
json::Result<TemplatePayload> read_template_payload_text(std::string_view text);

// The body of POST /v1/templates: the six keys in declared order.
std::string write_template_payload(const TemplatePayload& payload);

// The whole body of GET /v1/templates.
json::Result<TemplatesListResponse> read_templates_list_response_text(std::string_view body);

}  // namespace orvane::records

namespace orvane::json {

template <> struct Schema<records::TemplateSection> {
  using T = records::TemplateSection;
  static constexpr std::string_view name = "TemplateSection";
  static inline const auto fields = std::make_tuple(
      required("title", &T::title),
      omitted_when_none("title_pt", &T::title_pt),
      required("instructions", &T::instructions));
};

template <> struct Schema<records::TemplateInput> {
  using T = records::TemplateInput;
  static constexpr std::string_view name = "TemplateInput";
  static inline const auto fields = std::make_tuple(
      optional("id", &T::id),
      required("title", &T::title),
      optional_default("context", &T::context),
      defaulted("sections", &T::sections, std::vector<records::TemplateSection>{}),
      defaulted("visibility", &T::visibility, "private"));
};

template <> struct Schema<records::TemplatePayload> {
  using T = records::TemplatePayload;
  static constexpr std::string_view name = "TemplatePayload";
  static inline const auto fields = std::make_tuple(
      required("id", &T::id),
      required("title", &T::title),
      optional("context", &T::context),
      optional("sections_json", &T::sections_json),
      required("visibility", &T::visibility),
      required("client_updated_at", &T::client_updated_at));
};

template <> struct Schema<records::TemplatesListResponse> {
  using T = records::TemplatesListResponse;
  static constexpr std::string_view name = "TemplatesListResponse";
  static inline const auto fields = std::make_tuple(required("templates", &T::templates));
};

}  // namespace orvane::json
