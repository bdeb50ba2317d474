// Images a page hands over for a chat message: pasted image data (strict
// base64 with a display name) and image files named by path. Line 1 of the
// input is the name (for a file, its name inside a scratch folder, "..",
// slashes and all), the rest the data: decoded as base64, and also written
// as the file's contents. Every copy the import makes is removed again.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "companion/image_uploads.h"
#include "core/text.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace ruzo;

const fs::path& sources() {
  static const fs::path dir = [] {
    const fs::path home = fuzz::scratch_dir() / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("ZOVA_AGENT_HOME");
    const fs::path made = fuzz::scratch_dir() / "sources" / "inner";
    fs::create_directories(made);
    return made;
  }();
  return dir;
}

void remove_copy(const Result<ImportedImage>& imported) {
  if (!imported) return;
  std::error_code ignored;
  fs::remove(fs::path(imported->path), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& folder = sources();
  auto [name, payload] = fuzz::split_first_line(fuzz::as_text(data, size));

  (void)companion::decode_base64_strict(payload);
  (void)base64_decode(payload);
  if (auto extension = companion::file_extension(name)) {
    (void)companion::is_image_extension(*extension);
  }
  remove_copy(companion::import_companion_image_data(name, payload));

  // A name holding NUL cannot be a file name; the import must refuse it all
  // the same, so it is tried with the name as given.
  const std::string source = (folder / std::string(name)).string();
  const bool plain_name = name.find('\0') == std::string_view::npos &&
                          name.find('/') == std::string_view::npos && !name.empty() &&
                          name != "." && name != "..";
  if (plain_name) fuzz::write_file(source, payload);
  remove_copy(companion::import_companion_image(source));
  if (plain_name) {
    std::error_code ignored;
    fs::remove(source, ignored);
  }
  return 0;
}
