// libFuzzer target: the node map as a damaged or hostile data folder could
// hold it. The input is parsed as the file's bytes; every entry read must be
// one a line of its own could give: a node index in range, a port 1..65535
// and a host of 1..127 characters without spaces. Nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/fuzz_test_support.h"
#include "server/node_map.h"

using fuzz_scratch::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NodeMap map;
  node_map_parse(&map, reinterpret_cast<const char*>(data), size);
  check(map.request_timeout_ms == NODE_MAP_REQUEST_TIMEOUT_MS);
  int present = 0;
  for (const NodeMapEntry& e : map.nodes) {
    if (!e.present) {
      check(e.port == 0 && e.host[0] == '\0');
      continue;
    }
    present++;
    const size_t length = strnlen(e.host, sizeof e.host);
    check(length >= 1 && length < sizeof e.host);
    check(strpbrk(e.host, " \t\n") == nullptr);
    check(e.port >= 1 && e.port <= 65535);
  }
  check(node_map_count(&map) == present);
  return 0;
}
