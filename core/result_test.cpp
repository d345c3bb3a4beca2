/*
 * Pins the texts and the fallback behaviour of both name tables. Expected codes and strings are
 * written out as literals, not taken from the enum or the table, so a renumbered code or an edited
 * text shows up as a failure.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A separate copy of the fallback, since the original is private to result.cpp.
const char* kFallbackSentence = "An unrecognized error occurred. The log file records the specific failure.";

TEST(ResultCodes, EveryListedCodeHasItsOwnNameAndSentence) {
  // Kept by hand: a new row in the table is not checked until its code is added here. 18 and 28
  // are left out because they give the fallback.
  const int listed[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  13, 14,
                        15, 16, 17, 19, 20, 21, 22, 23, 24, 25, 26, 27, 100, 101};
  for (int code : listed) {
    SCOPED_TRACE(code);
    EXPECT_STRNE(core_result_name(code), "Unknown error");
    EXPECT_STRNE(core_result_explain(code), kFallbackSentence);
    EXPECT_GT(std::strlen(core_result_explain(code)), 20u);
  }
}

TEST(ResultCodes, SelectedTextsMatch) {
  struct Row {
    int code;
    const char* name;
  } rows[] = {
      {0, "Success"},
      {1, "Error"},
      {15, "Helper coin rejected (status 34)"},
      {26, "Malformed KALDU response frame"},
      {101, "Exact amount unavailable; add auto_change=true"},
  };
  for (const Row& r : rows) EXPECT_STREQ(core_result_name(r.code), r.name) << r.code;
  // Code 1 is a plain "Error" by name, yet its sentence is about a node-majority rejection.
  EXPECT_NE(std::string(core_result_explain(1)).find("rejected them"), std::string::npos);
  EXPECT_STREQ(core_result_explain(0), "The operation completed successfully.");
}

TEST(ResultCodes, UnlistedCodesGiveTheFallback) {
  // 18 and 28 are defined codes without a row; 29, 99 and 102 lie just outside the ranges in use.
  for (int code : {18, 28, -1, 29, 99, 102, 255, 100000}) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(core_result_name(code), "Unknown error");
    EXPECT_STREQ(core_result_explain(code), kFallbackSentence);
  }
}

TEST(ResultCodes, PlatformNameTable) {
  struct Row {
    int code;
    const char* name;
  } rows[] = {{0, "Success"},
              {1, "Error"},
              {2, "Timeout"},
              {3, "Network Error"},
              {4, "Invalid Parameter"},
              {5, "Memory Error"},
              {6, "File Error"},
              {7, "Encryption Error"},
              {8, "CRC Error"},
              {9, "Cancelled"},
              {28, "Published; durability uncertain"},
              {10, "Unknown Error"},
              {18, "Unknown Error"},
              {-5, "Unknown Error"}};
  // The last three rows give the default; 10 and 18 are defined codes all the same.
  for (const Row& r : rows) EXPECT_STREQ(platform_result_name(r.code), r.name) << r.code;
}

}  // namespace
