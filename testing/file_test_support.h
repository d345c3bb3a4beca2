// Test support: looking at what a test left in a folder - entries, gzip
// archives, lines of text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Whether anything (a file, folder or link, followed or not) has this name.
bool test_exists(const std::string& path);
// The names in a folder, sorted, without "." and ".."; empty when unreadable.
std::vector<std::string> test_list_dir(const std::string& folder);
// How many regular files (links followed) a folder holds; 0 when unreadable.
size_t test_count_files(const std::string& folder);
// How many of them end with `suffix` (".bin": the coin files).
size_t test_count_files(const std::string& folder, const std::string& suffix);
// The whole content of a gzip file through zlib's own reader; false when it
// is not a valid gzip stream.
bool test_gunzip(const std::string& path, std::string* out);
// The lines of a text, without their line ends.
std::vector<std::string> test_split_lines(const std::string& text);
