// A one-pass reader of flat objects: objects whose members are all strings, integers,
// booleans or null, the form of most queued payloads. It builds no value tree.
//
// The reader gives up (answers none) on anything it does not handle: nesting, "\u"
// escapes, keys with escapes, numbers with a fraction or an exponent or of more than 18
// digits, a repeated key, and every malformed text. The caller then reads the text with
// parse(), which stays the authority on all those cases. What the reader does answer is
// what parse() gives for the same text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::json {

struct FlatMember {
  enum class Kind : std::uint8_t { string, integer, boolean, null };
  std::string_view key;  // a view into the text read
  Kind kind = Kind::null;
  std::string text;          // the string value, unescaped
  std::int64_t integer = 0;  // the integer value; a boolean as 0 or 1
};

std::optional<std::vector<FlatMember>> read_flat_object(std::string_view text);

// The member named `key`, or null.
const FlatMember* find_member(const std::vector<FlatMember>& members, std::string_view key);

}  // namespace orvane::json
