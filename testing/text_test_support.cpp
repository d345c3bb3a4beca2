/*
 * Builds a GoogleTest result from a substring search: the parts that fail the check are gathered
 * into one string, and an empty string means success.
 */
#include "testing/text_test_support.h"

namespace {

// Every part whose presence in `text` is not `wanted`, one a line.
std::string parts_not(const std::string& text, std::initializer_list<const char*> parts, bool wanted) {
  std::string wrong;
  for (const char* part : parts) {
    // Finding a part counts as wrong when `wanted` is false, and not finding it when true, so one
    // loop serves both checks.
    if ((text.find(part) != std::string::npos) != wanted) wrong += "\n  \"" + std::string(part) + "\"";
  }
  return wrong;
}

::testing::AssertionResult answer(const std::string& text, const std::string& wrong, const char* what) {
  if (wrong.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << wrong << "\nin the text:\n" << text;
}

}  // namespace

::testing::AssertionResult test_text_has(const std::string& text, std::initializer_list<const char*> parts) {
  return answer(text, parts_not(text, parts, true), "missing:");
}

::testing::AssertionResult test_text_lacks(const std::string& text, std::initializer_list<const char*> parts) {
  return answer(text, parts_not(text, parts, false), "present though it should not be:");
}
