// libFuzzer target: the files of the data folder core reads, as a damaged
// disk could leave them. Input: one selector byte, then the file. Selector
// mod 3: 0 the node list (kaldu_ips.csv), 1 the echo times, 2 a compressed
// attachment expanded by file_decompress. Files live in a private scratch
// folder that is the data folder of the process.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/file_compress.h"
#include "core/fuzz_test_support.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "core/transport.h"

namespace {

using fuzz_scratch::check;

void fuzz_node_list(const std::string& file) {
  NodeListEntry list[NODE_LIST_COUNT];
  if (node_list_read(file.c_str(), list) != RESULT_SUCCESS) return;
  for (const NodeListEntry& e : list) {
    // An over-long line keeps its index but leaves its entry out, empty.
    check(e.present == 1 || (e.host[0] == '\0' && e.port == 0));
    check(memchr(e.host, 0, sizeof e.host) != nullptr);
  }
  // What was read can be written and reads back the same.
  const std::string again = fuzz_scratch::path("again.csv");
  if (node_list_write(again.c_str(), list) != RESULT_SUCCESS) return;
  NodeListEntry back[NODE_LIST_COUNT];
  check(node_list_read(again.c_str(), back) == RESULT_SUCCESS);
  for (int i = 0; i < NODE_LIST_COUNT; i++) {
    check(strcmp(back[i].host, list[i].host) == 0 && back[i].port == list[i].port);
    check(back[i].mail_capable == list[i].mail_capable);
  }
}

void fuzz_decompress(const std::string& file) {
  const std::string target = fuzz_scratch::path("expanded.bin");
  const CoreResult rc = file_decompress(file.c_str(), target.c_str());
  struct stat st;
  if (rc != RESULT_SUCCESS) check(stat(target.c_str(), &st) != 0);
  unlink(target.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init_in_scratch(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 3;
  const std::string file = fuzz_scratch::path(which == 0   ? NODE_LIST_FILE_NAME
                                              : which == 1 ? TRANSPORT_ECHO_TIMES_FILE_NAME
                                                           : "in.z");
  if (!fuzz_scratch::write(file, data + 1, size - 1)) return 0;
  if (which == 0) {
    fuzz_node_list(file);
  } else if (which == 1) {
    transport_echo_times_load();
  } else {
    fuzz_decompress(file);
  }
  return 0;
}
