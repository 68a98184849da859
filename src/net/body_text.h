// The text of an answer's body, decoded by the character set the answer declares: the
// decode of the WHATWG Encoding Standard. A byte-order mark (UTF-8, UTF-16LE, UTF-16BE)
// wins and is removed; otherwise the charset parameter of Content-Type names the
// encoding by one of the standard's labels ("latin1" and "iso-8859-1" are windows-1252);
// a missing, unreadable or unknown charset gives UTF-8. Malformed input becomes U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::net {

// The encoding's name for a label (any case, surrounding ASCII white space ignored), or
// none when the standard does not know the label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value; none when the value is not plain
// visible ASCII, cannot be parsed or has no charset.
std::optional<std::string> content_type_charset(std::string_view content_type);

// The media type of a Content-Type value ("text/html" of "Text/HTML; charset=utf-8"),
// lower case, without parameters and surrounding white space.
std::string content_type_essence(std::string_view content_type);

// The body as UTF-8 text.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace orvane::net
