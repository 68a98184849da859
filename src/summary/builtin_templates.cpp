/*
 * Builds the built-in templates once, on first use, and answers lookups over that one list. The
 * generator passes an identifier to find_builtin_template and feeds the context and sections it
 * gets back into the template prompt, so the English instructions here are text for the
 * summariser. Sections carry their title in two languages, while context and instructions exist in
 * English only. The list is constant after its construction, which lets callers keep pointers into
 * it.
 */
#include "summary/builtin_templates.h"

namespace orvane::summary {
namespace {

// Keeps the literals below short and fixes their order: title, Portuguese title, instructions. All
// three are plain strings, so two swapped arguments would still compile.
records::TemplateSection section(const char* title, const char* title_pt, const char* instructions) {
  return {title, std::string(title_pt), instructions};
}

// Entries are filled by position: identifier, name, Portuguese name, context, sections. The order
// of the push_back calls is the order callers see, and an identifier has to start with
// kBuiltinIdPrefix, or has_builtin_prefix would not recognise it.
std::vector<records::BuiltinTemplate> make_builtin_templates() {
  std::vector<records::BuiltinTemplate> t;
  // The name is the same in both languages here, yet both fields are still filled.
  t.push_back({"builtin:one_on_one", "1:1", "1:1",
               "This is a 1:1 meeting. Focus on interpersonal dynamics, shared goals, and direct feedback.",
               {section("Top of mind", "Prioridades do momento",
                        "What's the most pressing issue or priority? Capture the top concerns or focus areas "
                        "that need immediate attention."),
                section("Updates and wins", "Avanços e conquistas",
                        "What progress has been made since the last 1:1? Highlight achievements, shipped work, "
                        "and milestones."),
                section("Challenges and blockers", "Desafios e bloqueios",
                        "What obstacles are slowing things down? Capture anything that requires help, a "
                        "decision, or removal of friction."),
                section("Mutual feedback", "Feedback mútuo",
                        "What feedback was exchanged? Capture any coaching, recognition, or course-correction "
                        "from either party.")}});
  t.push_back({"builtin:customer_discovery", "Customer Discovery", "Customer Discovery",
               "This is a customer discovery interview. Extract the customer's problem space, current "
               "workarounds, and decision drivers.",
               {section("Pain points", "Dores",
                        "What specific problems is the customer experiencing? Capture exact quotes and the "
                        "impact of each pain point."),
                section("Current solution", "Solução atual",
                        "How are they solving this today? Tools, processes, workarounds — and where each falls "
                        "short."),
                section("Decision criteria", "Critérios de decisão",
                        "What would make them switch? Capture the budget, timeline, stakeholders, and must-have "
                        "features."),
                section("Next steps", "Próximos passos",
                        "What was agreed for follow-up? Demos, intros, prototypes, contracts — with owners and "
                        "dates if mentioned.")}});
  t.push_back({"builtin:hiring_interview", "Hiring / Interview", "Entrevista / Contratação",
               "This is a hiring interview. Evaluate the candidate against the role requirements and capture a "
               "hiring signal.",
               {section("Candidate background", "Background do candidato",
                        "Summarise the candidate's relevant experience, previous companies, and key projects "
                        "mentioned."),
                section("Strengths", "Pontos fortes",
                        "What did they demonstrate well? Cite specific examples — technical depth, "
                        "communication, leadership, ownership."),
                section("Concerns", "Pontos de atenção",
                        "What gaps or red flags came up? Be specific — missing skill X, unclear answer on Y, "
                        "weak example for Z."),
                section("Recommendation", "Recomendação",
                        "Hire / no-hire / advance to next round. State the call clearly and tie it to the "
                        "strongest signals above.")}});
  // This one has three sections where the others have four, so code that walks the sections cannot
  // count on a fixed number.
  t.push_back({"builtin:stand_up", "Stand-Up", "Daily / Stand-up",
               "This is a daily stand-up. Capture each participant's update concisely in the three classic "
               "categories.",
               {section("What I did", "O que fiz",
                        "What did each participant complete since the last stand-up? Group by speaker if "
                        "multiple."),
                section("What I'll do", "O que vou fazer",
                        "What does each participant plan to work on today or until next stand-up?"),
                section("Blockers", "Bloqueios",
                        "Anything stopping progress? Capture the blocker, who is blocked, and what help is "
                        "needed.")}});
  return t;
}

}  // namespace

// Looks at the prefix only: "builtin:other" gives true although find_builtin_template returns null
// for it.
bool has_builtin_prefix(std::string_view id) { return id.starts_with(kBuiltinIdPrefix); }

const std::vector<records::BuiltinTemplate>& builtin_templates() {
  // A function-local static is initialised once even when several threads arrive together, and it
  // lives until the program exits.
  static const std::vector<records::BuiltinTemplate> templates = make_builtin_templates();
  return templates;
}

const records::BuiltinTemplate* find_builtin_template(std::string_view id) {
  // The loop variable has to stay a reference: the address returned must be that of the element in
  // the static list, since a copy would be gone after the return. The whole identifier is
  // compared, so "stand_up" without its prefix finds nothing.
  for (const auto& t : builtin_templates())
    if (t.id == id) return &t;
  return nullptr;
}

}  // namespace orvane::summary
