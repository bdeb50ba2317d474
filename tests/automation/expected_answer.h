#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/result.h"

namespace ruzo::testing {

// A request's answer as a table row wants it: ok when `error` is empty,
// else a failure with exactly that text.
inline void expect_answer(const Result<std::string>& answer, const std::string& error) {
  if (error.empty()) {
    EXPECT_TRUE(answer.has_value()) << answer.error();
  } else if (answer.has_value()) {
    ADD_FAILURE() << "answered " << *answer;
  } else {
    EXPECT_EQ(answer.error(), error);
  }
}

}  // namespace ruzo::testing
