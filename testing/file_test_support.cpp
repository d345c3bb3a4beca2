/*
 * Read-only helpers for checking what a test left on disk, plus a line splitter. They keep no
 * state, and file-system errors come back as false, zero or an empty list, so a caller that must
 * tell an unreadable folder from an empty one has to check that itself.
 */
#include "testing/file_test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

bool test_exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> test_list_dir(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  // readdir promises no order; sorting lets a test compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

size_t test_count_files(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) n += e.is_regular_file(ec) ? 1 : 0;
  return n;
}

size_t test_count_files(const std::string& folder, const std::string& suffix) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    // The length test comes first because the subtraction below would wrap for a shorter name. For
    // "a.bin" and ".bin" the comparison starts at 5 - 4 = 1.
    if (e.is_regular_file(ec) && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++n;
  }
  return n;
}

bool test_gunzip(const std::string& path, std::string* out) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return false;
  out->clear();
  char buf[8192];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  int err = 0;
  gzerror(gz, &err);
  // A read count of 0 can also come from a stream cut short, so zlib's error state has to agree.
  bool ok = n == 0 && err == Z_OK;
  return gzclose(gz) == Z_OK && ok;
}

std::vector<std::string> test_split_lines(const std::string& text) {
  std::vector<std::string> lines;
  // A final newline adds no empty last line: "a\nb\n" gives two lines.
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}
