// libFuzzer target: the Peek/Ping reply parser. Input: a reply body. Every
// parsed tell must respect the record's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/log.h"
#include "mail/tell_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The initializer of a function-local static runs once per process, so the log level is set on
  // the first input only.
  static bool quiet = [] {
    log_set_level(LOG_ERROR);
    return true;
  }();
  (void)quiet;
  PeekPingResult result;
  peek_ping_result_init(&result);
  CoreResult code = tell_reply_parse("Fuzz", data, size, &result);
  // The parser allocates the tell array itself, so a failed allocation is an allowed outcome.
  if (code != RESULT_SUCCESS && code != RESULT_MEMORY_ERROR) abort();
  if (result.parsed_count < 0 || result.parsed_count > result.declared_count) abort();
  for (int i = 0; i < result.parsed_count; i++) {
    const TellRecord& tell = result.tells[i];
    if (tell.server_count < 0 || tell.server_count > TELL_MAX_SERVERS) abort();
    // Version 0 is left out because a legacy tell's synthesized entry has length 0, which fails
    // files x entry size.
    if (tell.manifest_version == TELL_MANIFEST_V1 &&
        !tell_manifest_fields_valid(tell.manifest_version, tell.manifest_file_count, tell.manifest_entry_size,
                                    tell.manifest_len))
      abort();
    if (tell.manifest_version > TELL_MANIFEST_V1) abort();
  }
  peek_ping_result_free(&result);
  return 0;
}
