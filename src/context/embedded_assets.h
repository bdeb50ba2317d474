#pragma once

#include <span>

#include "desktop/assets.h"

namespace ruzo::context {

// The page build (ui/dist), brotli-compressed, and the default window icon
// (icons/32x32.png). Generated at build time; they lie in the program's
// read-only data.
std::span<const desktop::EmbeddedAsset> embedded_assets();
std::span<const unsigned char> embedded_default_icon();

}  // namespace ruzo::context
