#include "json/flat.h"

#include <algorithm>

#include "util/unicode.h"

namespace orvane::json {
namespace {

// A cursor over the text; every reader answers false where parse() would either refuse
// the text or take a path that this reader leaves to it.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : s_(text) {}

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  // A key: a string without escapes, as a view into the text.
  bool key(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = i_;
    if (!plain_run()) return false;
    if (peek() != '"') return false;  // an escape (or the end of the text)
    out = s_.substr(start, i_ - start);
    ++i_;
    return true;
  }

  // A string value with the short escapes decoded.
  bool string(std::string& out) {
    if (!take('"')) return false;
    std::size_t run = i_;
    for (;;) {
      if (!plain_run()) return false;
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '"') {
        out.append(s_.data() + run, i_ - run);
        ++i_;
        return true;
      }
      // A backslash.
      out.append(s_.data() + run, i_ - run);
      if (++i_ >= s_.size()) return false;
      switch (s_[i_]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        default: return false;  // "\u" and malformed escapes
      }
      run = ++i_;
    }
  }

  // -?(0|[1-9][0-9]*), at most 18 digits, not followed by a fraction or an exponent.
  // Eighteen digits always fit a signed 64-bit value; longer numbers are only counted,
  // never multiplied, so nothing overflows on the way to giving them up.
  bool integer(std::int64_t& out) {
    constexpr std::size_t kMaxDigits = 18;
    const bool negative = take('-');
    const std::size_t start = i_;
    std::int64_t value = 0;
    for (; i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; ++i_) {
      if (i_ - start < kMaxDigits) value = value * 10 + (s_[i_] - '0');
    }
    const std::size_t digits = i_ - start;
    if (digits == 0 || digits > kMaxDigits || (digits > 1 && s_[start] == '0')) return false;
    const char next = peek();
    if (next == '.' || next == 'e' || next == 'E') return false;
    out = negative ? -value : value;
    return true;
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

 private:
  // Advances over bytes that stand for themselves in a string: printable ASCII other
  // than '"' and '\', and well-formed UTF-8 sequences. False at a control byte or a
  // malformed sequence.
  bool plain_run() {
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++i_;
      } else if (c >= 0x80) {
        const std::size_t n = util::utf8_sequence_length(s_, i_);
        if (n == 0) return false;
        i_ += n;
      } else if (c < 0x20) {
        return false;
      } else {
        return true;
      }
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool read_value(Cursor& in, FlatMember& m) {
  switch (in.peek()) {
    case '"': m.kind = FlatMember::Kind::string; return in.string(m.text);
    case 't': m.kind = FlatMember::Kind::boolean; m.integer = 1; return in.word("true");
    case 'f': m.kind = FlatMember::Kind::boolean; m.integer = 0; return in.word("false");
    case 'n': m.kind = FlatMember::Kind::null; return in.word("null");
    default: m.kind = FlatMember::Kind::integer; return in.integer(m.integer);
  }
}

// Whether two members have the same key. A few keys (the usual payload) are compared
// pair by pair; more are sorted, so that a long object costs n log n rather than n².
bool has_repeated_key(const std::vector<FlatMember>& members) {
  constexpr std::size_t kPairwise = 16;
  if (members.size() <= kPairwise) {
    for (std::size_t a = 0; a < members.size(); ++a) {
      for (std::size_t b = a + 1; b < members.size(); ++b) {
        if (members[a].key == members[b].key) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const FlatMember& m : members) keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace

std::optional<std::vector<FlatMember>> read_flat_object(std::string_view text) {
  Cursor in(text);
  std::vector<FlatMember> members;
  in.skip_space();
  if (!in.take('{')) return std::nullopt;
  in.skip_space();
  if (!in.take('}')) {
    members.reserve(8);
    do {
      in.skip_space();
      FlatMember& m = members.emplace_back();
      if (!in.key(m.key)) return std::nullopt;
      in.skip_space();
      if (!in.take(':')) return std::nullopt;
      in.skip_space();
      if (!read_value(in, m)) return std::nullopt;
      in.skip_space();
    } while (in.take(','));
    if (!in.take('}')) return std::nullopt;
  }
  in.skip_space();
  if (!in.at_end()) return std::nullopt;
  if (has_repeated_key(members)) return std::nullopt;
  return members;
}

const FlatMember* find_member(const std::vector<FlatMember>& members, std::string_view key) {
  for (const FlatMember& m : members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

}  // namespace orvane::json
