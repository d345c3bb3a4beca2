#include "gui/shell/settings_file.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "core/atomic_file.h"
#include "core/file_io.h"
#include "core/paths.h"
#include "core/result.h"
#include "render/gui_thread.h"

namespace {

// The non-empty lines of the file's text, each without its line end.
std::vector<std::string_view> text_lines(const std::string& text) {
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool line_of_key(std::string_view line, std::string_view key) {
  return line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=';
}

// RESULT_SUCCESS with the text, RESULT_NOT_FOUND for no file, else a failure
// that must keep a rewrite from replacing a file it could not read.
CoreResult read_text(const char* path, std::string* text) {
  text->clear();
  return file_io_read_file(path, text, SETTINGS_FILE_MAX_BYTES);
}

}  // namespace

const char* settings_file_path() {
  static const std::string path = [] {
    char resolved[PATHS_MAX + 1];
    return std::string(paths_settings_file(resolved, sizeof resolved) == 0 ? resolved : SETTINGS_FILE_FALLBACK_NAME);
  }();
  return path.c_str();
}

bool settings_key_valid(const char* key) {
  return key && key[0] && std::strpbrk(key, "=\r\n") == nullptr;
}

bool settings_value_valid(const char* value) { return value && std::strpbrk(value, "\r\n") == nullptr; }

bool settings_text_find(const std::string& text, const char* key, std::string* value) {
  const std::string_view k(key);
  for (std::string_view line : text_lines(text)) {
    if (!line_of_key(line, k)) continue;
    value->assign(line.substr(k.size() + 1));
    return true;
  }
  return false;
}

std::string settings_text_rewrite(const std::string& text, const char* key, const char* value) {
  const std::string_view k(key);
  const bool keep = value[0] != '\0';
  bool placed = false;
  std::string out;
  out.reserve(text.size() + k.size() + std::strlen(value) + 2);
  auto put_key = [&] { out.append(k).append("=").append(value).append("\n"); };
  for (std::string_view line : text_lines(text)) {
    if (!line_of_key(line, k)) {
      out.append(line).append("\n");
    } else if (!placed) {
      placed = true;
      if (keep) put_key();
    }
  }
  if (!placed && keep) put_key();
  return out;
}

int settings_file_get_at(const char* path, const char* key, char* buffer, size_t size) {
  if (!buffer || size == 0) return SETTINGS_FILE_BAD_ARGUMENT;
  buffer[0] = '\0';
  if (!path || !settings_key_valid(key)) return SETTINGS_FILE_BAD_ARGUMENT;
  std::string text;
  if (read_text(path, &text) != RESULT_SUCCESS) return SETTINGS_FILE_NOT_FOUND;
  std::string value;
  if (!settings_text_find(text, key, &value)) return SETTINGS_FILE_NOT_FOUND;
  const size_t n = value.size() < size - 1 ? value.size() : size - 1;
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  return SETTINGS_FILE_OK;
}

int settings_file_set_at(const char* path, const char* key, const char* value) {
  gui_thread_check();
  if (!path || !settings_key_valid(key) || !settings_value_valid(value)) return SETTINGS_FILE_BAD_ARGUMENT;
  std::string text;
  const CoreResult read = read_text(path, &text);
  // A file that is there but cannot be read is left alone: rewriting it from
  // nothing would drop every other key.
  if (read != RESULT_SUCCESS && read != RESULT_NOT_FOUND) return SETTINGS_FILE_FAILED;
  const std::string next = settings_text_rewrite(text, key, value);
  // The same bytes again (each start saves the theme it has just loaded): a
  // rewrite would only wait on the disk.
  if (read == RESULT_SUCCESS && next == text) return SETTINGS_FILE_OK;
  const CoreResult written = atomic_file_write(path, next.data(), next.size(), 0600, nullptr, 0);
  // RESULT_DURABILITY_UNCERTAIN: the file was replaced; only the folder sync
  // is unconfirmed, so the setting counts as written.
  return written == RESULT_SUCCESS || written == RESULT_DURABILITY_UNCERTAIN ? SETTINGS_FILE_OK : SETTINGS_FILE_FAILED;
}

// Arguments are checked before the path is resolved: a refused call does not
// fix the path for the rest of the process.
int settings_file_get(const char* key, char* buffer, size_t size) {
  if (!buffer || size == 0) return SETTINGS_FILE_BAD_ARGUMENT;
  buffer[0] = '\0';
  if (!settings_key_valid(key)) return SETTINGS_FILE_BAD_ARGUMENT;
  return settings_file_get_at(settings_file_path(), key, buffer, size);
}

int settings_file_set(const char* key, const char* value) {
  if (!settings_key_valid(key) || !settings_value_valid(value)) return SETTINGS_FILE_BAD_ARGUMENT;
  return settings_file_set_at(settings_file_path(), key, value);
}

int platform_settings_get(void* /*user_data*/, const char* key, char* buffer, size_t size) {
  return settings_file_get(key, buffer, size);
}

int platform_settings_set(void* /*user_data*/, const char* key, const char* value) {
  return settings_file_set(key, value);
}
