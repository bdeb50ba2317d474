/*
 * Serves the page build and local files to the web views. Embedded assets are looked up by a
 * normalized request key and brotli-decompressed on demand; content types come from the file
 * extension, and "Range" headers are reduced to one inclusive byte range. Local files go through a
 * chain: the request must start with this run's random key, then the path is resolved with
 * realpath and checked against the scope's glob patterns before it is read with a size cap. The
 * one piece of shared state is the key, made once per process.
 */
#include "desktop/assets.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <brotli/decode.h>

namespace ruzo::desktop {
namespace {

// Returns -1 for any non-hex character, which percent_decode takes as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Decodes an escape only when both following characters are hex digits, so "%zz" or a lone "%" is
// copied through unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Worked cases: "" and "/?x=1" both become "/" and then "/index.html"; "a%20b.css" becomes "/a
// b.css".
std::string asset_key(std::string_view url_path) {
  url_path = url_path.substr(0, url_path.find_first_of("?#"));
  std::string key = percent_decode(url_path);
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  if (key == "/") key = "/index.html";
  return key;
}

// Linear scan comparing exact keys, so lookups are case-sensitive and only find paths spelled as
// the table stores them.
const EmbeddedAsset* AssetTable::find(std::string_view url_path) const {
  std::string key = asset_key(url_path);
  for (const auto& asset : m_assets) {
    if (asset.path == key) return &asset;
  }
  return nullptr;
}

// Decompresses into a buffer sized from the recorded length; anything other than success with
// exactly that many bytes counts as corruption.
Result<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = asset.size;
  // An empty asset is answered directly, without calling the decoder.
  if (asset.size == 0 && asset.compressed_size == 0) return out;
  auto status = BrotliDecoderDecompress(asset.compressed_size, asset.data, &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return fail("corrupt embedded asset " + std::string(asset.path));
  }
  return out;
}

// Only the last path segment is searched for a dot, so "/a.d/readme" has no extension and gets the
// fallback type.
std::string_view mime_type_for(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = lower(name.substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTypes{{
      {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"}, {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"bmp", "image/bmp"},        {"ico", "image/x-icon"},      {"svg", "image/svg+xml"},
      {"heic", "image/heic"},      {"heif", "image/heif"},       {"webm", "video/webm"},
      {"mp4", "video/mp4"},        {"mov", "video/quicktime"},   {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},        {"woff2", "font/woff2"},      {"woff", "font/woff"},
      {"txt", "text/plain"},       {"wasm", "application/wasm"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

// Worked cases with total 1000: "bytes=-500" gives 500..999, "bytes=100-1999" gives 100..999,
// "bytes=1000-" gives start 1000 marked unsatisfiable, and "bytes=200-100" gives nullopt.
std::optional<ByteRange> parse_range(std::string_view header, std::size_t total) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  header = trim(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Reading at most 18 digits keeps the value below 10^18, so the accumulation cannot overflow
  // std::size_t.
  auto number = [](std::string_view v, std::size_t& out) {
    v = v.substr(0, v.find_first_not_of("0123456789"));
    if (v.empty() || v.size() > 18) return false;
    out = 0;
    for (char c : v) out = out * 10 + static_cast<std::size_t>(c - '0');
    return true;
  };
  std::string_view first = trim(spec.substr(0, dash)), last = trim(spec.substr(dash + 1));
  if (first.find_first_not_of("0123456789") != std::string_view::npos ||
      last.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  ByteRange r;
  if (first.empty()) {
    std::size_t suffix = 0;
    if (!number(last, suffix)) return std::nullopt;
    // A zero-length suffix or an empty body cannot be served, so both are reported as
    // unsatisfiable.
    if (suffix == 0 || total == 0) return ByteRange{0, 0, false};
    r.start = suffix >= total ? 0 : total - suffix;
    r.end = total - 1;
    return r;
  }
  if (!number(first, r.start)) return std::nullopt;
  if (r.start >= total) return ByteRange{r.start, 0, false};
  r.end = total - 1;
  if (!last.empty()) {
    std::size_t end = 0;
    if (!number(last, end)) return std::nullopt;
    if (end < r.start) return std::nullopt;
    r.end = std::min(end, total - 1);
  }
  return r;
}

bool path_glob_match(std::string_view pattern, std::string_view path) {
  // Backtracking over at most two kinds of star; patterns are our own
  // constants, paths are bounded by PATH_MAX.
  if (pattern.empty()) return path.empty();
  if (pattern.starts_with("**")) {
    std::string_view rest = pattern.substr(2);
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (path_glob_match(rest, path.substr(i))) return true;
    }
    return false;
  }
  if (pattern.front() == '*') {
    std::string_view rest = pattern.substr(1);
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (path_glob_match(rest, path.substr(i))) return true;
      // Stops once the star would have to swallow a slash.
      if (i < path.size() && path[i] == '/') break;
    }
    return false;
  }
  if (path.empty() || pattern.front() != path.front()) return false;
  return path_glob_match(pattern.substr(1), path.substr(1));
}

AssetScope::AssetScope(std::vector<std::string> patterns, const std::filesystem::path& home) {
  std::string home_text = home.string();
  while (home_text.size() > 1 && home_text.back() == '/') home_text.pop_back();
  for (auto& p : patterns) {
    if (p.starts_with("$HOME")) {
      // Without a home folder the pattern could match from the root.
      if (home_text.empty()) continue;
      p = home_text + p.substr(5);
    }
    m_patterns.push_back(std::move(p));
  }
}

// Refuses anything that is not an absolute path before any pattern is tried.
bool AssetScope::allows(const std::filesystem::path& canonical) const {
  std::string text = canonical.string();
  if (text.empty() || text.front() != '/') return false;
  for (const auto& p : m_patterns) {
    if (path_glob_match(p, text)) return true;
  }
  return false;
}

// The error order matters: a path that does not resolve is "not found", one outside the scope is
// "forbidden" even when it exists, and only a path in scope is checked for being a regular file.
Result<LocalAsset> resolve_local_asset(std::string_view url_path, const AssetScope& scope) {
  url_path = url_path.substr(0, url_path.find_first_of("?#"));
  std::string decoded = percent_decode(url_path);
  while (decoded.starts_with("//")) decoded.erase(0, 1);
  // A decoded NUL byte would cut the C string passed to realpath, so such a path is refused.
  if (decoded.empty() || decoded.front() != '/' || decoded.find('\0') != std::string::npos) {
    return fail(kAssetNotFound);
  }
  char buffer[PATH_MAX];
  if (::realpath(decoded.c_str(), buffer) == nullptr) return fail(kAssetNotFound);
  std::filesystem::path canonical(buffer);
  if (!scope.allows(canonical)) return fail(kAssetForbidden);
  struct stat st {};
  if (::stat(buffer, &st) != 0 || !S_ISREG(st.st_mode)) return fail(kAssetNotFound);
  // The content type is taken from the resolved path, not from the request.
  return LocalAsset{canonical, std::string(mime_type_for(canonical.string()))};
}

// The static initializer runs once per process, even when several threads call this first at the
// same time.
const std::string& local_file_key() {
  static const std::string key = [] {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    // Loops until all 16 bytes are filled: a short read or a call interrupted by a signal just
    // tries again.
    while (got < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        // Without a random source no key can be trusted: end here rather
        // than serve local files behind a guessable one.
        std::abort();
      }
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
      text += HEX[b >> 4];
      text += HEX[b & 0x0F];
    }
    return text;
  }();
  return key;
}

// With a key "K", "/K/home/a.png" yields "/home/a.png"; the slash after the key is kept as the
// start of the absolute path.
std::optional<std::string_view> strip_local_file_key(std::string_view url_path,
                                                     std::string_view key) {
  if (key.empty() || url_path.size() < key.size() + 2 || url_path.front() != '/' ||
      url_path.substr(1, key.size()) != key || url_path[key.size() + 1] != '/') {
    return std::nullopt;
  }
  return url_path.substr(key.size() + 1);
}

Result<std::string> read_local_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NOFOLLOW refuses a final symbolic link, and O_NONBLOCK keeps the open from blocking on a
  // FIFO whose writer never comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(kAssetNotFound);
  // Closes the descriptor on every return path below.
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  // The type and size are taken from the open descriptor, so they describe the file that will
  // actually be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(kAssetNotFound);
  if (static_cast<std::size_t>(st.st_size) > limit) return fail("asset too large");
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // Reads at most the size seen by fstat and retries reads interrupted by a signal; end of file or
  // an error ends the loop early, and the buffer is cut to what was read.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace ruzo::desktop
