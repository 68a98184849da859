// Records and their JSON forms.
//
// A record is a plain struct with a Schema<T> specialisation that lists its fields in
// declaration order: that order is the order of writing and of the array form. The
// readers and writers here implement the rules every record shares:
//
//  * A record is read from an object, whose keys may come in any order, or from an array
//    holding its field values by position. Keys compare byte for byte; an undeclared key
//    is skipped with its value; a declared key that occurs twice refuses the record; a
//    missing required key refuses it, naming the first one in declaration order.
//  * In the array form only trailing fields that have a default may be left off; every
//    other field needs its element, and an element beyond the last field is refused.
//  * Values are strict: an integer field takes only a JSON integer in its range (no 5.0,
//    no "5"); a float field takes any number; null only where the field is optional
//    without a default value.
//  * A read gives the whole record or an error, never a partial record.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/value.h"
#include "json/write.h"

namespace orvane::json {

template <class T> using Result = std::expected<T, std::string>;

// Specialised for every record: `static constexpr std::string_view name` and
// `static inline const auto fields = std::make_tuple(...)` built from the helpers below.
template <class T> struct Schema;

template <class T>
concept Record = requires {
  { Schema<T>::name } -> std::convertible_to<std::string_view>;
  Schema<T>::fields;
};

enum class Presence : std::uint8_t {
  required,   // absent refuses the record; null refuses it too
  optional,   // absent or null gives no value
  defaulted,  // absent gives the default value; null refuses it
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence = Presence::required;
  bool omit_when_none = false;   // writers leave the key out instead of writing null
  bool may_trail = false;        // may be left off at the end of the array form
  T fallback{};                  // the value of an absent defaulted field
};

template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*m) {
  return {key, m, Presence::required, false, false, T{}};
}
// Optional without a default: written as null when it has no value; in the array form
// its element must be present (null allowed).
template <class R, class T>
constexpr Field<R, std::optional<T>> optional(std::string_view key, std::optional<T> R::*m) {
  return {key, m, Presence::optional, false, false, std::nullopt};
}
// As optional(), but the writers leave the key out when there is no value.
template <class R, class T>
constexpr Field<R, std::optional<T>> omitted_when_none(std::string_view key, std::optional<T> R::*m) {
  return {key, m, Presence::optional, true, false, std::nullopt};
}
// Optional whose default is "no value": like optional(), and it may also be left off at
// the end of the array form.
template <class R, class T>
constexpr Field<R, std::optional<T>> optional_default(std::string_view key, std::optional<T> R::*m) {
  return {key, m, Presence::optional, false, true, std::nullopt};
}
template <class R, class T, class D>
Field<R, T> defaulted(std::string_view key, T R::*m, D&& value) {
  return {key, m, Presence::defaulted, false, true, T(std::forward<D>(value))};
}

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};

// The failure of a read: a message and the path to the offending value, built while
// the error unwinds ("meetings[2].device_id").
struct Failure {
  std::string message;
  std::string path;

  void inside_key(std::string_view key) {
    path = path.empty() ? std::string(key)
                        : std::string(key) + (path.front() == '[' ? "" : ".") + path;
  }
  void inside_index(std::size_t i) {
    std::string rest = path.empty() || path.front() == '[' ? path : "." + path;
    path = "[" + std::to_string(i) + "]" + rest;
  }
  std::string text() && {
    if (path.empty()) return std::move(message);
    return std::move(message) + " at " + path;
  }
};

template <class T>
constexpr std::string_view expected_name() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (is_vector<T>::value) return "a sequence";
  else return "a value";
}

inline bool invalid_type(Failure& f, const Value& v, std::string_view expected) {
  f.message = "invalid type: ";
  f.message += kind_name(v);
  f.message += ", expected ";
  f.message += expected;
  return false;
}

template <Record R>
bool read_record(const Document& doc, const Value& v, R& out, Failure& f);

template <class T>
bool read_value(const Document& doc, const Value& v, T& out, Failure& f) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return invalid_type(f, v, "a string");
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return invalid_type(f, v, "a boolean");
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    bool fits;
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      fits = std::in_range<T>(n);
      if (fits) out = static_cast<T>(n);
    } else if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      fits = std::in_range<T>(n);
      if (fits) out = static_cast<T>(n);
    } else {
      return invalid_type(f, v, expected_name<T>());
    }
    if (!fits) {
      f.message = "invalid value: integer `" + v.dump() + "`, expected " + std::string(expected_name<T>());
      return false;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return invalid_type(f, v, expected_name<T>());
    out = static_cast<T>(v.get<double>());
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!read_value(doc, v, inner, f)) return false;
    out = std::move(inner);
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return invalid_type(f, v, "a sequence");
    const auto& arr = v.get_ref<const Array&>();
    T items;
    items.reserve(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (!read_value(doc, arr[i], items.emplace_back(), f)) {
        f.inside_index(i);
        return false;
      }
    }
    out = std::move(items);
  } else {
    static_assert(Record<T>, "field type has no JSON form");
    return read_record(doc, v, out, f);
  }
  return true;
}

// Reads one field's value; `null` for a required or defaulted field is a type error.
template <class R, class T>
bool read_field(const Document& doc, const Field<R, T>& fd, const Value& v, R& out, Failure& f) {
  bool ok;
  if (v.is_null() && fd.presence != Presence::optional) {
    ok = invalid_type(f, v, expected_name<T>());
  } else {
    ok = read_value(doc, v, out.*fd.member, f);
  }
  if (!ok) f.inside_key(fd.key);
  return ok;
}

// Calls fn(index, field) for each field in declaration order until it returns false;
// true when every call returned true.
template <class Tuple, class Fn>
bool each_field(const Tuple& fields, Fn&& fn) {
  return std::apply([&](const auto&... fd) {
    std::size_t i = 0;
    return (fn(i++, fd) && ...);
  }, fields);
}

template <Record R>
bool read_record(const Document& doc, const Value& v, R& out, Failure& f) {
  const auto& fields = Schema<R>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static_assert(n <= 64);

  if (v.is_object()) {
    const Object& obj = v.get_ref<const Object&>();
    if (doc.has_repeats() && !each_field(fields, [&](std::size_t, const auto& fd) {
          if (!doc.repeated(obj, fd.key)) return true;
          f.message = "duplicate field `" + std::string(fd.key) + "`";
          return false;
        }))
      return false;

    std::uint64_t seen = 0;
    for (const auto& [key, value] : obj) {
      bool ok = true;
      each_field(fields, [&](std::size_t i, const auto& fd) {
        if (fd.key != key) return true;
        seen |= 1ull << i;
        ok = read_field(doc, fd, value, out, f);
        return false;
      });
      if (!ok) return false;
    }
    return each_field(fields, [&](std::size_t i, const auto& fd) {
      if (seen >> i & 1) return true;
      if (fd.presence == Presence::required) {
        f.message = "missing field `" + std::string(fd.key) + "`";
        return false;
      }
      out.*fd.member = fd.fallback;
      return true;
    });
  }

  if (v.is_array()) {
    const Array& arr = v.get_ref<const Array&>();
    // The shortest array keeps every field up to the last one that cannot trail.
    std::size_t min = 0;
    each_field(fields, [&](std::size_t i, const auto& fd) {
      if (!fd.may_trail) min = i + 1;
      return true;
    });
    if (arr.size() < min || arr.size() > n) {
      f.message = "invalid length " + std::to_string(arr.size()) + ", expected struct " +
                  std::string(Schema<R>::name) + " with " + std::to_string(n) +
                  (n == 1 ? " element" : " elements");
      return false;
    }
    return each_field(fields, [&](std::size_t i, const auto& fd) {
      if (i < arr.size()) return read_field(doc, fd, arr[i], out, f);
      out.*fd.member = fd.fallback;
      return true;
    });
  }

  return invalid_type(f, v, "struct " + std::string(Schema<R>::name));
}

template <class T>
void write_value(Writer& w, const T& v);

template <Record R>
void write_record(Writer& w, const R& r) {
  w.begin_object();
  std::apply([&](const auto&... fd) {
    auto one = [&](const auto& field) {
      const auto& m = r.*field.member;
      if constexpr (is_optional<std::remove_cvref_t<decltype(m)>>::value)
        if (field.omit_when_none && !m.has_value()) return;
      w.key(field.key);
      write_value(w, m);
    };
    (one(fd), ...);
  }, Schema<R>::fields);
  w.end_object();
}

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) w.string(v);
  else if constexpr (std::is_same_v<T, bool>) w.boolean(v);
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) w.i64(v);
  else if constexpr (std::is_integral_v<T>) w.u64(v);
  else if constexpr (std::is_same_v<T, float>) w.f32(v);
  else if constexpr (std::is_same_v<T, double>) w.f64(v);
  else if constexpr (std::is_same_v<T, Value>) w.value(v);
  else if constexpr (is_optional<T>::value) {
    if (v) write_value(w, *v);
    else w.null();
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  } else {
    static_assert(Record<T>, "field type has no JSON form");
    write_record(w, v);
  }
}

template <class T>
Value generic_of(const T& v);

template <Record R>
Value record_generic_of(const R& r) {
  Value obj = Value::object();
  std::apply([&](const auto&... fd) {
    auto one = [&](const auto& field) {
      const auto& m = r.*field.member;
      if constexpr (is_optional<std::remove_cvref_t<decltype(m)>>::value)
        if (field.omit_when_none && !m.has_value()) return;
      obj.emplace(std::string(field.key), detail::generic_of(m));
    };
    (one(fd), ...);
  }, Schema<R>::fields);
  return obj;
}

template <class T>
Value generic_of(const T& v) {
  if constexpr (std::is_same_v<T, float>) return Value(static_cast<double>(v));
  else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, Value>)
    return Value(v);
  else if constexpr (is_optional<T>::value) return v ? generic_of(*v) : Value(nullptr);
  else if constexpr (is_vector<T>::value) {
    Value arr = Value::array();
    for (const auto& e : v) arr.push_back(generic_of(e));
    return arr;
  } else {
    return record_generic_of(v);
  }
}

inline const Document& empty_document() {
  static const Document doc;
  return doc;
}

}  // namespace detail

// ---- Public interface --------------------------------------------------------------

// Reads a value of type T (a record, a list of records, a scalar) from a generic value
// that lies inside `doc` (so repeated keys are known).
template <class T>
Result<T> read(const Document& doc, const Value& v) {
  T out{};
  detail::Failure f;
  if (!detail::read_value(doc, v, out, f)) return std::unexpected(std::move(f).text());
  return out;
}

// Reads from a generic value that was built or parsed elsewhere; repeated keys of its
// text, if it had one, are no longer known.
template <class T>
Result<T> read(const Value& v) {
  return read<T>(detail::empty_document(), v);
}

// Reads a whole text (a body, a column value) as one T.
template <class T>
Result<T> read_text(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read<T>(*doc, doc->root());
}

// Compact text of a record, a list of records or any value with a JSON form.
template <class T>
void write(std::string& out, const T& v) {
  Writer w(out);
  detail::write_value(w, v);
}
template <class T>
std::string write(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

// The record as a generic value: its keys then come out in byte order.
template <class T>
Value to_generic(const T& v) {
  return detail::generic_of(v);
}

// The string member `key` of a generic object, or null when absent or not a string.
inline const std::string* find_string(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& o = obj.get_ref<const Object&>();
  auto it = o.find(key);
  if (it == o.end() || !it->second.is_string()) return nullptr;
  return &it->second.get_ref<const std::string&>();
}

}  // namespace orvane::json
