/*
 * Makes and removes temporary folders for tests and reads or writes whole files in them. A TestDir
 * gets its folder from test_make_temp_dir, under test_tmp_root, and hands it to test_remove_tree
 * when destroyed. Failures come back as empty strings or false rather than as exceptions from the
 * file system.
 */
#include "testing/fs_test_support.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/file_io.h"

std::string test_tmp_root() {
  const char* base = getenv("OMBRIX_TEST_TMP");
  // A variable that is set but empty counts as unset.
  std::string root = base && base[0] ? base : "/tmp";
  file_io_make_dir(root.c_str(), true);
  return root;
}

std::string test_make_temp_dir(const char* tag) {
  std::string templ = test_tmp_root() + "/" + (tag && tag[0] ? tag : "test") + "_XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return "";
  return std::string(buffer.data());
}

void test_remove_tree(const std::string& path) {
  // A TestDir whose folder could not be made has an empty path and ends here.
  if (path.empty()) return;
  std::error_code ec;
  // The error_code form does not throw on a file-system error, which matters because a destructor
  // calls this.
  std::filesystem::remove_all(path, ec);
}

std::string test_current_dir() {
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
}

TestDir::TestDir(const char* tag) : path_(test_make_temp_dir(tag)) {
  // The object still gets built, so a test has to look at path() before using the folder.
  if (path_.empty()) fprintf(stderr, "cannot make a temporary folder for %s\n", tag ? tag : "test");
}

TestDir::~TestDir() { test_remove_tree(path_); }

bool test_write_file(const std::string& path, const std::string& bytes) {
  return file_io_write_file(path.c_str(), bytes.data(), bytes.size()) == RESULT_SUCCESS;
}

bool test_write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  return file_io_write_file(path.c_str(), bytes.data(), bytes.size()) == RESULT_SUCCESS;
}

// Read to the end rather than to the size stat gives: /proc files, pipes and
// files another process still writes say nothing true of their size.
std::string test_read_file(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  // A read error drops the part already read, so a caller never takes it for the whole file.
  if (std::ferror(f)) out.clear();
  std::fclose(f);
  return out;
}

std::vector<uint8_t> test_read_bytes(const std::string& path) {
  const std::string text = test_read_file(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}
