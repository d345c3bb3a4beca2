// The document store: styled message documents the user keeps (unsent
// messages, sent documents, documents opened for editing), one file per
// document in "Ombrix_Documents" of the data folder, named by a 16-byte
// document id. Saves replace a document atomically. Loading a stored document
// back into the compose editor writes its embedded font and images out as
// files beside it, so that the editor can embed them again.
//
// Any thread may call; two saves of one id race only as "last save wins".
#pragma once

#include <cstddef>
#include <cstdint>

#include "kwix/kwix_compose.h"

// On-disk names inside the data folder (changing them loses every user's documents).
#define KWIX_STORE_DIR_NAME "Ombrix_Documents"
#define KWIX_STORE_EXTENSION ".kwix"
#define KWIX_STORE_FONT_SUFFIX ".font-94.ttf"     // same name for TrueType and OpenType
#define KWIX_STORE_IMAGE_FORMAT "%s.image-%u.%s"  // document path, resource id, "png" or "jpg"

// Shown when a stored document cannot be loaded for editing.
extern const char* const KWIX_MSG_NOT_EDITABLE;

// Paths
// "<data folder>/Ombrix_Documents/<32 lowercase hex digits>.kwix"; 1 when it
// fits `size` with a byte to spare, else 0 (and an empty buffer).
int kwix_document_path_format(const uint8_t id[16], char* out, size_t size);
// 0 for a missing argument or a size of 0, else as kwix_document_path_format.
int kwix_document_path(const uint8_t* id, char* out, size_t size);

// Saving
// Stores 1 .. 524,288 bytes under the id, replacing an earlier document only
// once the new one is complete on disk. 1 stored, 0 not stored (the earlier
// document, if any, is unchanged and no temporary file stays behind).
int kwix_document_save(const uint8_t* id, const uint8_t* bytes, size_t length);
// The same for writers that save many documents at a time (the receive
// workers): the folder sync is shared with the saves running meanwhile. 1
// stored and on disk; 0 not stored (as above); -1 stored, but the folder sync
// failed, so the new document may not survive a power loss.
int kwix_document_save_shared_sync(const uint8_t* id, const uint8_t* bytes, size_t length);

// Loading for editing
// Reads the stored document at `document_path` into `out_text` (capacity
// bytes, NUL-terminated) and `out_styles`, exporting its font and images
// beside it. 1 loaded; 0 with KWIX_MSG_NOT_EDITABLE in `message` and an empty
// text (files already exported stay; the record may be partly filled).
int kwix_font_export(const char* document_path, char* out_text, size_t capacity, ComposeStyles* out_styles,
                     char* message, size_t message_size);
