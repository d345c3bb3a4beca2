/*
 * These helpers turn message ids into text and back, copy text and bytes into caller buffers, form
 * a wallet path and delete staged files. They check for null pointers before touching memory and
 * keep no state between calls. Hexadecimal parsing goes through the lenient id parser of the
 * in-process context, so this side sees only true or false.
 */
#include "desktop_api/facade_values.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/platform.h"
#include "core/wire_codec.h"
#include "desktop_api/inproc_context.h"
#include "mail/attachments.h"

void guid_to_hex(const uint8_t guid[16], char out[33]) {
  if (guid == nullptr || out == nullptr) return;
  hex_encode_lower(guid, 16, out);
}

bool guid_from_hex(const char* text, uint8_t out[16]) {
  if (text == nullptr || out == nullptr) return false;
  return guid_text_parse_lenient(text, out) == INPROC_OK;
}

void guid_printable(const uint8_t guid[16], char out[17]) {
  if (guid == nullptr || out == nullptr) return;
  for (int i = 0; i < 16; i++) out[i] = guid[i] >= 32 && guid[i] <= 126 ? char(guid[i]) : '.';
  out[16] = '\0';
}

bool guid_is_set(const uint8_t guid[16]) {
  if (guid == nullptr) return false;
  for (int i = 0; i < 16; i++) {
    if (guid[i] != 0) return true;
  }
  return false;
}

void text_copy_bounded(char* out, size_t size, const char* text) {
  if (out == nullptr || size == 0) return;
  // The buffer is already an empty string before the source is used.
  out[0] = '\0';
  str_copy_trunc(out, text, size);
}

void bytes_copy_bounded(char* out, size_t size, const void* bytes, size_t length) {
  if (out == nullptr || size == 0) return;
  // size is at least 1 here, so size - 1 cannot wrap. With size 4 and length 6, n is 3 and the NUL
  // goes to out[3].
  const size_t n = bytes == nullptr ? 0 : (length < size - 1 ? length : size - 1);
  if (n > 0) memcpy(out, bytes, n);
  out[n] = '\0';
}

void default_wallet_path(const DesktopApiContext* ctx, char* out, size_t size) {
  if (ctx == nullptr || out == nullptr || size == 0) return;
  snprintf(out, size, "%s%s%s%s%s", ctx->client_data_path, "/", INPROC_WALLETS_DIR, "/", INPROC_DEFAULT_WALLET);
}

void wallet_summary_copy(WalletBalance* out, const WalletBalance* source) {
  if (out == nullptr) return;
  memset(out, 0, sizeof *out);
  if (source != nullptr) *out = *source;
}

void staged_files_remove(const AttachmentRecord* rows, int count) {
  if (rows == nullptr) return;
  for (int i = 0; i < count; i++) {
    const char* path = rows[i].file_path;
    if (path[0] == '\0') continue;
    unlink(path);
    const std::string p(path);
    const size_t slash = p.rfind('/');
    // A bare name has no slash and a file directly under the root has it at 0, so neither reaches
    // rmdir. "/a/b.txt" gives "/a".
    if (slash != std::string::npos && slash > 0) rmdir(p.substr(0, slash).c_str());  // only when empty
  }
}
