// Tests of the shared segmenter's dictionary swap: errors change neither the segmenter nor
// the recorded directory; a good dictionary replaces both.
#include "index/fulltext/shared_segmenter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace nimb {
namespace {

using testing::TempDir;

std::vector<std::string> cut(SharedSegmenter& s, std::string_view text) {
  std::vector<std::string_view> views;
  s.cut(text, &views);
  return std::vector<std::string>(views.begin(), views.end());
}

// Writes through a temporary stream, which is flushed and closed before the call returns.
void write_file(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

TEST(SharedSegmenter, FailedSwapsChangeNothingAndAGoodOneReplacesTheDictionary) {
  TempDir tmp;
  write_file(tmp.file("plain"), "");
  std::filesystem::create_directory(tmp.file("bad"));
  // The first line is valid and the second has a bad frequency, so this load must fail as a whole.
  write_file(tmp.file("bad") + "/dict.txt", "甲乙 1\n丙 x\n");
  std::filesystem::create_directory(tmp.file("good"));
  write_file(tmp.file("good") + "/dict.txt", "来到北 9\n");

  SharedSegmenter s;
  const std::vector<std::string> builtin_cut = {"我", "来到", "北京"};
  // A fresh segmenter cuts with the built-in dictionary and records no directory.
  EXPECT_EQ(cut(s, "我来到北京"), builtin_cut);
  EXPECT_EQ(s.dict_dir(), std::nullopt);

  const struct {
    std::string dir;
    std::string message;
  } failures[] = {
      {tmp.file("missing"), "cannot open jieba dict at " + tmp.file("missing") +
                                "/dict.txt: No such file or directory (os error 2)"},
      {tmp.file("plain"), "cannot open jieba dict at " + tmp.file("plain") +
                              "/dict.txt: Not a directory (os error 20)"},
      {tmp.file("bad") + "/",
       "failed to load jieba dict: line 2: frequency \"x\" of \"丙\" is "
       "not a non-negative integer"},
  };
  // After every failure the recorded directory stays empty and cutting still follows the built-in
  // dictionary.
  for (const auto& f : failures) {
    Status st = s.set_dict_dir(f.dir);
    ASSERT_FALSE(st.ok()) << f.dir;
    EXPECT_EQ(st.error().kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(st.error().message, f.message);
    EXPECT_EQ(s.dict_dir(), std::nullopt);
    EXPECT_EQ(cut(s, "我来到北京"), builtin_cut);
  }

  ASSERT_TRUE(s.set_dict_dir(tmp.file("good")).ok());
  EXPECT_EQ(s.dict_dir(), tmp.file("good"));
  // 来到北 is now one word and 北京 is no longer cut, so the loaded dictionary replaced the built-in
  // one rather than adding to it.
  EXPECT_EQ(cut(s, "我来到北京"), (std::vector<std::string>{"我", "来到北", "京"}));
}

TEST(SharedSegmenter, ProcessWideFunctionsReportErrors) {
  Status st = set_jieba_dict_dir("/nonexistent-nimb-dir");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "cannot open jieba dict at /nonexistent-nimb-dir/dict.txt: No such file or "
            "directory (os error 2)");
  // The failed process-wide set leaves no directory recorded.
  EXPECT_EQ(get_jieba_dict_dir(), std::nullopt);
}

}  // namespace
}  // namespace nimb
