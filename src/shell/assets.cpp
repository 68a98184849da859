/*
 * Answers a request path with a file from a table of brotli-compressed entries. The path is
 * normalised into a key, a few candidate keys are tried in order, and the first entry that is
 * found and decompresses is returned with a MIME type. That type comes from the leading bytes
 * where they are telling, otherwise from the extension of the requested path. Nothing is cached,
 * so each lookup decompresses again.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "util/percent.h"
#include "util/unicode.h"

namespace orvane::shell {
namespace {

constexpr std::string_view kIndexKey = "/index.html";

// "/" and the non-empty parts of `path`, "/" and "\" both separating them.
std::string key_of(std::string_view path) {
  std::string key;
  size_t start = 0;
  // Runs of separators leave no empty parts: "a//b\c" becomes "/a/b/c". Parts such as ".." are
  // kept as ordinary text. At the last part end equals the size, so start passes it and the loop
  // ends.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      key.push_back('/');
      key.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

// Steps a request path goes through before it becomes a key: one trailing "/" dropped,
// percent-decoded as UTF-8, empty meaning the index page, one leading "/" dropped.
std::string request_relative_path(std::string_view path) {
  // Dropped before decoding, so "/" becomes empty and means the index page, while "/docs/" gives
  // "docs". A separator that only appears through decoding, as in "a%2Fb", still splits the key
  // later in key_of.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = util::to_valid_utf8_per_subpart(util::percent_decode(path, false));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::optional<std::string_view> find_value(AssetTable table, std::string_view key) {
  // The binary search needs the table sorted by key in ascending byte order; in an unsorted table
  // existing keys could be missed.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == table.end() || it->key != key) return std::nullopt;
  return it->value;
}

// Only `s` is raised to upper case, and only its ASCII letters, so `prefix` must be given in upper
// case.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// An HTML opening after leading white space: one of the usual first tags followed by a
// space or ">", compared without regard to letter case.
bool looks_like_html(std::string_view s) {
  size_t i = s.find_first_not_of("\t\n\f\r ");
  if (i == std::string_view::npos) return false;
  s.remove_prefix(i);
  static constexpr std::array<std::string_view, 17> openings = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",   "<DIV",  "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",  "<P",    "<!--"};
  return std::any_of(openings.begin(), openings.end(), [&](std::string_view o) {
    // The byte after the tag must end it: "<body>" does not match "<B", because "o" follows, but
    // does match "<BODY". The size test keeps that index in range.
    return starts_with_ignoring_case(s, o) && s.size() > o.size() && (s[o.size()] == ' ' || s[o.size()] == '>');
  });
}

std::optional<std::string_view> type_by_signature(std::string_view c) {
  if (c.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (c.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (c.starts_with("GIF87a") || c.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 are skipped, as RIFF keeps a length there. The size test comes first because
  // substr(8, 4) throws on fewer than 8 bytes.
  if (c.size() >= 12 && c.starts_with("RIFF") && c.substr(8, 4) == "WEBP") return "image/webp";
  if (c.starts_with("wOFF") || c.starts_with("wOF2")) return "application/font-woff";
  if (looks_like_html(c)) return "text/html";
  return std::nullopt;
}

std::string_view type_by_extension(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // Searching the last part only means "v1.2/page" has no extension. The comparison below is
  // case-sensitive, so "A.CSS" ends as text/html, like every extension not listed.
  if (dot == std::string_view::npos) return "text/html";
  std::string_view ext = name.substr(dot + 1);
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr std::array<Type, 16> types = {{
      {"html", "text/html"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"csv", "text/csv"},
      {"ico", "image/vnd.microsoft.icon"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"bin", "application/octet-stream"},
  }};
  for (const Type& t : types) {
    if (t.ext == ext) return t.mime;
  }
  return "text/html";
}

}  // namespace

std::optional<std::string> brotli_decompress(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  // The decoder moves next_in and avail_in forward itself, so they live outside the loop, while
  // the output buffer starts afresh on every turn.
  auto next_in = reinterpret_cast<const uint8_t*>(stream.data());
  size_t avail_in = stream.size();
  std::array<uint8_t, 4096> buf;
  for (;;) {
    uint8_t* next_out = buf.data();
    size_t avail_out = buf.size();
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the result is examined, since a turn that ends the stream or asks for more
    // room has also produced bytes.
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // A stream cut short, a broken one, and bytes after its end all count as not one.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
  }
}

std::optional<std::string> asset_get(AssetTable table, std::string_view key) {
  std::optional<std::string_view> value = find_value(table, key);
  if (!value) return std::nullopt;
  // A missing key and a broken stream both give nothing, so asset_lookup moves on to its next
  // candidate in either case.
  return brotli_decompress(*value);
}

std::string asset_key(std::string_view path) {
  return key_of(request_relative_path(path));
}

std::string_view asset_mime_type(std::string_view path, std::string_view content) {
  // An SVG may open with a comment, and "<!-- " would pass for HTML in the signature check, so the
  // name decides here.
  if (!path.ends_with(".svg")) {
    if (std::optional<std::string_view> t = type_by_signature(content)) return *t;
  }
  return type_by_extension(path);
}

std::expected<Asset, std::string> asset_lookup(AssetTable table, std::string_view path) {
  std::string relative = request_relative_path(path);
  // For "/settings" the keys are "/settings", "/settings.html", "/settings/index.html" and finally
  // "/index.html", so an unknown path gets the index page.
  const std::string candidates[] = {key_of(relative), key_of(relative + ".html"),
                                    key_of(relative + "/index.html"), std::string(kIndexKey)};
  for (const std::string& key : candidates) {
    std::optional<std::string> bytes = asset_get(table, key);
    if (!bytes) continue;
    if (key.ends_with(".html")) *bytes = util::to_valid_utf8_per_subpart(*bytes);
    // Judged by the requested path, not the key that matched: "settings" served from
    // "/settings.html" has no extension and still ends as text/html.
    std::string mime(asset_mime_type(relative, *bytes));
    return Asset{std::move(*bytes), std::move(mime)};
  }
  // Reached only when the index page cannot be delivered either.
  return std::unexpected("asset not found: " + std::string(path));
}

}  // namespace orvane::shell
