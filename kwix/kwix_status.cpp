/*
 * Turns status and warning codes into constant names by their position in a table, so the order of
 * each table must follow the enum values in the header.
 */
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
  // Code 0 is no warning.
  static const char* const kNames[] = {
      "unknown_warning",    "unknown_meta_key",      "unknown_extension", "meta_semantic",
      "annotation_on_wire", "unknown_resource_type", "image_placeholder", "font_fallback",
  };
  // The fallback is passed explicitly because the default would be "unknown", which differs from
  // the name in slot 0.
  return kwix_name_at(kNames, code, "unknown_warning");
}
