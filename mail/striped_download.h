// Striped download of one object: when a message object cannot be had
// through the object path, the receiver rebuilds it from its stripes on the
// KALDU nodes. The tell's server list says which node holds which stripe
// (d data stripes plus at most one XOR parity stripe); every stripe is
// fetched page by page with the parallel page download (all stripes of a page
// at once), a shorter page ends a stripe, one missing data stripe is rebuilt
// from parity, and the stripes are joined into the object.
//
// Nothing is written anywhere: the object comes back in memory. Ownership:
// the tell and key are borrowed for the call; the object buffer is the
// caller's, released with receive_striped_download_free.
//
// Threads: synchronous; runs on the caller's thread (the page downloads use
// executor threads underneath). The caller's receive deadline bounds it.
// Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "mail/page_download.h"

enum { STRIPED_SERVER_MAX = 25 };
// Stripe types of a server entry (wire).
enum : uint8_t { STRIPED_TYPE_DATA = 0, STRIPED_TYPE_PARITY = 1 };
// Entry kinds of a server entry (wire): a KALDU node, or an independent
// content server (not reachable by the Download command).
enum : uint8_t { STRIPED_KIND_NODE = 0, STRIPED_KIND_SERVER = 1 };

// What the download reads of one decoded server entry of a tell. A stripe
// index of 0xFF marks an entry the decoder refused; every step skips it.
struct StripedServerEntry {
  uint8_t stripe_index;
  uint8_t stripe_type;
  uint8_t server;  // kind 0: the node index
  uint8_t kind;
};

// What the download reads of a received tell.
struct StripedTell {
  uint8_t file_guid[16];
  uint8_t locker_code[16];
  int32_t server_count;  // entries beyond 25 are ignored
  StripedServerEntry servers[STRIPED_SERVER_MAX];
};

// Texts of the failures, written into the caller's message buffer.
#define STRIPED_TEXT_NO_SERVERS "No servers in tell notification"
#define STRIPED_TEXT_NO_VALID "No valid servers to download from"
#define STRIPED_TEXT_DEADLINE "The message download took too long; it will be retried"
#define STRIPED_TEXT_NOT_AVAILABLE "The message is not available on Ombrix servers. Delete the message."

// ---- Download ------------------------------------------------------------------
// The object of `file_type` in a new buffer (*data_out, *size_out). With
// `expected_size` 0 the size is stripe 0's length times d. With `crc_flag` the
// object's CRC-32 must equal `crc`. *stripes_fetched counts the server
// entries whose stripe arrived whole; *rebuilt is 1 when a data stripe was
// rebuilt from parity. Outputs are cleared first; on failure the message
// buffer holds a sentence. Codes: 0; 1 (servers, stripes, join or CRC); 2 the
// receive deadline passed; 4; 5 no memory; 11 the object is gone from the
// servers (more stripes absent than parity covers).
CoreResult receive_striped_download(const StripedTell* tell, const DownloadKeyCoin* key, uint8_t file_type,
                                    uint64_t expected_size, bool crc_flag, uint32_t crc, uint8_t** data_out,
                                    size_t* size_out, int* stripes_fetched, int* rebuilt, char* message,
                                    size_t message_size);
// The same after refusing with 4 a missing tell, transport, key (or a key
// whose found flag is clear) or output.
CoreResult receive_striped_download_checked(const StripedTell* tell, const TransportOps* transport,
                                            const DownloadKeyCoin* key, uint8_t file_type, uint64_t expected_size,
                                            bool crc_flag, uint32_t crc, uint8_t** data_out, size_t* size_out,
                                            int* stripes_fetched, int* rebuilt, char* message,
                                            size_t message_size);
void receive_striped_download_free(uint8_t* data);

// ---- Stripe count ------------------------------------------------------------------
// d of a server list: the smallest stripe index of a parity entry when above
// 0; otherwise, over the data entries, the larger of their number and their
// highest stripe index plus 1. Entries with a stripe index above 24 are
// ignored; 0 for an empty list.
int striped_data_stripe_count(const StripedTell* tell);
