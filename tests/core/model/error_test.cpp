// NimbError display texts: the kind's prefix followed by the message, nothing else.
#include "model/error.h"

#include <gtest/gtest.h>

namespace nimb {
namespace {

TEST(NimbErrorTest, DisplayIsPrefixPlusMessage) {
  const std::pair<ErrorKind, const char*> cases[] = {
      {ErrorKind::kNotFound, "not found: m"},
      {ErrorKind::kAlreadyExists, "already exists: m"},
      {ErrorKind::kInvalidArgument, "invalid argument: m"},
      {ErrorKind::kPermissionDenied, "permission denied: m"},
      {ErrorKind::kFailedPrecondition, "failed precondition: m"},
      {ErrorKind::kResourceExhausted, "resource exhausted: m"},
      {ErrorKind::kUnavailable, "unavailable: m"},
      {ErrorKind::kInternal, "internal error: m"},
      {ErrorKind::kNotSupported, "not supported: m"},
      {ErrorKind::kUnknown, "unknown: m"},
  };
  // display joins the kind's prefix, a colon and a space, and the message. The prefix for
  // kInternal is "internal error".
  for (const auto& [kind, text] : cases) EXPECT_EQ((NimbError{kind, "m"}.display()), text);
}

Result<int> half(int x) {
  if (x % 2) return NimbError::invalid_argument("odd");
  return x / 2;
}

Result<int> quarter(int x) {
  // If half fails, the macro returns its error from quarter at once; otherwise h holds the value.
  NIMB_ASSIGN_OR_RETURN(int h, half(x));
  return half(h);
}

TEST(NimbErrorTest, ResultPropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3 and halving 3 fails, so the error comes from the second call and is passed back
  // unchanged.
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), NimbError::invalid_argument("odd"));
}

}  // namespace
}  // namespace nimb
