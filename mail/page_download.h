// Parallel page download: one page of one received file, asked of every
// KALDU node that holds a stripe of it at once (Download, group 6 command
// 74), with the answers collected by stripe index. A page is at most 256 KiB
// of one stripe; the striped download and the paged attachment fetch call
// this once per page.
//
// Ownership: the request and everything it points at are borrowed for the
// call. The results own each slot's data (heap) until
// parallel_page_results_free; a caller may take a slot's pointer over and
// clear it first.
//
// Threads: the call is synchronous and runs one executor thread per target
// node for the page; the results belong to the calling thread. The calling
// thread's receive deadline (receive_deadline.h) bounds the attempt. Log
// lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/result.h"

struct ExecutorResults;

// Wire constants of the Download command.
enum : uint8_t {
  PAGE_DOWNLOAD_GROUP = 6,
  PAGE_DOWNLOAD_COMMAND = 74,
  PAGE_DOWNLOAD_COIN_ID_VALUE = 6,  // body bytes 8-9
  PAGE_DOWNLOAD_MODE = 1,           // body byte 15
};
enum : uint32_t {
  PAGE_DOWNLOAD_BODY_SIZE = 69,       // request body bytes
  PAGE_DOWNLOAD_REPLY_HEAD = 8,       // reply bytes before the page's data
  PAGE_DOWNLOAD_PAGE_BYTES = 262144,  // most bytes of one stripe in one page
  PAGE_DOWNLOAD_PAGE_LIMIT = 65536,   // page numbers travel in 16 bits
};
enum { PAGE_DOWNLOAD_SLOTS = 25 };
// Node status of a stripe the node does not hold.
enum : uint8_t { PAGE_DOWNLOAD_STATUS_NOT_FOUND = 202 };

// Body offsets (wire).
enum : uint32_t {
  PAGE_BODY_COIN_ID = 8,
  PAGE_BODY_DENOMINATION = 10,
  PAGE_BODY_SERIAL = 11,
  PAGE_BODY_MODE = 15,
  PAGE_BODY_AN = 16,
  PAGE_BODY_GUID = 32,
  PAGE_BODY_LOCKER = 48,
  PAGE_BODY_FILE_TYPE = 64,
  PAGE_BODY_PAGE = 67,
};

// One stripe's holder: the node to ask, the stripe it serves and its type
// (0 data, 1 parity).
struct PageDownloadTarget {
  uint8_t node;
  uint8_t stripe_index;
  uint8_t stripe_type;
};

struct PageDownloadRequest {
  const PageDownloadTarget* targets;
  int32_t count;               // 1 to 25
  const uint8_t* file_guid;    // 16 bytes
  const uint8_t* locker_code;  // 16 bytes
  uint8_t file_type;
  uint32_t page;  // below 65,536
  // Keys the requests (encryption type 1); its numbers go into each body.
  const EncryptionKeyCoin* key;
};

struct PageDownloadSlot {
  uint8_t ok;
  uint8_t status;  // the node's status; 0 when its reply did not authenticate
  uint8_t* data;   // the page's bytes (heap, owned by the results)
  uint64_t length;
};

struct PageDownloadResults {
  PageDownloadSlot slots[PAGE_DOWNLOAD_SLOTS];  // by stripe index
  int32_t successes;
  int32_t timeouts;
  int32_t errors;
  int32_t skipped;
};

// ---- Download ---------------------------------------------------------------
// Clears the results, then asks every usable target node for the page. 0 when
// the requests were sent, whatever single nodes answered; 1 without a node
// transport or when no target is usable; 2 when the calling thread's receive
// deadline has passed (nothing is sent); RESULT_INVALID_PARAM for a missing request field, a
// count outside 1..25 or a key the executor refuses; 5 for no memory.
CoreResult parallel_page_download(const PageDownloadRequest* request, PageDownloadResults* results);
// Frees every slot's data, clears the slots and the success count.
void parallel_page_results_free(PageDownloadResults* results);
// Clears the results, then takes the nodes' answers to one page into the
// slots of the request's targets: a success with a body longer than the
// reply head gives the slot the bytes after it (copied); the counts say how
// the others went.
void page_download_take_answers(const PageDownloadRequest* request, const ExecutorResults* runs,
                                PageDownloadResults* results);

// ---- Request builder ----------------------------------------------------------
// One node's record for the builder; the builder's user data is an array of
// 25 of them indexed by node.
struct PageDownloadNodeRecord {
  uint8_t used;
  uint8_t file_guid[16];
  uint8_t locker_code[16];
  uint8_t file_type;
  uint32_t page;
  int8_t denomination;
  uint32_t serial_number;
  uint8_t an[16];  // the key coin's number for this node
  const EncryptionKeyCoin* key;
};
// The executor's body builder: a fresh 69-byte body (malloc'd) for the node.
// 4 for a node without a record or a record that fails the download checks
// (no key, bad denomination or serial, empty GUID or locker code, page of
// 65,536 or more); 5 for no memory.
CoreResult parallel_page_task(int node_index, uint8_t** body_out, size_t* length_out, void* records);
// Writes the body of one record into `out` (69 bytes). 4 when the record
// fails the download checks.
CoreResult page_download_body_encode(const PageDownloadNodeRecord* record, uint8_t out[PAGE_DOWNLOAD_BODY_SIZE]);
