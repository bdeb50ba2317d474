#pragma once

// Why a run of the input tool ended early, as every part of the tool
// reports it: the text goes to standard error and the run exits 1.

#include <string>

namespace ruzo::input_tool {

// A stop (signal, time limit) gives the map back at once; an unanswered
// ping leaves lent keycodes to the next run.
enum class FailureKind { Refused, Stopped, Unanswered };

struct Failure {
  std::string text;
  FailureKind kind = FailureKind::Refused;
};

}  // namespace ruzo::input_tool
