// Tests of the blocked sorted id list against a plain sorted multiset, through enough
// inserts and removes to split and empty blocks.
#include "index/inverted/sorted_id_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace nimb {
namespace {

// prefix + the number, built by appending (GCC 12 misreads the operator+ form).
std::string name(const char* prefix, unsigned long n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

TEST(SortedIdList, MatchesASortedModelThroughSplitsAndRemovals) {
  const unsigned seed = 20261213;
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> model;
  SortedIdList list;
  auto id = [&] { return name("d", rng() % 3000); };
  for (int step = 0; step < 20000; ++step) {
    const std::string x = id();
    auto it = std::lower_bound(model.begin(), model.end(), x);
    const bool present = it != model.end() && *it == x;
    if (step < 12000 ? rng() % 4 != 0 : rng() % 4 == 0) {
      ASSERT_EQ(list.insert(x), !present) << x;
      if (!present) model.insert(it, x);
    } else {
      ASSERT_EQ(list.erase(x), present) << x;
      if (present) model.erase(it);
    }
    ASSERT_EQ(list.size(), model.size());
    ASSERT_EQ(list.contains(x), std::binary_search(model.begin(), model.end(), x));
    if (step % 997 == 0) {
      ASSERT_EQ(list.to_vector(), model);
    }
  }
  EXPECT_EQ(list.to_vector(), model);
  EXPECT_TRUE(std::equal(list.begin(), list.end(), model.begin(), model.end()));
}

TEST(SortedIdList, BuiltListsKeepRepeatsAndEraseOneAtATime) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1500; ++i) ids.push_back(i % 3 == 0 ? std::string("x") : name("y", i));
  SortedIdList list(ids);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(list.to_vector(), ids);
  EXPECT_FALSE(list.insert("x"));  // present already: inserts never repeat an id
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(list.erase("x")) << i;
  EXPECT_FALSE(list.erase("x"));
  EXPECT_FALSE(list.contains("x"));
  EXPECT_EQ(list.size(), 1000u);
  EXPECT_TRUE(SortedIdList().to_vector().empty());
  EXPECT_TRUE(SortedIdList() == SortedIdList(std::vector<std::string>{}));
}

}  // namespace
}  // namespace nimb
