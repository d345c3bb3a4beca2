// Test support: whether a text (a report, a receipt, a log) holds, or lacks,
// each of a set of parts. Used as EXPECT_TRUE(test_text_has(text, {...}));
// a failure names every part that is missing (or present) and shows the text.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

::testing::AssertionResult test_text_has(const std::string& text, std::initializer_list<const char*> parts);
::testing::AssertionResult test_text_lacks(const std::string& text, std::initializer_list<const char*> parts);
