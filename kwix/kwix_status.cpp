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
  switch (code) {
    case KWIX_WARN_UNKNOWN_META_KEY:
      return "unknown_meta_key";
    case KWIX_WARN_UNKNOWN_EXTENSION:
      return "unknown_extension";
    case KWIX_WARN_META_SEMANTIC:
      return "meta_semantic";
    case KWIX_WARN_ANNOTATION_ON_WIRE:
      return "annotation_on_wire";
    case KWIX_WARN_UNKNOWN_RESOURCE_TYPE:
      return "unknown_resource_type";
    case KWIX_WARN_IMAGE_PLACEHOLDER:
      return "image_placeholder";
    case KWIX_WARN_FONT_FALLBACK:
      return "font_fallback";
    default:
      return "unknown_warning";
  }
}
