#include "json/value.h"

#include <algorithm>

namespace orvane::json {

bool Document::repeated(const Object& object, std::string_view key) const {
  return std::any_of(repeats_.begin(), repeats_.end(), [&](const auto& r) {
    return r.first == &object && r.second == key;
  });
}

// SAX handler that builds the value the way nlohmann's own DOM parser does, plus the
// depth limit and the record of repeated keys.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool start_array(std::size_t) { return open(Value::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Object& obj = stack_.back()->get_ref<Object&>();
    auto [it, inserted] = obj.try_emplace(std::move(k));
    if (!inserted) {
      doc_.repeats_.emplace_back(&obj, it->first);
      doc_.replaced_.push_back(std::move(it->second));  // the last occurrence wins
      it->second = Value();
    }
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      // nlohmann's text starts with "[json.exception.parse_error.101] parse error at ...";
      // keep the part after the tag.
      // keep the part after the tag, and drop the "last read: '...'" excerpt: the text
      // being read may hold a token or a password, and errors end up in logs and rows.
      std::string_view what = ex.what();
      if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
      std::string msg(what);
      if (auto from = msg.find("; last read: '"); from != std::string::npos) {
        auto to = msg.rfind("'; expected ");
        msg.erase(from, to == std::string::npos || to < from ? std::string::npos : to + 1 - from);
      }
      error_ = std::move(msg);
      (void)position;
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string msg) {
    error_ = std::move(msg);
    return false;
  }

  // Places a finished value: the root, the next element of an array, or the value of
  // the key just read.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      doc_.root_ = std::move(v);
      return &doc_.root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<Array&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Value::value_t type) {
    if (stack_.size() >= kMaxDepth)
      return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    stack_.push_back(place(Value(type)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Document& doc_;
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
  std::string error_;
};

std::expected<Document, std::string> parse(std::string_view text) {
  // nlohmann skips a UTF-8 byte order mark silently; a text of ours never has one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("unexpected byte order mark");
  Document doc;
  DocumentBuilder builder(doc);
  bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return doc;
}

std::expected<Value, std::string> parse_value(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::move(*doc).take_root();
}

std::string_view kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer";
    case Value::value_t::number_float: return "floating point number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace orvane::json
