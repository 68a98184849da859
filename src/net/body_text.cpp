/*
 * Turns the bytes of an HTTP body into UTF-8 text. decode_body_text settles the encoding: a byte
 * order mark first, then the charset that content_type_charset reads from the Content-Type and
 * encoding_for_label finds in the table, and UTF-8 otherwise. decode_as does the conversion, two
 * encodings by hand and the others through ICU by way of UTF-16. Bad input is not reported to the
 * caller: an unknown label falls back to UTF-8 and malformed bytes become U+FFFD.
 */
#include "net/body_text.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <vector>

#include "util/unicode.h"

namespace orvane::net {
namespace {

// One row of the table: a name that a server may send, in lower case because the lookup lowers its
// key, and the encoding it stands for. Several labels may share one encoding.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The label table of the Encoding Standard.
constexpr Label kRawLabels[] = {
      {"866", "IBM866"}, {"ansi_x3.4-1968", "windows-1252"}, {"arabic", "ISO-8859-6"},
      {"ascii", "windows-1252"}, {"asmo-708", "ISO-8859-6"}, {"big5", "Big5"}, {"big5-hkscs", "Big5"},
      {"chinese", "GBK"}, {"cn-big5", "Big5"}, {"cp1250", "windows-1250"}, {"cp1251", "windows-1251"},
      {"cp1252", "windows-1252"}, {"cp1253", "windows-1253"}, {"cp1254", "windows-1254"},
      {"cp1255", "windows-1255"}, {"cp1256", "windows-1256"}, {"cp1257", "windows-1257"},
      {"cp1258", "windows-1258"}, {"cp819", "windows-1252"}, {"cp866", "IBM866"}, {"csbig5", "Big5"},
      {"cseuckr", "EUC-KR"}, {"cseucpkdfmtjapanese", "EUC-JP"}, {"csgb2312", "GBK"}, {"csibm866", "IBM866"},
      {"csiso2022jp", "ISO-2022-JP"}, {"csiso2022kr", "replacement"}, {"csiso58gb231280", "GBK"},
      {"csiso88596e", "ISO-8859-6"}, {"csiso88596i", "ISO-8859-6"}, {"csiso88598e", "ISO-8859-8"},
      {"csiso88598i", "ISO-8859-8-I"}, {"csisolatin1", "windows-1252"}, {"csisolatin2", "ISO-8859-2"},
      {"csisolatin3", "ISO-8859-3"}, {"csisolatin4", "ISO-8859-4"}, {"csisolatin5", "windows-1254"},
      {"csisolatin6", "ISO-8859-10"}, {"csisolatin9", "ISO-8859-15"}, {"csisolatinarabic", "ISO-8859-6"},
      {"csisolatincyrillic", "ISO-8859-5"}, {"csisolatingreek", "ISO-8859-7"},
      {"csisolatinhebrew", "ISO-8859-8"}, {"cskoi8r", "KOI8-R"}, {"csksc56011987", "EUC-KR"},
      {"csmacintosh", "macintosh"}, {"csshiftjis", "Shift_JIS"}, {"csunicode", "UTF-16LE"},
      {"cyrillic", "ISO-8859-5"}, {"dos-874", "windows-874"}, {"ecma-114", "ISO-8859-6"},
      {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"}, {"euc-jp", "EUC-JP"}, {"euc-kr", "EUC-KR"},
      {"gb18030", "gb18030"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"}, {"gbk", "GBK"},
      {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"hebrew", "ISO-8859-8"},
      {"hz-gb-2312", "replacement"}, {"ibm819", "windows-1252"}, {"ibm866", "IBM866"},
      {"iso-10646-ucs-2", "UTF-16LE"}, {"iso-2022-cn", "replacement"}, {"iso-2022-cn-ext", "replacement"},
      {"iso-2022-jp", "ISO-2022-JP"}, {"iso-2022-kr", "replacement"}, {"iso-8859-1", "windows-1252"},
      {"iso-8859-10", "ISO-8859-10"}, {"iso-8859-11", "windows-874"}, {"iso-8859-13", "ISO-8859-13"},
      {"iso-8859-14", "ISO-8859-14"}, {"iso-8859-15", "ISO-8859-15"}, {"iso-8859-16", "ISO-8859-16"},
      {"iso-8859-2", "ISO-8859-2"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-8859-4", "ISO-8859-4"},
      {"iso-8859-5", "ISO-8859-5"}, {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"},
      {"iso-8859-6-i", "ISO-8859-6"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-8859-8", "ISO-8859-8"},
      {"iso-8859-8-e", "ISO-8859-8"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"iso-8859-9", "windows-1254"},
      {"iso-ir-100", "windows-1252"}, {"iso-ir-101", "ISO-8859-2"}, {"iso-ir-109", "ISO-8859-3"},
      {"iso-ir-110", "ISO-8859-4"}, {"iso-ir-126", "ISO-8859-7"}, {"iso-ir-127", "ISO-8859-6"},
      {"iso-ir-138", "ISO-8859-8"}, {"iso-ir-144", "ISO-8859-5"}, {"iso-ir-148", "windows-1254"},
      {"iso-ir-149", "EUC-KR"}, {"iso-ir-157", "ISO-8859-10"}, {"iso-ir-58", "GBK"},
      {"iso8859-1", "windows-1252"}, {"iso8859-10", "ISO-8859-10"}, {"iso8859-11", "windows-874"},
      {"iso8859-13", "ISO-8859-13"}, {"iso8859-14", "ISO-8859-14"}, {"iso8859-15", "ISO-8859-15"},
      {"iso8859-2", "ISO-8859-2"}, {"iso8859-3", "ISO-8859-3"}, {"iso8859-4", "ISO-8859-4"},
      {"iso8859-5", "ISO-8859-5"}, {"iso8859-6", "ISO-8859-6"}, {"iso8859-7", "ISO-8859-7"},
      {"iso8859-8", "ISO-8859-8"}, {"iso8859-9", "windows-1254"}, {"iso88591", "windows-1252"},
      {"iso885910", "ISO-8859-10"}, {"iso885911", "windows-874"}, {"iso885913", "ISO-8859-13"},
      {"iso885914", "ISO-8859-14"}, {"iso885915", "ISO-8859-15"}, {"iso88592", "ISO-8859-2"},
      {"iso88593", "ISO-8859-3"}, {"iso88594", "ISO-8859-4"}, {"iso88595", "ISO-8859-5"},
      {"iso88596", "ISO-8859-6"}, {"iso88597", "ISO-8859-7"}, {"iso88598", "ISO-8859-8"},
      {"iso88599", "windows-1254"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-15", "ISO-8859-15"},
      {"iso_8859-1:1987", "windows-1252"}, {"iso_8859-2", "ISO-8859-2"}, {"iso_8859-2:1987", "ISO-8859-2"},
      {"iso_8859-3", "ISO-8859-3"}, {"iso_8859-3:1988", "ISO-8859-3"}, {"iso_8859-4", "ISO-8859-4"},
      {"iso_8859-4:1988", "ISO-8859-4"}, {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
      {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"}, {"iso_8859-7", "ISO-8859-7"},
      {"iso_8859-7:1987", "ISO-8859-7"}, {"iso_8859-8", "ISO-8859-8"}, {"iso_8859-8:1988", "ISO-8859-8"},
      {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"koi", "KOI8-R"},
      {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
      {"koi8_r", "KOI8-R"}, {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"},
      {"ksc5601", "EUC-KR"}, {"ksc_5601", "EUC-KR"}, {"l1", "windows-1252"}, {"l2", "ISO-8859-2"},
      {"l3", "ISO-8859-3"}, {"l4", "ISO-8859-4"}, {"l5", "windows-1254"}, {"l6", "ISO-8859-10"},
      {"l9", "ISO-8859-15"}, {"latin1", "windows-1252"}, {"latin2", "ISO-8859-2"}, {"latin3", "ISO-8859-3"},
      {"latin4", "ISO-8859-4"}, {"latin5", "windows-1254"}, {"latin6", "ISO-8859-10"},
      {"logical", "ISO-8859-8-I"}, {"mac", "macintosh"}, {"macintosh", "macintosh"},
      {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"replacement", "replacement"},
      {"shift-jis", "Shift_JIS"}, {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"},
      {"sun_eu_greek", "ISO-8859-7"}, {"tis-620", "windows-874"}, {"ucs-2", "UTF-16LE"},
      {"unicode", "UTF-16LE"}, {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"},
      {"unicode20utf8", "UTF-8"}, {"unicodefeff", "UTF-16LE"}, {"unicodefffe", "UTF-16BE"},
      {"us-ascii", "windows-1252"}, {"utf-16", "UTF-16LE"}, {"utf-16be", "UTF-16BE"},
      {"utf-16le", "UTF-16LE"}, {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"visual", "ISO-8859-8"},
      {"windows-1250", "windows-1250"}, {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"},
      {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"},
      {"windows-1256", "windows-1256"}, {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
      {"windows-31j", "Shift_JIS"}, {"windows-874", "windows-874"}, {"windows-949", "EUC-KR"},
      {"x-cp1250", "windows-1250"}, {"x-cp1251", "windows-1251"}, {"x-cp1252", "windows-1252"},
      {"x-cp1253", "windows-1253"}, {"x-cp1254", "windows-1254"}, {"x-cp1255", "windows-1255"},
      {"x-cp1256", "windows-1256"}, {"x-cp1257", "windows-1257"}, {"x-cp1258", "windows-1258"},
      {"x-euc-jp", "EUC-JP"}, {"x-gbk", "GBK"}, {"x-mac-cyrillic", "x-mac-cyrillic"},
      {"x-mac-roman", "macintosh"}, {"x-mac-ukrainian", "x-mac-cyrillic"}, {"x-sjis", "Shift_JIS"},
      {"x-unicode20utf8", "UTF-8"}, {"x-user-defined", "x-user-defined"}, {"x-x-big5", "Big5"},
};

// The same, sorted by label for the binary search.
constexpr auto kLabels = [] {
  // Sorted while compiling, so a new row may go anywhere in kRawLabels. The order is the plain
  // byte order that encoding_for_label searches by; the two must stay the same.
  std::array<Label, std::size(kRawLabels)> t{};
  std::copy(std::begin(kRawLabels), std::end(kRawLabels), t.begin());
  std::sort(t.begin(), t.end(), [](const Label& a, const Label& b) { return a.label < b.label; });
  return t;
}();

// ICU's converter for an encoding of the standard, where the names differ.
const char* icu_name(std::string_view encoding) {
  // The two Hebrew encodings differ in the direction of the text, not in what each byte means, so
  // one converter serves both.
  if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
  // The standard's Big5 takes in the Hong Kong additions, and its EUC-KR and Shift_JIS are the
  // wider Windows code pages; ICU's converters of the plain names would not cover all of their
  // characters.
  if (encoding == "Big5") return "Big5-HKSCS";
  if (encoding == "EUC-KR") return "windows-949";
  if (encoding == "Shift_JIS") return "windows-31j";
  // Null tells decode_as to give ICU the standard's own name.
  return nullptr;
}

// Unlike std::isspace this does not depend on the locale, and it leaves out the vertical tab.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The result points into the caller's text and must not outlive it; text of nothing but spaces
// gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only A to Z change, whatever the locale; bytes from 0x80 up stay as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// U+FFFD, the replacement character, as its three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Through UTF-16 with ICU: a malformed sequence becomes U+FFFD. Nothing when ICU has no
// such converter.
std::optional<std::string> icu_decode(const char* converter, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  // The pointer closes the converter on every way out of the function.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(converter, &status), &ucnv_close);
  // ICU warnings do not count as failures, so a converter opened with one is still used.
  if (U_FAILURE(status) || !conv) return std::nullopt;
  // The default substitution of a to-Unicode converter is U+FFFD (U+001A for a few
  // single-byte tables): set it explicitly.
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // One byte could at most become a surrogate pair, two units, unless a callback writes more: 10
  // bytes get room for 36 units.
  std::vector<UChar> wide(bytes.size() * 2 + 16);
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &status);
  // On overflow `n` is the length that the whole text needs, so a second pass over the same bytes
  // with that room is enough; the extra unit is for the closing zero.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    wide.resize(static_cast<std::size_t>(n) + 1);
    // ICU functions do nothing when they are given a status that already holds a failure, so it is
    // cleared before the next call.
    status = U_ZERO_ERROR;
    n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                      static_cast<int32_t>(bytes.size()), &status);
  }
  // Text that fills the buffer exactly has no closing zero, which is fine here: the next step goes
  // by `n`.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  // A UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair takes four for its two
  // units. With n = 2 there are 7 bytes, one of them for the closing zero.
  std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
  int32_t length = 0;
  status = U_ZERO_ERROR;
  // A surrogate without its partner also becomes U+FFFD; without the substitute it would fail the
  // whole conversion.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, wide.data(), n, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string decode_as(std::string_view encoding, std::string_view bytes) {
  // The bytes are not decoded at all: a body of any length but zero gives a single U+FFFD.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  if (encoding == "x-user-defined") {
    std::string out;
    out.reserve(bytes.size());
    // ASCII stays as it is and the upper half moves to private-use characters: 0x80 becomes U+F780
    // and 0xFF becomes U+F7FF. The loop variable is unsigned so that high bytes do not turn
    // negative.
    for (unsigned char b : bytes) util::append_utf8(out, b < 0x80 ? b : 0xF780u + (b - 0x80u));
    return out;
  }
  const char* converter = icu_name(encoding);
  // ICU wants a zero-terminated name, which a string_view does not promise; the copy lives until
  // the calls below are done.
  const std::string name(encoding);
  if (auto text = icu_decode(converter ? converter : name.c_str(), bytes)) return *std::move(text);
  // Reached when ICU lacks the converter or the conversion failed: reading as UTF-8 still keeps
  // the ASCII part of most texts. Empty text is the last resort.
  if (auto text = icu_decode("UTF-8", bytes)) return *std::move(text);
  return {};
}

}  // namespace

// Looks a label up without regard to case or outer spaces: " Latin1 " becomes "latin1" and gives
// "windows-1252". The result points at the static table, so it stays valid after `label` is gone.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  const std::string key = lower_ascii(trim_ascii(label));
  auto it = std::lower_bound(kLabels.begin(), kLabels.end(), key,
                             [](const Label& l, const std::string& k) { return l.label < k; });
  // The search stops at the first label not below the key, which need not be equal: "latin7" stops
  // at "logical" and is refused.
  if (it == kLabels.end() || it->label != key) return std::nullopt;
  return it->encoding;
}

// Walks the header value from one ";" to the next and gives the charset as written, not checked
// against the label table. Nothing is returned for a value that is malformed as a whole or names
// no charset.
std::optional<std::string> content_type_charset(std::string_view value) {
  // One control character other than tab, or below one DEL or non-ASCII byte, refuses the whole
  // value, even if a readable charset stands in it.
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
  for (char c : value)
    if (static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
  // type "/" subtype, then "; name=value" parameters; a value may be quoted.
  std::size_t semi = value.find(';');
  const std::string_view essence = trim_ascii(value.substr(0, semi));
  const std::size_t slash = essence.find('/');
  // Both sides of the slash must be there: "text", "/html" and "text/" are refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) return std::nullopt;
  std::optional<std::string> charset;
  // `semi` is the ";" before the part being read; each way through the loop must move it to a
  // later one or to npos, or the loop would not end.
  while (semi != std::string_view::npos) {
    std::size_t i = semi + 1;
    // The "=" is looked for only up to the next ";", so that each part is read once.
    const std::size_t next_semi = value.find(';', i);
    // Cutting only the end keeps positions counted from the start of `value`, so `eq` can be used
    // on it directly.
    const std::size_t eq = value.substr(0, next_semi).find('=', i);
    // A part without "=" is skipped and the walk goes on: "text/html; x; charset=utf-8" still
    // gives "utf-8".
    if (eq == std::string_view::npos) {
      semi = next_semi;
      continue;
    }
    const std::string name = lower_ascii(trim_ascii(value.substr(i, eq - i)));
    std::string param;
    std::size_t j = eq + 1;
    if (j < value.size() && value[j] == '"') {
      ++j;
      // Within quotes a ";" belongs to the value. A missing closing quote takes the rest of the
      // text.
      while (j < value.size() && value[j] != '"') {
        // A backslash is dropped and the character after it taken as it is, so an escaped quote
        // does not end the value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        param += value[j++];
      }
      // Text between the closing quote and the next ";" is ignored.
      semi = value.find(';', j);
    } else {
      semi = value.find(';', j);
      param = std::string(trim_ascii(value.substr(j, semi == std::string_view::npos ? std::string_view::npos : semi - j)));
    }
    // The first charset parameter counts.
    if (name == "charset" && !charset) charset = std::move(param);
  }
  return charset;
}

// Gives the media type alone for comparing: "Text/HTML; charset=utf-8" becomes "text/html". Unlike
// content_type_charset it checks nothing, so a malformed value comes back trimmed and in lower
// case.
std::string content_type_essence(std::string_view content_type) {
  return lower_ascii(trim_ascii(content_type.substr(0, content_type.find(';'))));
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  // A byte order mark outweighs the Content-Type and is cut off, so that it does not show up in
  // the text: FF FE 41 00 gives "A".
  if (body.starts_with("\xEF\xBB\xBF")) return decode_as("UTF-8", body.substr(3));
  if (body.starts_with("\xFE\xFF")) return decode_as("UTF-16BE", body.substr(2));
  if (body.starts_with("\xFF\xFE")) return decode_as("UTF-16LE", body.substr(2));
  // Stays in force when the header is missing or malformed, names no charset, or names one that
  // the table does not have.
  std::string_view encoding = "UTF-8";
  if (content_type)
    if (auto charset = content_type_charset(*content_type))
      if (auto found = encoding_for_label(*charset)) encoding = *found;
  return decode_as(encoding, body);
}

}  // namespace orvane::net
