#pragma once

#include <string>

#include <httplib.h>

namespace ruzo {

// A short English description of a failed HTTP exchange. Every client of
// ours words transport failures alike, so the UI shows one vocabulary.
// Any thread.
std::string describe_http_error(httplib::Error error);

}  // namespace ruzo
