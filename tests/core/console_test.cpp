#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/console.h"

namespace ruzo {
namespace {

// What two threads write line by line into one pipe at the same moment
// comes out as whole lines, each thread's in its own order: a line and its
// line feed leave in one write.
TEST(Console, LinesOfTwoThreadsStayWhole) {
  constexpr int LINES = 3000;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string received;
  std::thread reader([&] {
    char chunk[8192];
    ssize_t got;
    while ((got = ::read(ends[0], chunk, sizeof chunk)) > 0) {
      received.append(chunk, static_cast<size_t>(got));
    }
  });
  // Lines of many lengths, up to a few hundred bytes, as console lines are.
  const auto line = [](char tag, int index) {
    return std::string("[") + tag + "] " + std::string(1 + index % 300, tag);
  };
  std::vector<std::thread> writers;
  for (const char tag : {'a', 'b'}) {
    writers.emplace_back([&, tag] {
      for (int i = 0; i < LINES; ++i) write_line(ends[1], line(tag, i));
    });
  }
  for (auto& writer : writers) writer.join();
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);

  int next[2] = {0, 0};
  size_t start = 0;
  while (start < received.size()) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "an unfinished last line";
    const std::string got = received.substr(start, end - start);
    start = end + 1;
    ASSERT_GE(got.size(), 5u) << "a broken line: " << got;
    const char tag = got[1];
    ASSERT_TRUE(tag == 'a' || tag == 'b') << "a broken line: " << got.substr(0, 80);
    int& index = next[tag - 'a'];
    ASSERT_EQ(got, line(tag, index)) << "line " << index << " of writer " << tag;
    ++index;
  }
  EXPECT_EQ(next[0], LINES);
  EXPECT_EQ(next[1], LINES);
}

}  // namespace
}  // namespace ruzo
