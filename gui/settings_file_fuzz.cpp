// Hostile bytes through the GUI settings-file reader and rewrite. The input is
// "key\nvalue\n" followed by the file's text. Properties: reads never overrun
// the buffer; a rewrite sets exactly what was asked, keeps every other
// non-empty line in order, writes no empty line, and is stable when repeated;
// the file functions agree with the text functions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_io.h"
#include "core/fuzz_test_support.h"
#include "gui/shell/settings_file.h"

namespace {

// The non-empty lines without their line ends, as the reader sees them.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

bool of_key(const std::string& line, const std::string& key) {
  return line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t key_end = input.find('\n');
  const size_t value_end = key_end == std::string::npos ? std::string::npos : input.find('\n', key_end + 1);
  const std::string key = input.substr(0, key_end);
  const std::string value =
      key_end == std::string::npos ? std::string() : input.substr(key_end + 1, value_end - (key_end + 1));
  const std::string text = value_end == std::string::npos ? std::string() : input.substr(value_end + 1);

  // Through a real file: every buffer size stays terminated inside the buffer.
  const std::string path = fuzz_scratch::path("settings.txt");
  fuzz_scratch::check(fuzz_scratch::write(path, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  for (size_t buffer_size : {size_t{1}, size_t{2}, size_t{16}, size_t{600}}) {
    std::vector<char> buffer(buffer_size, 'z');
    const int r = settings_file_get_at(path.c_str(), key.c_str(), buffer.data(), buffer.size());
    fuzz_scratch::check(std::memchr(buffer.data(), '\0', buffer.size()) != nullptr);
    fuzz_scratch::check(r == SETTINGS_FILE_OK || r == SETTINGS_FILE_NOT_FOUND || r == SETTINGS_FILE_BAD_ARGUMENT);
  }

  const bool valid = settings_key_valid(key.c_str()) && settings_value_valid(value.c_str()) &&
                     key.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
  if (!valid) {
    // A refused set leaves the file as it was.
    if (settings_file_set_at(path.c_str(), key.c_str(), value.c_str()) == SETTINGS_FILE_BAD_ARGUMENT) {
      std::string kept;
      fuzz_scratch::check(file_io_read_file(path.c_str(), &kept, text.size() + 1) == RESULT_SUCCESS && kept == text);
    }
    return 0;
  }

  const std::string next = settings_text_rewrite(text, key.c_str(), value.c_str());

  // Exactly the asked value, or no line of the key for an empty value.
  std::string now;
  const bool has = settings_text_find(next, key.c_str(), &now);
  fuzz_scratch::check(has == !value.empty());
  if (has) fuzz_scratch::check(now == value);

  // Every other line kept in order; no empty line; one line of the key at most.
  std::vector<std::string> before;
  for (const std::string& line : lines_of(text))
    if (!of_key(line, key)) before.push_back(line);
  std::vector<std::string> after;
  int key_lines = 0;
  for (const std::string& line : lines_of(next)) {
    if (of_key(line, key))
      key_lines++;
    else
      after.push_back(line);
  }
  fuzz_scratch::check(before == after);
  fuzz_scratch::check(key_lines == (value.empty() ? 0 : 1));
  fuzz_scratch::check(next.find("\n\n") == std::string::npos && (next.empty() || next[0] != '\n'));
  fuzz_scratch::check(settings_text_rewrite(next, key.c_str(), value.c_str()) == next);

  // The file functions write what the text functions compute.
  if (settings_file_set_at(path.c_str(), key.c_str(), value.c_str()) == SETTINGS_FILE_OK) {
    std::string written;
    fuzz_scratch::check(file_io_read_file(path.c_str(), &written, SETTINGS_FILE_MAX_BYTES * 2) == RESULT_SUCCESS);
    fuzz_scratch::check(written == next);
  }
  return 0;
}
