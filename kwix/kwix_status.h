// KWIX status and warning codes: the small result of every routine of the
// message document codec, and the warnings a successful parse collects beside
// it. Distinct from CoreResult: a KWIX status never leaves the codec's callers
// unconverted. Names are constant texts that live for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

typedef int KwixStatus;

// Stable values: shown with their names in diagnostics and stored beside
// undecodable bodies.
enum : int {
  KWIX_OK = 0,
  KWIX_TRUNCATED = 1,                 // the data ended inside a field
  KWIX_BAD_MAGIC = 2,                 // name only; no routine returns it
  KWIX_BAD_LENGTH = 3,                // a declared length runs past its data
  KWIX_DUP_META_KEY = 4,              // a once-only meta key occurs twice
  KWIX_NONZERO_LOGIC = 5,             // the logic slot is not empty
  KWIX_BAD_SECTION = 6,               // wrong separator, code, order or value
  KWIX_LIMIT_EXCEEDED = 7,            // count or size above its limit, or overflow
  KWIX_BAD_ARGUMENT = 8,              // null pointer or argument out of range
  KWIX_KEY_RETIRED = 9,               // meta key 34 is present
  KWIX_BAD_META = 10,                 // meta value length/value wrong, or keys clash
  KWIX_UNSUPPORTED_COMPRESSION = 11,  // a known codec this version lacks
  KWIX_OOM = 12,                      // the arena could not supply memory
  KWIX_UNSUPPORTED_VERSION = 13,      // Version byte above 1
  KWIX_UNSUPPORTED_FEATURE = 14,      // RequiredFeatures bit above bit 11
};

// Warning codes (16-bit); a parse with warnings still succeeds.
enum : uint16_t {
  KWIX_WARN_UNKNOWN_META_KEY = 1,
  KWIX_WARN_UNKNOWN_EXTENSION = 2,
  KWIX_WARN_META_SEMANTIC = 3,  // named only
  KWIX_WARN_ANNOTATION_ON_WIRE = 4,
  KWIX_WARN_UNKNOWN_RESOURCE_TYPE = 5,
  KWIX_WARN_IMAGE_PLACEHOLDER = 6,  // named only
  KWIX_WARN_FONT_FALLBACK = 7,
};

// Every warning list holds at most this many codes; further ones are dropped.
enum { KWIX_MAX_WARNINGS = 64 };

// "ok" .. "unsupported_feature"; "unknown" for any other value.
const char* kwix_status_name(int code);
// "unknown_meta_key" .. "font_fallback"; "unknown_warning" for any other value.
const char* kwix_warning_name(int code);

// The name at `code` in a table of names for the values 0, 1, 2, ..., or
// `unknown` for any value outside it.
template <size_t N>
const char* kwix_name_at(const char* const (&names)[N], int code, const char* unknown = "unknown") {
  return code >= 0 && (size_t)code < N ? names[code] : unknown;
}

// Records a failure in a parse result (any struct with status, error_offset
// and message fields) and answers the status.
template <typename ParseResult>
KwixStatus kwix_fail(ParseResult* result, KwixStatus status, uint64_t offset, const char* message) {
  result->status = status;
  result->error_offset = offset;
  result->message = message;
  return status;
}

// The start of a parse: clears the result, then refuses a missing input or
// arena (recorded in the result). KWIX_BAD_ARGUMENT also without a result.
template <typename ParseResult>
KwixStatus kwix_parse_begin(ParseResult* result, const void* data, const void* arena) {
  if (!result) return KWIX_BAD_ARGUMENT;
  std::memset(result, 0, sizeof(*result));
  if (!data || !arena) return kwix_fail(result, KWIX_BAD_ARGUMENT, 0, "null argument");
  return KWIX_OK;
}
