#include "json/write.h"

#include "util/unicode.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace orvane::json {
namespace {

// Formats the shortest round-trip digits of a finite, non-zero value (already reduced
// to "d.ddde±x" by to_chars) in our two notations.
void append_shortest(std::string& out, const char* sci, std::size_t len) {
  std::string_view s(sci, len);
  bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);

  char digits[32];
  std::size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;

  if (negative) out.push_back('-');
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, nd);
    } else {
      std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
      if (nd <= int_digits) {
        out.append(digits, nd);
        out.append(int_digits - nd, '0');
        out.append(".0");
      } else {
        out.append(digits, int_digits);
        out.push_back('.');
        out.append(digits + int_digits, nd - int_digits);
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char buf[8];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, exp < 0 ? -exp : exp);
  out.append(buf, p);
}

template <class F>
void append_float(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  append_shortest(out, buf, static_cast<std::size_t>(p - buf));
}

constexpr char kHex[] = "0123456789abcdef";

// The bytes among the eight at `p` that are not copied as they are (anything but
// printable ASCII other than '"' and '\\'), as the high bit of each such byte in memory
// order. A borrow may also mark a byte above a marked one; the lowest mark is exact.
inline std::uint64_t special_bytes(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  return (v & kHigh) | ((v - 0x20 * kOnes) & ~v & kHigh) | zero_byte(v ^ ('"' * kOnes)) |
         zero_byte(v ^ ('\\' * kOnes));
}

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v); }
void append_f32(std::string& out, float v) { append_float(out, v); }

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < s.size()) {
    // Most text is plain: skip it a word at a time, up to the first byte that is not.
    if (s.size() - i >= 8) {
      const std::uint64_t special = special_bytes(s.data() + i);
      if (!special) {
        i += 8;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(special)) / 8;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (std::size_t n = util::utf8_sequence_length(s, i)) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20) {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, 6);
        } else {
          out.append("\xEF\xBF\xBD");  // malformed byte -> U+FFFD
        }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out.append("null"); break;
    case Value::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
    case Value::value_t::number_integer: append_i64(out, v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: append_u64(out, v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: append_f64(out, v.get<double>()); break;
    case Value::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_ref<const Array&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const Object&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        append_value(out, e);
      }
      out.push_back('}');
      break;
    }
    default: out.append("null"); break;  // binary and discarded never occur in our values
  }
}

std::string write_value(const Value& v) {
  std::string out;
  append_value(out, v);
  return out;
}

}  // namespace orvane::json
