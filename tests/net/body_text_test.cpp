/*
 * Tables that pin down how a response body becomes UTF-8 text. The pieces are checked apart as
 * well as together: content_type_charset takes the raw charset value out of a Content-Type header,
 * encoding_for_label turns such a label into an encoding name, and decode_body_text is given body
 * and header and returns the text. The cases share no state, so rows can be added or moved freely.
 */
#include "net/body_text.h"

#include <gtest/gtest.h>

namespace orvane::net {
namespace {

// A byte-order mark beats the header, then a known charset label counts, and UTF-8 is the
// fallback. With EF BB BF in front, "café" is read as UTF-8 although the header says latin1, and
// the mark itself is dropped. Bad bytes do not fail the call: FF between "a" and "b" becomes
// U+FFFD.
TEST(BodyText, DecodesByBomThenCharsetThenUtf8) {
  struct Case {
    const char* what;
    // A std::string, since UTF-16 bodies hold NUL bytes. Those rows pass the length themselves,
    // such as 6 for FF FE 68 00 69 00, or the body would end at the first NUL.
    std::string body;
    std::optional<std::string_view> content_type;
    std::string text;
  } cases[] = {
      {"no header", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"no charset", "caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
      {"latin1 is windows-1252", "caf\xE9 \x80", "text/plain; charset=latin1", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"quoted label, any case", "\xE9", "text/html; Charset=\"ISO-8859-1\"", "\xC3\xA9"},
      {"unknown label", "caf\xC3\xA9", "text/plain; charset=klingon", "caf\xC3\xA9"},
      {"header not visible ASCII", "caf\xC3\xA9", "text/plain; charset=latin1\xC3\xA9", "caf\xC3\xA9"},
      {"no media type", "caf\xC3\xA9", "charset=latin1", "caf\xC3\xA9"},
      {"malformed UTF-8", "a\xFF" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},
      {"UTF-8 BOM wins and goes", "\xEF\xBB\xBF" "caf\xC3\xA9", "text/plain; charset=latin1", "caf\xC3\xA9"},
      {"UTF-16LE BOM", std::string("\xFF\xFE" "h\0i\0", 6), "text/plain; charset=iso-8859-1", "hi"},
      {"UTF-16BE BOM", std::string("\xFE\xFF\0h\0i", 6), std::nullopt, "hi"},
      {"UTF-16LE label", std::string("h\0\xE9\0", 4), "text/plain; charset=utf-16", "h\xC3\xA9"},
      {"replacement encoding", "anything", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
      {"shift_jis", "\x82\xA0", "text/plain; charset=shift_jis", "\xE3\x81\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.what;
}

TEST(BodyText, Labels) {
  EXPECT_EQ(encoding_for_label(" LATIN1 "), "windows-1252");
  EXPECT_EQ(encoding_for_label("utf8"), "UTF-8");
  EXPECT_EQ(encoding_for_label("unicodefffe"), "UTF-16BE");
  // Only case and outer blanks are forgiven; one extra hyphen makes the label unknown.
  EXPECT_EQ(encoding_for_label("latin-1"), std::nullopt);
  EXPECT_EQ(content_type_charset("text/plain;charset=\"a\\\"b\""), "a\"b");
  EXPECT_EQ(content_type_charset("text/plain; x=1; charset=koi8-r; charset=utf-8"), "koi8-r");
}

TEST(BodyText, ReadsTheCharsetParameter) {
  // A thousand empty parameters stand before the charset, and the search must get past them all.
  const std::string many_parts = "text/plain" + std::string(1000, ';') + " charset=koi8-r";
  const std::string many_bare = "text/plain; a" + std::string(1000, ';') + "b; charset=\"x\"";
  // A nullopt is expected even where a charset is written if the type or subtype is empty, as in
  // "text/; charset=utf-8", or if the value holds a newline, DEL or a non-ASCII byte. Blanks and
  // tabs around the parts are accepted.
  struct Case {
    std::string content_type;
    // An empty string means that the parameter is there without a value, as in "charset="; nullopt
    // means that no charset could be read.
    std::optional<std::string> charset;
  } cases[] = {
      {"text/plain; charset=utf-8", "utf-8"},
      {"text/plain;charset=UTF-8", "UTF-8"},
      {"text/plain; CHARSET=latin1", "latin1"},
      {"Text/HTML; ChArSeT=Latin1", "Latin1"},
      {"  text/plain  ;   charset  =   koi8-r   ", "koi8-r"},
      {"text/plain;\tcharset=utf-8\t", "utf-8"},
      {"text/plain; charset=\"ISO-8859-1\"", "ISO-8859-1"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; charset=\"a\\\\\"", "a\\"},
      {"text/plain; charset=\"a;b\"; x=1", "a;b"},
      {"text/plain; charset=\" padded \"", " padded "},
      {"text/plain; charset=\"open", "open"},
      {"text/plain; charset=\"a\" junk; x=1", "a"},
      {"text/plain; charset=\"\"", ""},
      {"text/plain; charset=", ""},
      {"text/plain; charset= ; x=1", ""},
      {"text/plain; charset = a = b", "a = b"},
      {"text/plain; x=1; charset=koi8-r; charset=utf-8", "koi8-r"},
      {"text/plain; x=\"charset=no\"; charset=yes", "yes"},
      {"text/plain; foo; charset=utf-8", "utf-8"},
      {"text/plain; =x; charset=y", "y"},
      {"text/plain; xcharset=a; charset=b", "b"},
      {"text/plain; charsets=a", std::nullopt},
      {"text/plain;;; charset=utf-8;;", "utf-8"},
      {many_parts, "koi8-r"},
      {many_bare, "x"},
      {"text/plain", std::nullopt},
      {"text/plain;", std::nullopt},
      {"text/plain; foo", std::nullopt},
      {"text/plain; x=1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {";charset=utf-8", std::nullopt},
      {"charset=utf-8", std::nullopt},
      {"text/; charset=utf-8", std::nullopt},
      {"/plain; charset=utf-8", std::nullopt},
      {"text/plain; charset=utf-8\n", std::nullopt},
      {"text/plain; charset=utf-8\x7F", std::nullopt},
      {"text/plain; charset=caf\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_charset(c.content_type), c.charset) << c.content_type;
}

}  // namespace
}  // namespace orvane::net
