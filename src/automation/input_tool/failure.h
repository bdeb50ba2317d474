#pragma once

// Why a run of the input tool ended early, as every part of the tool
// reports it: the text goes to standard error and the run exits 1.

#include <string>

namespace ruzo::input_tool {

// A stop (signal, time limit), an unanswered ping and a receiver that is
// stopped leave the lent keycodes held on the record, for the waiter to
// give back (lent_keycodes.h); other failures give the map back once the
// clients have caught up.
enum class FailureKind { Refused, Stopped, Unanswered };

struct Failure {
  std::string text;
  FailureKind kind = FailureKind::Refused;
};

}  // namespace ruzo::input_tool
