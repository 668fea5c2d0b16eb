// LikePattern: a compiled `like` pattern. `%` and `*` match any run of characters, `_`
// exactly one; characters are Unicode scalar values and compare case-sensitively.
#pragma once

#include <string_view>
#include <vector>

namespace nimb {

class LikePattern {
 public:
  LikePattern() = default;
  explicit LikePattern(std::string_view pattern);

  // Whether the whole of text matches. Greedy scan that, on a mismatch, lets the most
  // recent star absorb one more character; linear space, no allocation.
  bool matches(std::string_view text) const;

 private:
  std::vector<char32_t> units_;  // scalar values, or the kAnyRun / kAnyOne markers
};

}  // namespace nimb
