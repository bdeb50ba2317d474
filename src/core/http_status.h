#pragma once

namespace ruzo {

// The one table of HTTP reason phrases, for every answer we write and every
// status we describe: the standard phrase, or nullptr for a code without
// one. Any thread.
const char* http_reason_phrase(int status);

}  // namespace ruzo
