#include <gtest/gtest.h>
TEST(ReportParser, Placeholder) {}
