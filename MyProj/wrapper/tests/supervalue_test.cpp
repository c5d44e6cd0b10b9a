#include "MyProj/wrapper/supervalue.h"
#include <gtest/gtest.h>
TEST(X, Y) {}
