/*
 * Turns the text of a node map into a fixed table indexed by node. Reading a file clears the table
 * before the open and hands the bytes to the parser, which starts from an empty table again and
 * takes one line at a time. A line it cannot use is passed over, so one damaged line costs no
 * other entry.
 */
#include "server/node_map.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/file_io.h"

void node_map_clear(NodeMap* map) {
  if (!map) return;
  memset(map, 0, sizeof *map);
  map->request_timeout_ms = NODE_MAP_REQUEST_TIMEOUT_MS;
}

void node_map_parse(NodeMap* map, const char* text, size_t size) {
  if (!map) return;
  node_map_clear(map);
  if (!text) return;
  size_t at = 0;
  while (at < size) {
    const char* start = text + at;
    const char* feed = static_cast<const char*>(memchr(start, '\n', size - at));
    size_t length = feed ? (size_t)(feed - start) : size - at;
    // Without a final line feed this lands one past the size, which ends the loop.
    at += length + 1;
    if (length > 0 && start[length - 1] == '\r') length--;
    // A longer line or one with a NUL is left out whole: read in part, its
    // tail could name another node.
    if (length > NODE_MAP_LINE_MAX || memchr(start, '\0', length)) continue;
    char line[NODE_MAP_LINE_MAX + 1];
    memcpy(line, start, length);
    line[length] = '\0';
    if (line[0] == '\0' || line[0] == '\r' || line[0] == '#') continue;
    int index = -1;
    int port = 0;
    char host[NODE_MAP_HOST_SIZE] = {};
    if (sscanf(line, "%d %127s %d", &index, host, &port) != 3) continue;
    if (index < 0 || index >= NODE_MAP_NODES || port < 1 || port > 65535) continue;
    NodeMapEntry& e = map->nodes[index];
    // The whole zero-filled array is copied, so a shorter host leaves nothing of an earlier one
    // behind.
    memcpy(e.host, host, sizeof e.host);
    e.port = (uint32_t)port;
    e.present = 1;
  }
}

int node_map_read(NodeMap* map, const char* path) {
  if (!map || !path) return -1;
  node_map_clear(map);
  std::string text;
  if (file_io_read_file(path, &text, NODE_MAP_FILE_MAX) != RESULT_SUCCESS) return -1;
  node_map_parse(map, text.data(), text.size());
  return 0;
}

int node_map_count(const NodeMap* map) {
  if (!map) return 0;
  int n = 0;
  for (const NodeMapEntry& e : map->nodes) n += e.present ? 1 : 0;
  return n;
}
