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

// Everything written to the pipe's read end until the write end closes.
class PipeReader {
 public:
  PipeReader() {
    EXPECT_EQ(::pipe2(m_ends, O_CLOEXEC), 0);
    m_reader = std::thread([this] {
      char chunk[8192];
      ssize_t got;
      while ((got = ::read(m_ends[0], chunk, sizeof chunk)) > 0) {
        m_received.append(chunk, static_cast<size_t>(got));
      }
    });
  }
  ~PipeReader() {
    if (m_ends[1] >= 0) finish();
    ::close(m_ends[0]);
  }
  int fd() const { return m_ends[1]; }
  const std::string& finish() {
    ::close(m_ends[1]);
    m_ends[1] = -1;
    m_reader.join();
    return m_received;
  }

 private:
  int m_ends[2] = {-1, -1};
  std::thread m_reader;
  std::string m_received;
};

// A line too long for one whole write to a pipe is cut to fit, on a
// character boundary, and says how much was left out.
TEST(Console, LongLinesAreCutBelowTheAtomicSizeOfAPipe) {
  const std::string han = "\u4e2d";  // three bytes
  const struct {
    std::string line;
    bool cut;
    bool text = true;  // valid UTF-8
  } cases[] = {
      {std::string(100 * 1024, 'x'), true},
      {[&] {
         std::string text;
         while (text.size() < 100 * 1024) text += han;
         return text;
       }(),
       true},
      // A four-byte character across the place where the cut would fall.
      {std::string(4072, 'y') + "\xF0\x9F\x98\x80" + std::string(100, 'y'), true},
      // Runs of continuation bytes are no text: the cut stays near its place.
      {std::string(5000, '\x80'), true, false},
      {std::string(4000, 'w') + std::string(1000, '\xBF'), true, false},
      {std::string(4094, 'z'), false},  // with its line feed, 4095 bytes
      {std::string(4095, 'z'), true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.size());
    PipeReader pipe;
    write_line(pipe.fd(), c.line);
    const std::string& out = pipe.finish();
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    const std::string got = out.substr(0, out.size() - 1);
    EXPECT_EQ(got.find('\n'), std::string::npos) << "more than one line";
    EXPECT_LT(out.size(), 4096u);
    if (!c.cut) {
      EXPECT_EQ(got, c.line);
      continue;
    }
    const size_t marker = got.rfind("\u2026 [cut ");
    ASSERT_NE(marker, std::string::npos) << got.substr(got.size() - 40);
    const std::string kept = got.substr(0, marker);
    EXPECT_TRUE(c.line.starts_with(kept));
    EXPECT_EQ(got.substr(marker),
              "\u2026 [cut " + std::to_string(c.line.size() - kept.size()) + " bytes]");
    // The kept part of a text ends where a character ends.
    EXPECT_TRUE(!c.text || kept.size() == c.line.size() ||
                (static_cast<unsigned char>(c.line[kept.size()]) & 0xC0) != 0x80);
    EXPECT_GT(kept.size(), 4000u);
  }
}

// Long lines from several threads at once still come out whole, each
// thread's in its own order.
TEST(Console, LongLinesOfSeveralThreadsNeverInterleave) {
  constexpr int LINES = 40;
  PipeReader pipe;
  const auto line = [](char tag, int index) {
    return std::string("[") + tag + "] " + std::to_string(index) + " " +
           std::string(2000 + 3000 * (index % 40), tag);
  };
  std::vector<std::thread> writers;
  for (const char tag : {'a', 'b', 'c', 'd'}) {
    writers.emplace_back([&, tag] {
      for (int i = 0; i < LINES; ++i) write_line(pipe.fd(), line(tag, i));
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string& received = pipe.finish();

  int next[4] = {0, 0, 0, 0};
  size_t start = 0;
  while (start < received.size()) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "an unfinished last line";
    std::string got = received.substr(start, end - start);
    start = end + 1;
    ASSERT_GE(got.size(), 5u) << "a broken line: " << got;
    const char tag = got[1];
    ASSERT_TRUE(tag >= 'a' && tag <= 'd') << "a broken line: " << got.substr(0, 80);
    int& index = next[tag - 'a'];
    const std::string whole = line(tag, index);
    if (const size_t marker = got.rfind("\u2026 [cut "); marker != std::string::npos) {
      got.resize(marker);
    }
    ASSERT_TRUE(whole.starts_with(got)) << "line " << index << " of writer " << tag;
    ASSERT_EQ(got.find_first_not_of(tag, 4 + std::to_string(index).size() + 1), std::string::npos)
        << "line " << index << " of writer " << tag << " holds another's bytes";
    ++index;
  }
  for (const int count : next) EXPECT_EQ(count, LINES);
}

}  // namespace
}  // namespace ruzo
