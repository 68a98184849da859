/*
 * Tests the declared media type first and the body's first visible byte second, so a page labelled
 * as JSON still counts as foreign.
 */
#include "net/foreign_answer.h"

#include <string_view>

#include "net/body_text.h"

namespace orvane::net {
namespace {

bool html_type(std::string_view essence) { return essence == "text/html" || essence == "application/xhtml+xml"; }

bool starts_as_markup(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const std::size_t first = body.find_first_not_of(" \t\r\n\f");
  // An empty or all-blank body gives npos, which has to be ruled out before indexing; it counts as
  // no markup.
  return first != std::string_view::npos && body[first] == '<';
}

}  // namespace

std::optional<std::string> foreign_answer(const Response& answer) {
  const std::string head = "not_backend_answer: " + std::to_string(answer.status) + " ";
  if (auto type = answer.header("Content-Type")) {
    std::string essence = content_type_essence(*type);
    if (html_type(essence)) return head + essence;
  }
  if (starts_as_markup(answer.body)) return head + "markup body";
  return std::nullopt;
}

}  // namespace orvane::net
