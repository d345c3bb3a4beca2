// Test support of the theme tests: small PNG images, zip archives with
// chosen entry kinds, theme texts and the SHA-256 a catalogue names.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A grey PNG of the given size (8-bit, one channel), compressed with zlib.
std::vector<uint8_t> test_png(uint32_t width, uint32_t height);
// The same header with `raw` as its inflated image data, whatever its length.
std::vector<uint8_t> test_png_of_data(uint32_t width, uint32_t height, const std::vector<uint8_t>& raw);
inline std::string test_png_text(uint32_t width, uint32_t height) {
  std::vector<uint8_t> png = test_png(width, height);
  return std::string(png.begin(), png.end());
}

// One entry of a test archive.
struct TestZipEntry {
  TestZipEntry(std::string entry_name, std::string entry_bytes = "")
      : name(std::move(entry_name)), bytes(std::move(entry_bytes)) {}
  std::string name;   // a name ending in '/' is a folder entry
  std::string bytes;
  bool encrypted = false;
  bool symlink = false;        // Unix type bits of a symbolic link
  uint32_t attributes = 0;     // when not 0: the external attributes as they stand
  std::string stored_name;     // when set: the name written into the archive instead
                               // (same length; lets a test write a name twice)
};

// Writes the archive; false when libzip refuses it.
bool test_write_zip(const std::string& path, const std::vector<TestZipEntry>& entries);

// "schema=1", the id and a label, then `extra` lines.
std::string test_theme_txt(const std::string& id, const std::string& extra = "");

// The lower-case hex SHA-256 of `bytes`, as a catalogue entry names it.
std::string sha256_hex_of(const std::string& bytes);
