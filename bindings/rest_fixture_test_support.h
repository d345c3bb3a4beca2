// Recorded replies of the core's REST interface, kept in
// bindings/testdata/rest_replies beside the tests.
#pragma once

#include <filesystem>
#include <string>

#include "testing/fs_test_support.h"

inline std::string rest_fixture(const char* name) {
  return test_read_file(
      (std::filesystem::path(OMBRIX_SOURCE_ROOT) / "bindings" / "testdata" / "rest_replies" / name).string());
}
