// libFuzzer target: what mail reads from nodes, its database rows, its files
// and the user. Input: one selector byte, then the bytes. Selector mod 7:
//   0 a message container's meta pairs (the sender's serial number from the
//     first four bytes);
//   1 a stored tell context blob (validated and built into a request as a
//     resend does);
//   2 a stored tell row: six bytes of numbers, the server list text up to a
//     NUL, then the manifest blob;
//   3 the beacon timestamps file; 4 the legacy timestamp file;
//   5 a recipient list as typed;
//   6 a node's Peek or Ping answer: a flags byte, the status, then the body.
// Files live in a private scratch folder.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/executor.h"
#include "core/fuzz_test_support.h"
#include "core/wire_codec.h"
#include "mail/beacon_poller.h"
#include "mail/peek_ping.h"
#include "mail/receive_message.h"
#include "mail/received_tells.h"
#include "mail/recipient_list.h"
#include "mail/tell_context.h"
#include "mail/tell_parse.h"
#include "mail/tell_send.h"

namespace {

// A trap ends the process at once, so the fuzzer records the input as a crash. Unlike assert, it
// also works in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Holds for a tell from a database row and for one from a node's answer. A manifest version of 0
// leaves the other manifest fields unchecked.
void check_tell(const TellRecord& tell) {
  check(tell.server_count >= 0 && tell.server_count <= TELL_MAX_SERVERS);
  if (tell.manifest_version != 0)
    check(tell_manifest_fields_valid(tell.manifest_version, tell.manifest_file_count, tell.manifest_entry_size,
                                     tell.manifest_len));
}

void fuzz_meta(const uint8_t* data, size_t size) {
  if (size < 4) return;
  ReceiveContainerMeta* meta = receive_meta_new();
  if (!meta) return;
  // The copy holds just the bytes after the serial number, so a read past their end leaves the
  // heap block, where AddressSanitizer can see it.
  std::vector<uint8_t> bytes(data + 4, data + size);
  uint8_t denomination = 1;
  if (receive_parse_container_meta(bytes.data(), bytes.size(), be_get32(data), meta, &denomination) == RESULT_SUCCESS) {
    check(meta->meta_end <= bytes.size());
    check(meta->name_count >= 0 && meta->name_count <= RECEIVE_META_LIST_MAX);
    check(meta->storage_count >= 0 && meta->storage_count <= RECEIVE_META_LIST_MAX);
    check(meta->recipient_count >= 0 && meta->recipient_count <= RECEIVE_RECIPIENTS_MAX);
    // Finding a NUL inside the array proves the text is terminated, whatever length the input
    // claimed.
    check(memchr(meta->subject, 0, sizeof meta->subject) != nullptr);
    for (int i = 0; i < meta->name_count; i++) check(memchr(meta->names[i], 0, RECEIVE_NAME_MAX + 1) != nullptr);
  }
  receive_meta_free(meta);
}

void fuzz_context(const uint8_t* data, size_t size) {
  TellContext* context = static_cast<TellContext*>(calloc(1, sizeof(TellContext)));
  if (!context) return;
  std::vector<uint8_t> blob(data, data + size);
  // An empty blob goes in as a null pointer with length 0, because data() of an empty vector has
  // no definite value.
  if (tell_context_blob_load(blob.empty() ? nullptr : blob.data(), blob.size(), context) == RESULT_SUCCESS) {
    // A stored notification is validated, then sent again.
    char message[256];
    int validation = 0;
    if (tell_context_validate("Fuzz", context, false, message, sizeof message, &validation) == RESULT_SUCCESS) {
      uint8_t* request = nullptr;
      size_t request_length = 0;
      // The remainder keeps the first argument in 0 to 24 and lets the input pick it: a first
      // server byte of 30 gives 5. The request is a buffer the caller frees.
      if (tell_request_build(context->servers[0].bytes[0] % 25, &request, &request_length, context) == RESULT_SUCCESS)
        free(request);
    }
    // Round trip: a context that loaded must store again within 64 bytes more than its own size,
    // and the stored form must load. This runs whether or not validation and building succeeded.
    std::vector<uint8_t> again(sizeof(TellContext) + 64);
    size_t length = 0;
    check(tell_context_blob_store(context, again.data(), again.size(), &length) == RESULT_SUCCESS);
    TellContext* back = static_cast<TellContext*>(calloc(1, sizeof(TellContext)));
    if (back) {
      check(tell_context_blob_load(again.data(), length, back) == RESULT_SUCCESS);
      free(back);
    }
  }
  free(context);
}

// One connection, opened on first use and kept for the whole run. No table is needed, since the
// statement just returns its bound values.
sqlite3* memory_db() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK) abort();
    return d;
  }();
  return db;
}

// Builds a row without a table: parameter n comes back as column n - 1, with the type it was bound
// as, so the parser can meet odd lengths and numbers that disagree.
void fuzz_tell_row(const uint8_t* data, size_t size) {
  if (size < 6) return;
  const uint8_t* rest = data + 6;
  const size_t length = size - 6;
  // The input has no terminator of its own, so the search is bounded. If "ab", a NUL and "xyz"
  // follow the six bytes, the text length is 2 and the blob length 3; without a NUL everything is
  // text and the blob is empty.
  const size_t text_length = strnlen(reinterpret_cast<const char*>(rest), length);
  const std::string text(reinterpret_cast<const char*>(rest), text_length);
  const uint8_t* blob = text_length < length ? rest + text_length + 1 : rest + length;
  const size_t blob_length = text_length < length ? length - text_length - 1 : 0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(memory_db(), "SELECT ?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15", -1, &st, nullptr) !=
      SQLITE_OK)
    return;
  // Lengths run from 0 to 19, cut to what is there: a first byte of 37 asks for 17 bytes.
  sqlite3_bind_blob(st, 1, rest, (int)std::min<size_t>(length, data[0] % 20), SQLITE_TRANSIENT);
  sqlite3_bind_blob(st, 2, rest, (int)std::min<size_t>(length, data[1] % 20), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, be_get32(data));
  sqlite3_bind_int(st, 4, (int8_t)data[1]);
  sqlite3_bind_int(st, 5, data[2] % 4);
  sqlite3_bind_text(st, 6, text.c_str(), (int)text.size(), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 7, (int64_t)blob_length * 1000);
  // Gives -1 to 2, so a negative value is tried too.
  sqlite3_bind_int(st, 8, (data[3] % 4) - 1);
  sqlite3_bind_int(st, 9, data[4] % 8);
  sqlite3_bind_int(st, 10, (data[5] & 0x80) ? TELL_LONG_ENTRY_SIZE : data[5]);
  // The upper four bits shift the stated length by -8 to +7 from the real one. A byte of 0x80
  // states it exactly; 0x00 states 8 too few, which is negative for a short blob.
  sqlite3_bind_int(st, 11, (int)blob_length + (data[3] >> 4) - 8);
  sqlite3_bind_int(st, 12, data[2]);
  sqlite3_bind_blob(st, 13, blob_length ? blob : nullptr, (int)blob_length, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 14, be_get32(data + 2));
  // Without the high bit the parameter stays unbound, which SQLite reads as NULL.
  if (data[4] & 0x80) sqlite3_bind_int(st, 15, data[4] & 7);
  if (sqlite3_step(st) == SQLITE_ROW) {
    TellRecord* tell = static_cast<TellRecord*>(calloc(1, sizeof(TellRecord)));
    if (tell) {
      tell_server_list_parse(st, tell);
      check_tell(*tell);
      free(tell);
    }
  }
  sqlite3_finalize(st);
}

// The loaders take a path, so the input is first written to a scratch file; if that fails, the
// input is skipped.
void fuzz_timestamps(const uint8_t* data, size_t size, bool legacy) {
  const std::string file = fuzz_scratch::path(legacy ? "beacon_ts.txt" : "beacon_timestamps.txt");
  if (!fuzz_scratch::write(file, data, size)) return;
  if (legacy) {
    uint32_t value = 0;
    beacon_legacy_ts_read(file.c_str(), &value);
    return;
  }
  BeaconConfig* beacon = new BeaconConfig();
  {
    // The inner block releases the lock before the load begins and before the config, which owns
    // the mutex, is deleted.
    MutexLock lock(beacon->mutex);
    beacon->slots[0].node_index = 3;
    beacon->slots[1].node_index = 17;
  }
  beacon_ts_load(file.c_str(), beacon);
  delete beacon;
}

void fuzz_recipients(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  // Room for eight entries is small enough for a short input to reach the limit.
  RecipientEntry entries[8];
  const int n = recipient_list_parse(text.c_str(), 1, entries, 8);
  check(n >= 0 && n <= 8);
  for (int i = 0; i < n; i++) {
    // The largest serial number accepted is 16777215, the highest value of 24 bits.
    check(entries[i].kind == 1 && entries[i].serial_number >= 1 && entries[i].serial_number <= 16777215);
    check(memchr(entries[i].text, 0, sizeof entries[i].text) != nullptr);
  }
}

// The flag bits are set independently, so combinations no orderly exchange would give are tried as
// well. A first byte of 0 with status 250, for instance, is a success that was never answered.
void fuzz_peek_ping(const uint8_t* data, size_t size) {
  if (size < 2) return;
  NodeResult* node = static_cast<NodeResult*>(calloc(1, sizeof(NodeResult)));
  if (!node) return;
  std::vector<uint8_t> body(data + 2, data + size);
  node->node_index = 4;
  node->sent = 1;
  node->answered = (data[0] & 1) != 0;
  node->parsed = (data[0] & 2) != 0;
  node->authenticated = (data[0] & 4) != 0;
  node->timed_out = (data[0] & 8) != 0;
  node->response_held = (data[0] & 16) != 0;
  node->status = data[1];
  node->success = data[1] == 250;
  node->response.status = data[1];
  // The response borrows the vector's memory, so the node is released with a plain free and the
  // body must outlive the parse.
  node->response.body = body.empty() ? nullptr : body.data();
  node->response.body_len = body.size();
  PeekPingResult result;
  peek_ping_result_init(&result);
  peek_ping_parse_reply("Fuzz", (data[0] & 32) != 0, node, &result);
  // The parser's outcome is not consulted: the counts and the tells must hold for a refused answer
  // too, which is why the result is initialised beforehand.
  check(result.parsed_count >= 0 && result.parsed_count <= result.declared_count);
  for (int i = 0; i < result.parsed_count; i++) check_tell(result.tells[i]);
  peek_ping_result_free(&result);
  free(node);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The position is the selector number, so moving an entry changes what saved inputs mean. So
  // does adding one, as the remainder changes: selector 7 now runs the first case, but would run
  // the eighth if there were one.
  static const fuzz_scratch::Case kCases[] = {
      fuzz_meta,
      fuzz_context,
      fuzz_tell_row,
      [](const uint8_t* b, size_t n) { fuzz_timestamps(b, n, false); },
      [](const uint8_t* b, size_t n) { fuzz_timestamps(b, n, true); },
      fuzz_recipients,
      fuzz_peek_ping,
  };
  return fuzz_scratch::dispatch(kCases, data, size);
}
