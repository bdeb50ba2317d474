// A page's request for a local file through the asset scheme (thumbnails of
// uploads): the run's key, the percent-encoded absolute path, the scope check
// over the canonical path, the confined read and the Range header applied to
// the file's bytes; and the page scheme's own path-to-asset mapping. A fixed
// tree is made once per process: a home with the program's folder (inside
// the program's scope patterns), a file outside it, links both ways, a FIFO.
//
// Input: line 1 the Range header (an empty line: none), line 2 the request
// path ("$KEY" stands for the run's key, "$ROOT" for the tree's folder), the
// rest is written as the contents of the file inside the scope.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/assets.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace ruzo;

// The scope the program gives its pages, over this tree's home.
const desktop::AssetScope& scope() {
  static const desktop::AssetScope made = [] {
    const fs::path home = fuzz::scratch_dir() / "home";
    const fs::path uploads = home / ".ruzo-vuzuz" / "uploads";
    fs::create_directories(uploads);
    fuzz::write_file(fuzz::scratch_dir() / "outside.png", "outside");
    ::mkfifo((uploads / "pipe.png").c_str(), 0600);
    fs::create_symlink(fuzz::scratch_dir() / "outside.png", uploads / "out-link.png");
    fs::create_symlink("a.png", uploads / "in-link.png");
    fs::create_directory_symlink(fuzz::scratch_dir(), uploads / "up");
    return desktop::AssetScope({"$HOME/.ruzo-vuzuz/**", "**/.ruzo-vuzuz/**"}, home);
  }();
  return made;
}

std::string substituted(std::string_view text, std::string_view name, const std::string& value) {
  std::string out(text);
  for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + value.size())) {
    out.replace(at, name.size(), value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const desktop::AssetScope& allowed = scope();
  auto [range_header, after_range] = fuzz::split_first_line(fuzz::as_text(data, size));
  auto [path_text, contents] = fuzz::split_first_line(after_range);
  fuzz::write_file(fuzz::scratch_dir() / "home" / ".ruzo-vuzuz" / "uploads" / "a.png", contents);

  // The page scheme's mapping of its own paths.
  const std::string key = desktop::asset_key(path_text);
  (void)desktop::mime_type_for(key);

  std::string path = substituted(path_text, "$KEY", desktop::local_file_key());
  path = substituted(path, "$ROOT", fuzz::scratch_dir().string());
  auto keyed = desktop::strip_local_file_key(path, desktop::local_file_key());
  if (!keyed) return 0;
  auto local = desktop::resolve_local_asset(*keyed, allowed);
  if (!local) return 0;
  auto bytes = desktop::read_local_file(local->path, 512 * 1024 * 1024);
  if (!bytes || range_header.empty()) return 0;
  if (auto range = desktop::parse_range(range_header, bytes->size()); range && range->satisfiable) {
    // The answer is bytes->substr(start, end - start + 1): it must lie inside.
    if (range->start > range->end || range->end >= bytes->size()) std::abort();
  }
  return 0;
}
