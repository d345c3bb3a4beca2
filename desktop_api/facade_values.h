// Small value helpers the facade's request functions share: message ids as
// hexadecimal and printable text, bounded copies into caller buffers, the
// Default wallet's path, and the removal of files staged for a draft. Each
// returns without effect on missing arguments; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop_api/desktop_api_context.h"
#include "desktop_api/wallet_identity.h"

struct AttachmentRecord;

// Message ids
// 32 lower-case hexadecimal digits, high nibble first, and a NUL (33 bytes).
void guid_to_hex(const uint8_t guid[16], char out[33]);
// True when the text is exactly 32 hexadecimal digits (either case); on a
// wrong character the output may be partly written.
bool guid_from_hex(const char* text, uint8_t out[16]);
// Each byte from 32 to 126 as itself, every other as ".", and a NUL (17 bytes).
void guid_printable(const uint8_t guid[16], char out[17]);
// True when any byte is not zero.
bool guid_is_set(const uint8_t guid[16]);

// Bounded copies: at most size - 1 characters (bytes) and always a NUL; a
// missing or empty source gives an empty buffer.
void text_copy_bounded(char* out, size_t size, const char* text);
void bytes_copy_bounded(char* out, size_t size, const void* bytes, size_t length);

// "<Client_Data>/Wallets/Default" of the context.
void default_wallet_path(const DesktopApiContext* ctx, char* out, size_t size);
// Clears the destination, then copies the source when one is given.
void wallet_summary_copy(WalletBalance* out, const WalletBalance* source);
// For each row with a file path: removes the file, then its folder when that
// is left empty.
void staged_files_remove(const AttachmentRecord* rows, int count);
