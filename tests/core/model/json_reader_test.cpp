// Parser ownership: a large text gets a parser of its own, so its DOM outlives later parses on
// the same thread and the thread's parser never grows to its size.
#include "model/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace nimb {
namespace {

std::string array_of_size_at_least(size_t bytes) {
  std::string text = "[0";
  while (text.size() < bytes) text += ",12345678";
  return text + "]";
}

TEST(ParserOwnership, LargeTextKeepsItsDomAcrossLaterParses) {
  for (size_t size : {size_t{100}, kThreadParserMaxBytes + 1, 3 * kThreadParserMaxBytes}) {
    SCOPED_TRACE(size);
    std::string text = array_of_size_at_least(size);
    auto big = parse_json_text(text);
    ASSERT_TRUE(big.ok()) << big.error().message;
    size_t elements = big->root().get_array().size();
    if (size <= kThreadParserMaxBytes) continue;  // borrows the thread's parser by contract
    auto small = parse_json_text(std::string_view(R"({"a": [1, 2]})"));
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(big->root().get_array().size(), elements);
    EXPECT_EQ(int64_t(big->root().at(elements - 1)), 12345678);
  }
}

TEST(ParserOwnership, ParseErrorsCarrySimdjsonsMessage) {
  const std::string large = array_of_size_at_least(kThreadParserMaxBytes);
  for (std::string text : {std::string("[1,"), large.substr(0, large.size() - 1)}) {
    auto dom = parse_json_text(text);
    ASSERT_FALSE(dom.ok());
    EXPECT_EQ(dom.error().kind, ErrorKind::kInternal);
    EXPECT_FALSE(dom.error().message.empty());
  }
}

}  // namespace
}  // namespace nimb
