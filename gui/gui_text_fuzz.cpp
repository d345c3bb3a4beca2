// Hostile text through the GUI's readers of typed and received text: the
// mailbox address parser and the readable JSON rendering. Neither may read or
// write out of bounds, and the address parser must agree with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/json_text.h"
#include "gui/mailbox_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  uint32_t serial = 0;
  int32_t class_code = 0;
  char word[8];
  char error[160];
  const int32_t ok = mailbox_address_parse(text.c_str(), &serial, &class_code, word, sizeof word, error, sizeof error);
  if (ok) {
    if (serial == 0 || serial > MAILBOX_SERIAL_MAX || class_code < -1 || class_code >= MAILBOX_CLASS_COUNT) abort();
    if (std::strcmp(word, mailbox_class_word(class_code)) != 0) abort();
  } else if (error[0] == '\0') {
    abort();
  }

  // Several sizes: tiny ones take the copy path, others stop near the end.
  for (size_t out_size : {size_t{1}, size_t{9}, size_t{10}, size_t{64}, size_t{4096}}) {
    char* out = static_cast<char*>(std::malloc(out_size));
    json_readable_text(out, out_size, text.c_str());
    if (std::strlen(out) >= out_size) abort();
    std::free(out);
  }
  return 0;
}
