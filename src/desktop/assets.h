#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ruzo::desktop {

// One file of the page build, compiled into the program brotli-compressed.
struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;  // decompressed
};

// The page build's files, served by exact path. Read-only; any thread.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const EmbeddedAsset> assets) : m_assets(assets) {}

  // `url_path` is the path of a request URL, query and fragment allowed
  // (they are not part of the key); "/" means "/index.html".
  const EmbeddedAsset* find(std::string_view url_path) const;
  std::span<const EmbeddedAsset> all() const { return m_assets; }

 private:
  std::span<const EmbeddedAsset> m_assets;
};

// The key an URL path maps to: query and fragment cut, percent-escapes
// decoded, a leading "/" ensured, "/" alone mapped to "/index.html".
std::string asset_key(std::string_view url_path);

Result<std::string> decompress(const EmbeddedAsset& asset);

// Content type by file extension (ASCII case-insensitive); module scripts
// need a JavaScript type and media must play, the rest falls back to
// "application/octet-stream".
std::string_view mime_type_for(std::string_view path);

// "%2F" -> "/"; malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

// The folders our pages may show local files from (thumbnails). Patterns
// are globs over an absolute path: "**" is any run of characters, "*" any
// run without "/", and "$HOME" at the start stands for `home`.
class AssetScope {
 public:
  AssetScope() = default;
  AssetScope(std::vector<std::string> patterns, const std::filesystem::path& home);

  // `canonical` must already be canonical (realpath), so links and ".."
  // cannot lead out of the scope.
  bool allows(const std::filesystem::path& canonical) const;
  const std::vector<std::string>& patterns() const { return m_patterns; }

 private:
  std::vector<std::string> m_patterns;  // $HOME substituted
};

bool path_glob_match(std::string_view pattern, std::string_view path);

// A byte range of a "Range" header ("bytes=0-", "bytes=100-199",
// "bytes=-500"), inclusive, clamped to the body. One range only; several
// ranges or other units are answered whole (std::nullopt). `satisfiable`
// is false for a start at or past the end (416).
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;  // inclusive
  bool satisfiable = true;
};
std::optional<ByteRange> parse_range(std::string_view header, std::size_t total);

// A local file for the asset scheme: the request path (a percent-encoded
// absolute path) resolved with realpath, inside the scope and a regular
// file. Errors: "asset not found" (404), "asset not allowed" (403).
struct LocalAsset {
  std::filesystem::path path;
  std::string mime;
};
inline constexpr const char* kAssetNotFound = "asset not found";
inline constexpr const char* kAssetForbidden = "asset not allowed";
Result<LocalAsset> resolve_local_asset(std::string_view url_path, const AssetScope& scope);

// The secret of this run that our pages' local-file addresses begin with
// ("/<key>/<percent-encoded path>"). Only the page script of our top frames
// knows it, so a frame of another origin inside one of our windows cannot
// even learn whether a file exists. 32 hex digits from the system's random
// source, made once per process. Any thread.
const std::string& local_file_key();

// The percent-encoded path of a local-file request, or nothing when the
// request does not carry this run's key.
std::optional<std::string_view> strip_local_file_key(std::string_view url_path,
                                                     std::string_view key);

// Reads a regular file without following a final link, without hanging on
// a FIFO, and refuses files over `limit` bytes.
Result<std::string> read_local_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace ruzo::desktop
