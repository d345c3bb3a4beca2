#include "kwix/kwix_status.h"

const char* kwix_status_name(int code) {
  static const char* const kNames[] = {
      "ok",
      "truncated",
      "bad_magic",
      "bad_length",
      "dup_meta_key",
      "nonzero_logic",
      "bad_section",
      "limit_exceeded",
      "bad_argument",
      "key_retired",
      "bad_meta",
      "unsupported_compression",
      "oom",
      "unsupported_version",
      "unsupported_feature",
  };
  return kwix_name_at(kNames, code);
}

const char* kwix_warning_name(int code) {
  // Indexed by KWIX_WARN_*; 0 is no warning.
  static const char* const kNames[] = {
      "unknown_warning",    "unknown_meta_key",      "unknown_extension", "meta_semantic",
      "annotation_on_wire", "unknown_resource_type", "image_placeholder", "font_fallback",
  };
  static_assert(sizeof kNames / sizeof kNames[0] == KWIX_WARN_FONT_FALLBACK + 1, "a name for every warning");
  return kwix_name_at(kNames, code, "unknown_warning");
}
