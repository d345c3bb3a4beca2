// The node map the content server reads at start: where each of the 25
// nodes listens, one "index host port" line per node (the hosting code
// writes the file). Lines starting with '#' and empty lines are skipped; a
// line with an index outside 0..24 or a port outside 1..65535 is ignored;
// a later line for an index replaces an earlier one; a line longer than 255
// characters or holding a NUL byte is skipped whole. A plain value record.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int { NODE_MAP_NODES = 25, NODE_MAP_HOST_SIZE = 128, NODE_MAP_LINE_MAX = 255 };
// A longer file is not a node map.
enum : size_t { NODE_MAP_FILE_MAX = 1u << 20 };
enum : uint32_t { NODE_MAP_REQUEST_TIMEOUT_MS = 5000 };

struct NodeMapEntry {
  char host[NODE_MAP_HOST_SIZE];  // at most 127 characters
  uint32_t port;
  uint32_t present;
};

struct NodeMap {
  NodeMapEntry nodes[NODE_MAP_NODES];
  uint32_t request_timeout_ms;
};

// Every entry absent, request_timeout_ms 5000.
void node_map_clear(NodeMap* map);
// 0 after reading, -1 when the file cannot be read (or is over
// NODE_MAP_FILE_MAX bytes) or an argument is missing.
int node_map_read(NodeMap* map, const char* path);
// The same for the file's bytes.
void node_map_parse(NodeMap* map, const char* text, size_t size);
int node_map_count(const NodeMap* map);
