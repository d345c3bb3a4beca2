// The node list: where the 25 KALDU nodes are reached. One line per node
// index 0..24 in `kaldu_ips.csv` in the data folder ("host:port,V" for a node
// that also serves mail, "host:port,N" otherwise). The client carries a
// built-in list (the 25 nodes of the local simulated network on 127.0.0.1,
// ports 50000 + index): the file is created from it when missing and it
// stands in for the file when the file cannot be read.
//
// Also the derived mail-capable list: the nodes flagged V, in index order,
// built once per process from the file of that moment and read without a lock
// afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// On disk: the file name and its line format ("%s:%d,%c\n"); do not change.
#define NODE_LIST_FILE_NAME "kaldu_ips.csv"
enum {
  NODE_LIST_COUNT = 25,
  NODE_LIST_HOST_SIZE = 64,  // at most 63 characters
  NODE_LIST_DEFAULT_PORT_BASE = 50000,
  NODE_LIST_LINE_MAX = 255,  // a longer line's entry is refused
  NODE_LIST_FILE_MODE = 0644,
};

struct NodeListEntry {
  char host[NODE_LIST_HOST_SIZE];
  uint16_t port;
  uint8_t present;       // 1 for every filled entry
  uint8_t mail_capable;  // flagged V
};

// Reading and writing the file
// RESULT_SUCCESS when 25 entries were read; RESULT_ERROR for fewer than 25
// non-empty lines; RESULT_FILE_ERROR when the file cannot be opened. Lines
// past the 25th are ignored. A line without a
// port gets 50000 + its number; a missing or unknown flag the built-in one. A
// line longer than NODE_LIST_LINE_MAX characters or holding a NUL byte keeps
// its node index but its entry is left out (not present; an error names the
// line). A line empty before its first CR is skipped like an empty line,
// whatever follows the CR.
CoreResult node_list_read(const char* path, NodeListEntry out[NODE_LIST_COUNT]);
// Replaces the file whole (atomic write). RESULT_INVALID_PARAM for a missing
// argument or a host the reader could not read back (empty, too long, or
// holding ':' or ','), RESULT_FILE_ERROR when the file cannot be written.
CoreResult node_list_write(const char* path, const NodeListEntry list[NODE_LIST_COUNT]);
CoreResult node_list_write_builtin(const char* path);

// The built-in list
bool node_builtin_is_mail(int node_index);
void node_list_builtin(NodeListEntry out[NODE_LIST_COUNT]);

// The list the client runs with: `kaldu_ips.csv` in the data folder
// (platform_data_dir), created from the built-in list when missing; the
// built-in list when the file is unreadable or there is no data folder.
// RESULT_SUCCESS, or RESULT_INVALID_PARAM for a missing output.
CoreResult node_list_load_cached(NodeListEntry out[NODE_LIST_COUNT]);

// Mail-capable list. Every query builds the list first when needed; the first
// build runs once even when several threads ask at the same time.
struct MailServerEntry {
  int32_t node_index;
  char host[NODE_LIST_HOST_SIZE];
  int32_t port;
  char name[32];          // empty
  char description[128];  // empty
  uint8_t enabled;        // 1
};

void mail_servers_ensure();
int mail_servers_count();
int mail_servers_last_position();       // count - 1, or 0 when empty
int mail_server_node_at(int position);  // -1 outside 0 .. count - 1
bool mail_servers_contains(int node_index);
int mail_servers_position_of(int node_index);  // -1 when not mail-capable
// Both outputs optional; `indexes` holds 25 bytes, `entries` 25 entries.
void mail_servers_copy_indexes(uint8_t* indexes, int* count);
void mail_servers_copy_entries(MailServerEntry* entries, int* count);

// 16 bytes from the platform random source, never all zero (drawn again);
// nothing for a missing buffer.
void random_fill16(uint8_t out[16]);
