// libFuzzer target for the configuration readers and the in-place editor.
// First byte 0: the input as "ombrix-server.conf" for the document parser (an
// empty edit list must give back the very bytes; every line lies inside the
// text). 1: "<text>\0<key>\0<value>" for the editor (a plain key set to a
// non-empty value reads back as set). 2: the input for the older line reader.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fuzz_test_support.h"
#include "hosting/config_edit.h"
#include "hosting/server_config.h"

namespace {

using fuzz_scratch::check;

ConfigDocument g_doc;
ConfigDocument g_again;

void fuzz_document(const uint8_t* data, size_t size) {
  const std::string path = fuzz_scratch::path("doc/" SERVER_CONFIG_FILE_NAME);
  if (!fuzz_scratch::write(path, data, size)) return;
  char err[SERVER_CONFIG_ERROR_SIZE];
  if (config_doc_read(path.c_str(), &g_doc, err, sizeof err) != 0) {
    check(g_doc.text == nullptr);
    return;
  }
  check(g_doc.existed == 1 && g_doc.length == size && g_doc.line_count <= SERVER_CONFIG_MAX_LINES);
  for (uint32_t i = 0; i < g_doc.line_count; i++) {
    const ConfigLine& line = g_doc.lines[i];
    check((size_t)line.start + line.length <= size);
    if (line.is_setting)
      check(line.value_start >= line.start && line.value_start + line.value_length <= line.start + line.length);
  }
  ServerConfig config;
  HostingSettings settings;
  if (server_config_parse_doc(&g_doc, &config, &settings, err, sizeof err) == 0) {
    check(config.port != 0 && config.key_id != 0 && settings.config_version >= 1 &&
          settings.config_version <= SERVER_CONFIG_VERSION_MAX);
  }
  char* text = nullptr;
  size_t length = 0;
  check(config_doc_apply_edits(&g_doc, nullptr, 0, &text, &length, err, sizeof err) == 0);
  check(length == size && memcmp(text, data, size) == 0);
  free(text);
  config_doc_free(&g_doc);
}

bool plain_key(const char* key) {
  if (key[0] == '\0' || strlen(key) > SERVER_CONFIG_KEY_MAX) return false;
  for (const char* p = key; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || *p == '_')) return false;
  return true;
}

void fuzz_edit(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t a = input.find('\0');
  if (a == std::string::npos) return;
  const size_t b = input.find('\0', a + 1);
  if (b == std::string::npos) return;
  const std::string key = input.substr(a + 1, b - a - 1);
  const std::string value = input.substr(b + 1);
  if (value.find('\0') != std::string::npos) return;
  char err[SERVER_CONFIG_ERROR_SIZE];
  if (config_doc_from_text(&g_doc, "f", input.data(), a, err, sizeof err) != 0) return;
  const ConfigEdit edits[] = {{key.c_str(), value.c_str()}, {key.c_str(), nullptr}};
  for (const ConfigEdit& edit : edits) {
    char* text = nullptr;
    size_t length = 0;
    if (config_doc_apply_edits(&g_doc, &edit, 1, &text, &length, err, sizeof err) != 0) {
      check(text == nullptr);
      continue;
    }
    // An empty value before a trailing comment leaves the comment as the
    // value (the update's parse then refuses it), so only non-empty values
    // must read back.
    if (edit.value != nullptr && !value.empty() && plain_key(key.c_str()) && length <= SERVER_CONFIG_MAX_BYTES &&
        config_doc_from_text(&g_again, "f", text, length, err, sizeof err) == 0) {
      char got[SERVER_CONFIG_VALUE_MAX + 1];
      if (value.size() <= SERVER_CONFIG_VALUE_MAX && value.find('\r') == std::string::npos)
        check(config_doc_get(&g_again, key.c_str(), got, sizeof got) == 0 && value == got);
      config_doc_free(&g_again);
    }
    free(text);
  }
  config_doc_free(&g_doc);
}

void fuzz_line_reader(const uint8_t* data, size_t size) {
  const std::string path = fuzz_scratch::path("old/" SERVER_CONFIG_FILE_NAME);
  if (!fuzz_scratch::write(path, data, size)) return;
  ServerConfig config;
  server_config_defaults(&config);
  char err[SERVER_CONFIG_ERROR_SIZE];
  int existed = 0;
  if (server_config_load(&config, path.c_str(), &existed, err, sizeof err) == 0) check(existed == 1);
  check(config.bind_address[SERVER_CONFIG_BIND_MAX] == '\0' && config.storage_dir[SERVER_CONFIG_PATH_MAX] == '\0');
}

const fuzz_scratch::Case kCases[] = {fuzz_document, fuzz_edit, fuzz_line_reader};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_scratch::dispatch(kCases, data, size);
}
