// Message bodies in every format a document may name with its BodyFormat
// pair: native styled text, plain text, Markdown and HTML. Reads a
// document's body format, gives the plain text of any document (list
// previews, search, the text older clients see) and rewrites a plain,
// Markdown or HTML body as a native styled document (Markdown through md4c,
// HTML through a small tag scanner of its own).
//
// Buffers handed out are malloc'd and owned by the caller (free()). No state;
// any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

// The body_format value for a document whose format cannot be read.
enum : int { KWIX_BODY_FORMAT_UNREADABLE = 255 };

// Results of kwix_document_body_text.
enum : int { KWIX_BODY_TEXT_FAILED = 0, KWIX_BODY_TEXT_READABLE = 1, KWIX_BODY_TEXT_NOTICE = 2 };

// Texts shown in place of a body, or around one (shown as they stand).
extern const char* const KWIX_MSG_ENCRYPTED_BODY;
extern const char* const KWIX_MSG_NEWER_BODY;
extern const char* const KWIX_MSG_INVALID_DOCUMENT;
extern const char* const KWIX_MSG_UNSUPPORTED_FORMAT;

// 0 native (also for a missing or tiny document), 1 plain, 2 Markdown, 3
// HTML; 255 when the meta is malformed, names the format twice or in a
// value that is not one byte, or when an envelope cannot be decoded.
int kwix_body_format(const uint8_t* document, size_t length);

// The plain text of a document: KWIX_BODY_TEXT_READABLE with the body,
// KWIX_BODY_TEXT_NOTICE with a notice in its place (encrypted body, newer
// format), KWIX_BODY_TEXT_FAILED with KWIX_MSG_INVALID_DOCUMENT in `message`
// (nothing for a missing or oversized document). `out_text` is a malloc'd
// NUL-terminated text of `out_length` bytes.
int kwix_document_body_text(const uint8_t* document, size_t length, char** out_text, size_t* out_length, char* message,
                            size_t message_size);

// Rewrites a plain, Markdown or HTML body as a native styled document: 1 with
// a malloc'd document, 0 when the body is already native or the conversion
// failed.
int kwix_convert_body_format(const uint8_t* document, size_t length, uint8_t** out, size_t* out_length);
