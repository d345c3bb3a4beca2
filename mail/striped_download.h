// Striped download of one object: when a message object cannot be had
// through the object path, the receiver rebuilds it from its stripes on the
// KALDU nodes. The tell's server list says which node holds which stripe
// (d data stripes, d from tell_data_stripe_count, plus at most one XOR
// parity stripe). Entries of independent content servers and entries the
// decoder refused (stripe index 0xFF) are passed over. Every stripe is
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
#include "mail/tell_parse.h"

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
CoreResult receive_striped_download(const TellRecord* tell, const EncryptionKeyCoin* key, uint8_t file_type,
                                    uint64_t expected_size, bool crc_flag, uint32_t crc, uint8_t** data_out,
                                    size_t* size_out, int* stripes_fetched, int* rebuilt, char* message,
                                    size_t message_size);
// Where a striped download's pages come from: one page of the request's
// targets into `results` (slots by stripe index), as parallel_page_download
// answers. The download frees the slots after each page.
typedef CoreResult (*StripedPageFetchFn)(const PageDownloadRequest* request, PageDownloadResults* results,
                                         void* user);
// The same download with its pages from `fetch` (receive_striped_download
// asks the nodes with parallel_page_download): the stripes' bytes, their
// limits, the parity rebuild and the join trust nothing a page holds.
CoreResult receive_striped_join(const TellRecord* tell, const EncryptionKeyCoin* key, uint8_t file_type,
                                uint64_t expected_size, bool crc_flag, uint32_t crc, StripedPageFetchFn fetch,
                                void* fetch_user, uint8_t** data_out, size_t* size_out, int* stripes_fetched,
                                int* rebuilt, char* message, size_t message_size);
// The same after refusing with 4 a missing tell, transport, key (or a key
// whose found flag is clear) or output.
CoreResult receive_striped_download_checked(const TellRecord* tell, const TransportOps* transport,
                                            const EncryptionKeyCoin* key, uint8_t file_type, uint64_t expected_size,
                                            bool crc_flag, uint32_t crc, uint8_t** data_out, size_t* size_out,
                                            int* stripes_fetched, int* rebuilt, char* message, size_t message_size);
void receive_striped_download_free(uint8_t* data);
