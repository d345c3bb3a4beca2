#include "server/node_map.h"

#include <cstdio>
#include <cstring>

void node_map_clear(NodeMap* map) {
  if (!map) return;
  memset(map, 0, sizeof *map);
  map->request_timeout_ms = NODE_MAP_REQUEST_TIMEOUT_MS;
}

int node_map_read(NodeMap* map, const char* path) {
  if (!map || !path) return -1;
  node_map_clear(map);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[NODE_MAP_LINE_MAX + 1];
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '\n' || line[0] == '\r' || line[0] == '#') continue;
    int index = -1;
    int port = 0;
    char host[NODE_MAP_HOST_SIZE];
    if (sscanf(line, "%d %127s %d", &index, host, &port) != 3) continue;
    if (index < 0 || index >= NODE_MAP_NODES || port < 1 || port > 65535) continue;
    NodeMapEntry& e = map->nodes[index];
    memcpy(e.host, host, sizeof e.host);
    e.port = (uint32_t)port;
    e.present = 1;
  }
  fclose(f);
  return 0;
}

int node_map_count(const NodeMap* map) {
  if (!map) return 0;
  int n = 0;
  for (const NodeMapEntry& e : map->nodes) n += e.present ? 1 : 0;
  return n;
}
