// Progress lines: a start and an end line, the quiet threshold, failures, nesting, and
// nothing formatted without a sink.
#include "util/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nimb {
namespace {

// Sends every log line to `lines` for as long as the object lives; the destructor installs an
// empty sink so later tests run without one.
struct Capture {
  std::vector<std::pair<LogLevel, std::string>> lines;
  Capture() {
    set_log_sink([this](LogLevel l, std::string s) { lines.emplace_back(l, std::move(s)); });
  }
  ~Capture() { set_log_sink({}); }
};

TEST(Progress, StartAndEndLines) {
  Capture cap;
  {
    Progress p("building the HNSW index of column 'v'", "1,000 documents", 1000);
    EXPECT_EQ(current_progress(), &p);
    {
      Progress inner("nested", "");
      EXPECT_EQ(current_progress(), &inner);
    }
    EXPECT_EQ(current_progress(), &p);
    // Advancing by 10 of 1000 writes no line here.
    p.advance(10);
  }
  EXPECT_EQ(current_progress(), nullptr);
  // Nesting yields four lines: the outer start, the inner start, the inner end, then the outer
  // end.
  ASSERT_EQ(cap.lines.size(), 4u);
  EXPECT_EQ(cap.lines[0], std::make_pair(LogLevel::kInfo, std::string("building the HNSW index of column 'v' (1,000 documents)")));
  EXPECT_EQ(cap.lines[1].second, "nested");
  EXPECT_EQ(cap.lines[2].second.rfind("nested done in ", 0), 0u);
  EXPECT_EQ(cap.lines[3].second.rfind("building the HNSW index of column 'v' done in ", 0), 0u);
}

TEST(Progress, QuietOperationsAndFailures) {
  Capture cap;
  { Progress quick("checkpoint", "5 documents", 0, std::chrono::milliseconds(60000)); }
  EXPECT_TRUE(cap.lines.empty());
  {
    Progress p("dropping column 'x'", "");
    p.failed();
  }
  // The start line, then a "failed after" line instead of "done in".
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[1].second.rfind("dropping column 'x' failed after ", 0), 0u);
}

TEST(Progress, WithoutASinkNothingIsWritten) {
  // An empty sink turns logging off.
  set_log_sink({});
  EXPECT_FALSE(logging_enabled());
  Progress p("anything", "");
  p.advance(5);
  EXPECT_EQ(with_commas(0), "0");
  EXPECT_EQ(with_commas(1234567), "1,234,567");
  EXPECT_EQ(with_commas(100), "100");
}

}  // namespace
}  // namespace nimb
