// The embedded front end: every file of the built pages, Brotli-compressed, in one
// constant table keyed by path ("/index.html", "/assets/index-1a2b3c4d.js"). The build
// generates the table; the shell serves it on the app's own scheme.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::shell {

struct AssetEntry {
  std::string_view key;    // "/" and the file's path under the front end's root
  std::string_view value;  // the file's bytes as one complete Brotli stream
};

// Entries sorted by key (byte order), keys unique. Entries may share a value.
using AssetTable = std::span<const AssetEntry>;

// The table compiled into the program.
AssetTable embedded_asset_table();

// The decompressed bytes of the asset under exactly `key`; nothing when the key is absent
// or its value does not decompress.
std::optional<std::string> asset_get(AssetTable table, std::string_view key);

// Decompresses one complete Brotli stream; nothing when it is not one.
std::optional<std::string> brotli_decompress(std::string_view stream);

// The asset key of a request path: percent-decoded, "/" and "\" both separating folders,
// empty parts dropped, "." and ".." kept as they are. An empty path means "index.html".
std::string asset_key(std::string_view path);

// The response type of `content` requested as `path`: by the content's signature when it
// has one, else by the path's extension; ".svg" always by its extension.
std::string_view asset_mime_type(std::string_view path, std::string_view content);

struct Asset {
  std::string bytes;
  std::string mime_type;
};

// Serves a request path: the asset of its key, else of the key with ".html", else with
// "/index.html", else the index page. HTML is served as UTF-8 text (invalid sequences
// replaced). Fails with "asset not found: <path>" only when even the index page is
// missing.
std::expected<Asset, std::string> asset_lookup(AssetTable table, std::string_view path);

}  // namespace orvane::shell
