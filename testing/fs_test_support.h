// Test support (linked by every module's test program, never by a program a
// user runs): temporary folders and small file helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The folder tests make their temporary folders in: $OMBRIX_TEST_TMP, or
// /tmp without it; made when missing.
std::string test_tmp_root();
// A fresh folder "<root>/<tag>_XXXXXX"; "" when it cannot be made.
std::string test_make_temp_dir(const char* tag);
// Removes the folder and everything in it; quiet when it is gone already.
void test_remove_tree(const std::string& path);
// The process's working folder; "" when it cannot be read. Child-process
// tests find their data root there.
std::string test_current_dir();

// A fresh temporary folder for one test, removed with everything in it at the
// end of its scope.
class TestDir {
 public:
  explicit TestDir(const char* tag = "test");
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  const std::string& path() const { return path_; }
  // "<folder>/<name>"
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for tests: false (or an empty result) on any failure.
// The readers read to the end, so /proc files and growing logs read whole.
bool test_write_file(const std::string& path, const std::string& bytes);
bool test_write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::string test_read_file(const std::string& path);

// The whole file as bytes; empty on any failure.
std::vector<uint8_t> test_read_bytes(const std::string& path);
