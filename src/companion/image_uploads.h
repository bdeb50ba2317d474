#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "core/result.h"

namespace ruzo::companion {

// Copies of the images a chat message carries, in the uploads folder
// ".ruzo-vuzuz/uploads" of the workspace (else of HOME, else USERPROFILE),
// worked out anew for every import. Files are created exclusively and never
// replaced or removed. Every function: any thread except the GTK thread.

// The most base64 text a pasted image may be (about 11 MB of bytes).
inline constexpr size_t MAX_IMAGE_DATA_CHARS = 15'000'000;

// Command `import_companion_image`: copies an image file (png, jpg, jpeg,
// gif, bmp, webp, heic, heif) into the uploads folder as "{ms}.{ext}", the
// extension spelled as the source spells it; answers the copy's path and the
// source's file name.
Result<ImportedImage> import_companion_image(std::string_view source_path);

// Command `import_companion_image_data`: decodes strict standard base64 and
// stores it as "{ms}.{ext}" with the extension of `name` (lower-cased; png
// when it is not an image extension); answers the path and the display name.
Result<ImportedImage> import_companion_image_data(std::string_view name, std::string_view data);

// The uploads folder, created with every missing folder above it. Refused
// when its ".ruzo-vuzuz" or "uploads" folder is a link leading out of the
// workspace. Failures: "HOME not set", "路径超出工作区", the system's text.
Result<std::string> uploads_dir();

// Whether an extension names an image type (ASCII letters without regard to
// case; the empty extension never does).
bool is_image_extension(std::string_view extension);

// The extension of a path's final component: the part after its last "."
// when that dot is not the component's first character; none for no final
// component, no dot, a leading dot only, or an extension that is not UTF-8.
std::optional<std::string_view> file_extension(std::string_view path);

// Standard base64 decoded strictly: A-Z a-z 0-9 + /, "=" padding to a whole
// group of four, nothing else anywhere, unused low bits of the last
// character zero. nullopt on any violation.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace ruzo::companion
