/*
 * Follows a request path to the bytes and media type served for it: the path is turned into a key,
 * the key is looked up in a table of Brotli-compressed values, and the value is decompressed. Most
 * tests use small tables built here, so the constants below are the expected bytes. A path that
 * finds nothing ends at the index page, and an error comes back when that page is missing as well.
 * The last test walks the table embedded by the build and checks its order, its values and the
 * links between pages and scripts.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::shell {
namespace {

// `size` goes in as the capacity of the buffer and comes back as the length of the stream. The
// final resize cuts off the unused NULs, which would otherwise follow the stream and count as
// trailing bytes, which brotli_decompress refuses.
std::string compress(std::string_view in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

const std::string kIndex = "<!DOCTYPE html>\n<html lang=\"en\"><body><div id=\"root\"></div></body></html>\n";
const std::string kCss = "body{margin:0}";
// The explicit length of 16 keeps the NUL bytes, since building from the bare literal would stop
// at the first one.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kWoff2 = "wOF2\0\1\0\0";
// Starts with a markup comment on purpose: the type must still come out as SVG, not as HTML.
const std::string kSvg = "<!-- logo -->\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
const std::string kDocsIndex = "<!doctype html><p>docs</p>";
const std::string kAbout = "<html>about</html>";

// A small table built like the generated one: sorted keys, Brotli values.
class AssetTableTest : public testing::Test {
 protected:
  // Keys are added in ascending byte order, the order the embedded table is checked for in the
  // last test. A new key has to go in at its sorted place.
  AssetTableTest() {
    add("/about.html", kAbout);
    add("/assets/app-Ab12.css", kCss);
    add("/assets/inter-latin-400-normal-1a2b3c4d.woff2", kWoff2);
    add("/assets/logo-Xy9.png", kPng);
    add("/broken.html", "", "not brotli at all");
    add("/docs/index.html", kDocsIndex);
    add("/index.html", kIndex);
    add("/logo.png", kPng);
    add("/vite.svg", kSvg);
    // Entries are made after both vectors are full, because a push_back can reallocate and move
    // the strings, and a view taken before that would dangle.
    for (size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], values_[i]});
  }

  // A non-empty `raw` is stored as it stands, which is how /broken.html gets a value that is not a
  // Brotli stream. Otherwise `content` is compressed.
  void add(std::string key, std::string_view content, std::string raw = {}) {
    keys_.push_back(std::move(key));
    values_.push_back(raw.empty() ? compress(content) : std::move(raw));
  }

  AssetTable table() const { return entries_; }

  std::vector<std::string> keys_, values_;
  std::vector<AssetEntry> entries_;
};

TEST(AssetKey, FormsKeysFromRequestPaths) {
  // Backslashes become slashes, repeated slashes collapse, a trailing one is dropped and a missing
  // leading one is added. Escapes are decoded, so %2F turns into a real slash, while a malformed
  // one such as %zz stays as text. The lone byte FF is not UTF-8 and becomes U+FFFD, the bytes EF
  // BF BD. Dot segments are left alone: "/a/./b/../c" is just a key to compare, not a path to
  // resolve.
  struct Case {
    std::string_view path, key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/assets/app.css/", "/assets/app.css"},
      {"/assets/app%2Dx.css", "/assets/app-x.css"},
      {"/assets\\app.css", "/assets/app.css"},
      {"\\assets\\app.css", "/assets/app.css"},
      {"//assets//app.css", "/assets/app.css"},
      {"/a/./b/../c", "/a/./b/../c"},
      {"/%zz/%4", "/%zz/%4"},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/bad%FF", "/bad\xEF\xBF\xBD"},
      {"/a%2Fb", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_key(c.path), c.key) << c.path;
}

TEST(AssetMimeType, GoesBySignatureThenExtension) {
  // An HTML signature beats the extension, ignoring case and leading whitespace, but the tag name
  // has to end: "<htmlx" falls through to the .js type. SVG goes the other way, as the .svg name
  // wins even over PNG bytes. With neither a signature nor a known extension, .bin gives
  // octet-stream, but a name without an extension gives text/html. The dot in "a.b/x" belongs to
  // the directory and so is no extension.
  struct Case {
    std::string_view path, content, type;
  } cases[] = {
      {"index.html", "<!DOCTYPE html>", "text/html"},
      {"x.js", "  \n<!doctype HTML>", "text/html"},
      {"x.js", "<htmlx", "text/javascript"},
      {"x.js", "<p>", "text/html"},
      {"x.css", "body{}", "text/css"},
      {"x.styl", "a", "text/css"},
      {"x.mjs", "export {}", "text/javascript"},
      {"x.json", "{}", "application/json"},
      {"x.jsonld", "{}", "application/ld+json"},
      {"x.csv", "a,b", "text/csv"},
      {"x.ico", "", "image/vnd.microsoft.icon"},
      {"x.mp4", "", "video/mp4"},
      {"x.rtf", "", "application/rtf"},
      {"x.txt", "hi", "text/plain"},
      {"x.bin", "", "application/octet-stream"},
      {"x.woff", "", "text/html"},
      {"assets/x", "", "text/html"},
      {"a.b/x", "", "text/html"},
      {"logo.png", kPng, "image/png"},
      {"photo.jpg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"f.woff2", kWoff2, "application/font-woff"},
      {"f.woff", "wOFF\0\1", "application/font-woff"},
      {"logo.svg", kSvg, "image/svg+xml"},
      {"logo.svg", kPng, "image/svg+xml"},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_mime_type(c.path, c.content), c.type) << c.path;
}

TEST_F(AssetTableTest, ServesTheIndexPageForTheRootAndAnyUnknownPath) {
  // A missing script also gets the page, as a success with type text/html. The case with a query
  // gives the index page whether the query is cut off or the whole text is an unknown key, so it
  // does not settle which of the two happens.
  for (std::string_view path : {"", "/", "/index.html", "/index.html?window=detect", "/assets/index-nope.js",
                                "/settings", "/../etc/passwd"}) {
    auto a = asset_lookup(table(), path);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->bytes, kIndex) << path;
    EXPECT_EQ(a->mime_type, "text/html") << path;
  }
}

TEST_F(AssetTableTest, FindsAssetsByTheirPathsAndFallbacks) {
  // "/about" finds "/about.html", and "/docs" finds "/docs/index.html". "/docs/" takes the same
  // way once its trailing slash is gone.
  struct Case {
    std::string_view path;
    const std::string& bytes;
    std::string_view type;
  } cases[] = {
      {"/assets/app-Ab12.css", kCss, "text/css"},
      {"/assets/app-Ab12.css/", kCss, "text/css"},
      {"/assets/app%2DAb12.css", kCss, "text/css"},
      {"/assets\\app-Ab12.css", kCss, "text/css"},
      {"/logo.png", kPng, "image/png"},
      {"/assets/logo-Xy9.png", kPng, "image/png"},
      {"/assets/inter-latin-400-normal-1a2b3c4d.woff2", kWoff2, "application/font-woff"},
      {"/vite.svg", kSvg, "image/svg+xml"},
      {"/about", kAbout, "text/html"},
      {"/docs", kDocsIndex, "text/html"},
      {"/docs/", kDocsIndex, "text/html"},
      {"/broken.html", kIndex, "text/html"},  // does not decompress: falls back
  };
  for (const Case& c : cases) {
    auto a = asset_lookup(table(), c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->bytes, c.bytes) << c.path;
    EXPECT_EQ(a->mime_type, c.type) << c.path;
  }
}

TEST_F(AssetTableTest, GetsExactKeysOnly) {
  // No normalising and no fallback happen here, unlike in asset_lookup. The misses cover a mere
  // prefix of a key, a key without its leading slash, a value that does not decompress, and
  // "/zzz", which sorts after the last key and so tests the end of the search.
  EXPECT_EQ(asset_get(table(), "/assets/app-Ab12.css"), kCss);
  EXPECT_EQ(asset_get(table(), "/assets/app-Ab12.cs"), std::nullopt);
  EXPECT_EQ(asset_get(table(), "assets/app-Ab12.css"), std::nullopt);
  EXPECT_EQ(asset_get(table(), "/broken.html"), std::nullopt);
  EXPECT_EQ(asset_get(table(), "/zzz"), std::nullopt);
}

TEST(AssetLookup, FailsOnlyWithoutAnIndexPage) {
  std::string css = compress(kCss);
  // With no index page in the table, a key that exists is still served. The error names the path
  // that was asked for, so the empty table reports "/" and not "/index.html".
  AssetEntry entries[] = {{"/app.css", css}};
  EXPECT_TRUE(asset_lookup(entries, "/app.css"));
  EXPECT_EQ(asset_lookup(entries, "/missing.js").error(), "asset not found: /missing.js");
  EXPECT_EQ(asset_lookup({}, "/").error(), "asset not found: /");
}

TEST(AssetLookup, ServesHtmlAsUtf8TextAndOtherAssetsByteForByte) {
  const std::string html = "<!DOCTYPE html><p>caf\xC3\xA9 \xFF\xFE</p>";
  const std::string raw = "caf\xC3\xA9 \xFF\xFE";
  std::string h = compress(html), r = compress(raw);
  AssetEntry entries[] = {{"/data.bin", r}, {"/index.html", h}};
  // In HTML the stray bytes FF and FE each become a three-byte U+FFFD, while the valid pair C3 A9
  // is kept. The same bytes under /data.bin come back unchanged.
  EXPECT_EQ(asset_lookup(entries, "/").value().bytes, "<!DOCTYPE html><p>caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD</p>");
  EXPECT_EQ(asset_lookup(entries, "/data.bin").value().bytes, raw);
}

TEST(BrotliDecompress, RefusesWhatIsNotOneCompleteStream) {
  // Such repetitive text packs into a tiny stream, so the output has to grow far beyond the size
  // of the input.
  const std::string text(20000, 'x');
  std::string packed = compress(text);
  EXPECT_EQ(brotli_decompress(packed), text);
  EXPECT_EQ(brotli_decompress(packed.substr(0, packed.size() - 1)), std::nullopt);
  EXPECT_EQ(brotli_decompress(packed + "junk"), std::nullopt);
  EXPECT_EQ(brotli_decompress(""), std::nullopt);
}

// The table the build generated from the real front end.
TEST(EmbeddedAssets, HoldTheBuiltFrontEnd) {
  AssetTable table = embedded_asset_table();
  ASSERT_FALSE(table.empty());
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }));
  // is_sorted accepts equal neighbours, so duplicates need their own check. Once the keys are
  // sorted, equal ones stand side by side.
  EXPECT_TRUE(std::adjacent_find(table.begin(), table.end(), [](const AssetEntry& a, const AssetEntry& b) {
                return a.key == b.key;
              }) == table.end());
  // Every page: the main one and the small windows' own.
  for (const char* key : {"/index.html", "/pill.html", "/detect.html"}) EXPECT_TRUE(asset_get(table, key)) << key;
  std::string page;
  std::vector<std::pair<std::string_view, std::string>> scripts;
  for (const AssetEntry& e : table) {
    EXPECT_TRUE(e.key.starts_with("/")) << e.key;
    // Fetching each entry by its own key shows both that the search finds it and that its value
    // decompresses.
    std::optional<std::string> bytes = asset_get(table, e.key);
    ASSERT_TRUE(bytes) << e.key;
    // Pages are joined into one text, so a single search tells whether one of them names a script.
    if (e.key.ends_with(".html") && !e.key.starts_with("/assets/")) page += *bytes;
    if (e.key.starts_with("/assets/") && e.key.ends_with(".js")) {
      EXPECT_EQ(asset_lookup(table, e.key)->mime_type, "text/javascript");
      scripts.emplace_back(e.key, *std::move(bytes));
    }
  }
  // Every script is loaded by this very name: a page names its entry script, which names
  // the chunks it imports, and so on.
  ASSERT_FALSE(scripts.empty());
  // Requires at least one script named by a page. Without it, scripts that name just each other
  // would pass although no page loads them.
  bool entry = false;
  for (const auto& [key, text] : scripts) {
    const std::string_view name = key.substr(key.rfind('/') + 1);
    bool named = page.find(key) != std::string::npos;
    entry = entry || named;
    // Pages are searched for the full key, other scripts for the bare file name, since a chunk may
    // be imported by a relative path. A script that names itself does not count.
    for (const auto& [other, other_text] : scripts) {
      if (other != key && other_text.find(name) != std::string::npos) named = true;
    }
    EXPECT_TRUE(named) << key;
  }
  EXPECT_TRUE(entry);
  auto index = asset_lookup(table, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_NE(index->bytes.find("<div id=\"root\"></div>"), std::string::npos);
}

}  // namespace
}  // namespace orvane::shell
