// Result codes: the integer outcome of every core operation, with a short
// English name for logs and one user-facing sentence for the GUI and task
// records. Codes never travel on the wire; node replies keep their own status
// byte (see wire_codec.h).
#pragma once

typedef int CoreResult;

// Stable values: stored in task records and shown to users.
enum : int {
  RESULT_SUCCESS = 0,
  RESULT_ERROR = 1,
  RESULT_TIMEOUT = 2,
  RESULT_NETWORK_ERROR = 3,
  RESULT_INVALID_PARAM = 4,
  RESULT_MEMORY_ERROR = 5,
  RESULT_FILE_ERROR = 6,
  RESULT_ENCRYPTION_ERROR = 7,
  RESULT_CRC_ERROR = 8,
  RESULT_CANCELLED = 9,
  RESULT_PERMISSION_DENIED = 10,
  RESULT_NOT_FOUND = 11,
  RESULT_INVALID_PASSWORD = 12,
  RESULT_CORRUPT_FILE = 13,
  RESULT_BAD_KEY = 14,
  RESULT_HELPER_REJECTED = 15,
  RESULT_BUSY = 16,
  RESULT_REBUILD_FAILED = 17,
  RESULT_NOT_SUPPORTED = 18,
  RESULT_FORMAT_UNSUPPORTED = 19,
  RESULT_LOCKED = 20,
  RESULT_KEY_UNCONFIRMED = 21,
  RESULT_NO_CHANGE = 22,
  RESULT_CONVERT_RESIZE = 23,
  RESULT_RECOVERY_PENDING = 24,
  RESULT_CONVERT_INCOMPLETE = 25,
  RESULT_MALFORMED_FRAME = 26,
  RESULT_KEYS_UNREGISTERED = 27,
  RESULT_DURABILITY_UNCERTAIN = 28,
  RESULT_INSUFFICIENT_FUNDS = 100,
  RESULT_EXACT_AMOUNT_UNAVAILABLE = 101,
};

// Size of the caller buffer that carries a failure's explanation.
enum { CORE_MESSAGE_SIZE = 256 };

// Lookups never fail: unknown codes (and RESULT_NOT_SUPPORTED,
// RESULT_DURABILITY_UNCERTAIN) give the fallback texts.
// The returned strings are constant and live for the whole process.
const char* core_result_name(CoreResult code);
const char* core_result_explain(CoreResult code);

// The platform layer's shorter title-case table.
const char* platform_result_name(CoreResult code);
