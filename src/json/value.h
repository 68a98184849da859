// Generic JSON values and the strict text parser.
//
// Values are nlohmann::json: its default object is a std::map<std::string, ...>, whose
// keys compare as unsigned bytes (a prefix first), so any object built from a Value is
// written in ascending byte order whatever the order of insertion.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::json {

using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

// Deepest nesting of arrays and objects that a text may have.
inline constexpr std::size_t kMaxDepth = 127;

// A parsed text. Besides the value it remembers every key that occurred more than once
// in one object: the generic value keeps the last occurrence (as generic readers do),
// while a record reader refuses a repeated key that the record declares.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& root() const { return root_; }
  Value& root() { return root_; }
  Value take_root() && { return std::move(root_); }

  // True when `key` occurred more than once in `object`, which must lie inside root().
  bool repeated(const Object& object, std::string_view key) const;
  bool has_repeats() const { return !repeats_.empty(); }

 private:
  friend class DocumentBuilder;
  Value root_;
  // Repeats are recorded by the address of their object. An earlier value that a repeat
  // replaces is kept here rather than freed, so no object of this text can later be
  // allocated at the address of one that had repeats of its own.
  std::vector<std::pair<const Object*, std::string>> repeats_;
  std::vector<Value> replaced_;
};

// Parses one JSON value. Whitespace (space, tab, line feed, carriage return) may stand
// before and after it and nothing else; a byte order mark and nesting beyond kMaxDepth
// are refused; strings must be valid UTF-8.
std::expected<Document, std::string> parse(std::string_view text);

// Convenience for callers that only want the generic value.
std::expected<Value, std::string> parse_value(std::string_view text);

// Short description of a value's kind for error messages ("string", "map", ...).
std::string_view kind_name(const Value& v);

}  // namespace orvane::json
