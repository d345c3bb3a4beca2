// libFuzzer target: the readers of the content server's own small files as a
// damaged or hostile storage folder could hold them. The input, written as
// the status file, is read back key by key with small and large buffers;
// written as the control token (owner-only), it is loaded, and a token is
// accepted exactly when its first line is 64 characters without its line
// end. A formatted snapshot whose last error comes from the input stays 14
// lines. Nothing may crash.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/fuzz_test_support.h"
#include "server/server_status.h"

using fuzz_scratch::check;

namespace {

void read_status(const uint8_t* data, size_t size) {
  const std::string path = fuzz_scratch::path(SERVER_STATUS_FILE_NAME);
  if (!fuzz_scratch::write(path, data, size)) return;
  const char* keys[] = {"status_version", "state", "pid", "last_error", "port", "x"};
  for (const char* key : keys) {
    char small[8];
    char large[STATUS_FILE_LINE_MAX + 1];
    if (status_file_read_value(path.c_str(), key, small, sizeof small) == 0) check(strlen(small) < sizeof small);
    if (status_file_read_value(path.c_str(), key, large, sizeof large) == 0) check(strlen(large) < sizeof large);
  }
}

void load_token(const uint8_t* data, size_t size) {
  const std::string path = fuzz_scratch::path(SERVER_TOKEN_FILE_NAME);
  if (!fuzz_scratch::write(path, data, size) || chmod(path.c_str(), 0600) != 0) return;
  std::string first(reinterpret_cast<const char*>(data), size);
  first = first.substr(0, CONTROL_TOKEN_LINE_MAX);
  // The reader sees a C string: it ends at the first NUL, then at the first LF.
  for (char stop : {'\0', '\n'}) {
    size_t end = first.find(stop);
    if (end != std::string::npos) first.resize(end);
  }
  while (!first.empty() && first.back() == '\r') first.pop_back();
  char token[CONTROL_TOKEN_HEX + 1];
  char error[320];
  int result = control_token_load_or_create(path.c_str(), token, error, sizeof error);
  bool expected = first.size() == CONTROL_TOKEN_HEX;
  check((result == 0) == expected);
  if (result == 0) check(memcmp(token, first.data(), CONTROL_TOKEN_HEX) == 0 && token[CONTROL_TOKEN_HEX] == '\0');
}

void format_status(const uint8_t* data, size_t size) {
  StatusSnapshot s;
  s.state = size > 0 ? (int8_t)data[0] : 0;
  std::string error(reinterpret_cast<const char*>(data), size);
  server_status_set_error(&s, error.c_str());
  char text[SERVER_STATUS_MAX_BYTES];
  int n = server_status_format(&s, text, sizeof text);
  check(n > 0);
  int lines = 0;
  for (int i = 0; i < n; i++) lines += text[i] == '\n';
  check(lines == 14);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read_status(data, size);
  load_token(data, size);
  format_status(data, size);
  return 0;
}
