#include <gtest/gtest.h>
#include "model/json.h"
TEST(Json, Placeholder) { EXPECT_TRUE(nimb::Json().is_null()); }
