// libFuzzer target: what directory reads from content servers, the
// directory nodes and its own session store. Input: one selector byte, then
// the bytes. Selector mod 8:
//   0, 1 a session-open reply: 0 the frame as given, 1 a status byte and a
//        body the target seals into a reply under the fixed test key first,
//        so the body reader behind the decryption runs on every input;
//   2, 3 an in-session reply, the same two ways;
//   4    a stored session (80 bytes) and a session journal record;
//   5    a JKX reply: a flags byte, then a redeem reply, or (flag bit 0)
//        the status and body of a share answer given by the nodes the
//        flags' high bits count, then the share derivation;
//   6    two directory node bodies (users, lists, servers consensus
//        comparators): a status byte, a split byte, then the bodies;
//   7    a row of the sealed session cache: a flag byte, then the row bytes
//        as a damaged store holds them, or (flag odd) a plaintext sealed
//        and read back.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/coin_status.h"
#include "core/executor.h"
#include "core/fuzz_test_support.h"
#include "core/node_server_frame.h"
#include "directory/hyl_client.h"
#include "directory/jkx.h"
#include "directory/session_client.h"
#include "directory/session_store.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Keys {
  uint8_t key[CS_KEY_LEN];
  uint8_t iv[CS_IV_LEN];
  Keys() {
    for (size_t i = 0; i < CS_KEY_LEN; i++) key[i] = (uint8_t)(0x40 + i);
    for (size_t i = 0; i < CS_IV_LEN; i++) iv[i] = (uint8_t)(0x10 + i);
  }
};
const Keys kKeys;

// A reply built the way a content server builds it.
std::vector<uint8_t> seal_reply(const uint8_t* data, size_t size) {
  if (size < 1) return {};
  uint8_t* f = nullptr;
  size_t n = 0;
  if (kaldu_frame_build_response(7, 0, data[0], 15, 0, ENC_TYPE_SESSION, kKeys.key, CS_KEY_LEN, kKeys.iv, nullptr,
                                 size > 1 ? data + 1 : nullptr, size - 1, 0, &f, &n) != RESULT_SUCCESS)
    return {};
  std::vector<uint8_t> out(f, f + n);
  kaldu_frame_free(f, n);
  return out;
}

void fuzz_open(const std::vector<uint8_t>& reply) {
  ContentServerSession s;
  memset(&s, 0, sizeof s);
  int32_t status = 0;
  uint8_t refused = 0, header_version = 0;
  const CoreResult rc =
      cs_session_open_parse(reply.data(), reply.size(), kKeys.key, kKeys.iv, &status, &refused, &header_version, &s);
  if (rc == RESULT_SUCCESS && s.key_present) {
    check(s.request_counter == 1 && !refused);
    uint8_t stored[CS_STORED_SESSION_LEN];
    cs_session_pack(&s, stored);
    ContentServerSession back;
    memset(&back, 0, sizeof back);
    cs_session_unpack(stored, &back);
    check(memcmp(back.handle, s.handle, CS_HANDLE_LEN) == 0);
  }
  cs_session_destroy(&s);
}

void fuzz_reply(const std::vector<uint8_t>& reply) {
  int32_t status = 0;
  uint8_t refused = 0;
  uint8_t* body = nullptr;
  size_t body_len = 0;
  const CoreResult rc =
      cs_session_parse_reply(reply.data(), reply.size(), kKeys.key, kKeys.iv, &status, &refused, &body, &body_len);
  if (rc != RESULT_SUCCESS) check(body == nullptr && body_len == 0);
  check(body_len <= reply.size());
  free(body);
}

void fuzz_stored(const uint8_t* data, size_t size) {
  if (size >= CS_STORED_SESSION_LEN) {
    ContentServerSession s;
    memset(&s, 0, sizeof s);
    if (cs_session_unpack(data, &s)) check(s.key_present && s.request_counter != 0);
    cs_session_destroy(&s);
  }
  SessionJournalRecord r;
  if (session_journal_parse(data, size, &r) == RESULT_SUCCESS) {
    check(r.request_len <= size && r.reply_len <= size);
    if (r.request_len) check(r.request >= data && r.request + r.request_len <= data + size);
    if (r.reply_len) check(r.reply >= data && r.reply + r.reply_len <= data + size);
  }
}

void fuzz_jkx(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const uint8_t flags = data[0];
  std::vector<uint8_t> body(data + 1, data + size);
  if (!(flags & 1)) {
    int8_t denomination = 0;
    uint32_t serial = 0;
    if (jkx_parse_redeem_reply(body.data(), body.size(), &denomination, &serial) == RESULT_SUCCESS)
      check(body.size() == 5);
    return;
  }
  if (body.empty()) return;
  const uint8_t status = body[0];
  body.erase(body.begin());
  ExecutorResults* results = static_cast<ExecutorResults*>(calloc(1, sizeof(ExecutorResults)));
  JkxShareSet* set = static_cast<JkxShareSet*>(calloc(1, sizeof(JkxShareSet)));
  if (results && set) {
    fuzz_scratch::answer_nodes(results, status, (flags >> 3) % (JKX_NODE_COUNT + 1), body.data(), body.size());
    jkx_collect_shares(results, (flags & 2) != 0, (flags & 4) != 0, set);
    check(set->exchange.share_count >= 0 && set->exchange.share_count <= JKX_NODE_COUNT);
    jkx_derive_key_from_shares(set);
    jkx_share_set_wipe(set);
  }
  free(set);
  free(results);
}

void fuzz_compare(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint8_t status = data[0];
  const uint8_t split = data[1];
  const uint8_t* rest = data + 2;
  const size_t length = size - 2;
  // An even split byte hands both nodes the same body.
  const size_t cut = (split & 1) ? std::min<size_t>(length, split >> 1) : length;
  std::vector<uint8_t> first(rest, rest + cut);
  std::vector<uint8_t> second = (split & 1) ? std::vector<uint8_t>(rest + cut, rest + length) : first;
  NodeResult* k = static_cast<NodeResult*>(calloc(2, sizeof(NodeResult)));
  if (!k) return;
  NodeResult* m = k + 1;
  for (NodeResult* r : {k, m}) {
    r->answered = r->parsed = r->success = r->authenticated = r->response_held = 1;
    r->status = status;
  }
  k->response.body = first.empty() ? nullptr : first.data();
  k->response.body_len = first.size();
  m->response.body = second.empty() ? nullptr : second.data();
  m->response.body_len = second.size();
  HylDiffers differs;
  memset(&differs, 0, sizeof differs);
  HylUsersCompare users = {0, 1, 0x123456};
  hyl_users_compare(k, m, &users, &differs);
  users.is_search = 1;
  memset(&differs, 0, sizeof differs);
  hyl_users_compare(k, m, &users, &differs);
  memset(&differs, 0, sizeof differs);
  hyl_lists_compare(k, m, nullptr, &differs);
  memset(&differs, 0, sizeof differs);
  hyl_servers_compare(k, m, nullptr, &differs);
  free(k);
}

SessionCache* cache() {
  static SessionCache* c = [] {
    CoinRecord owner;
    memset(&owner, 0, sizeof owner);
    owner.serial_number = 77;
    owner.denomination = 1;
    for (int n = 0; n < COIN_NODE_COUNT; n++) owner.an[n][0] = (uint8_t)n;
    SessionCache* out = nullptr;
    if (session_cache_open(fuzz_scratch::folder().c_str(), &owner, false, "fuzz", &out) != RESULT_SUCCESS) abort();
    return out;
  }();
  return c;
}

void fuzz_sealed(const uint8_t* data, size_t size) {
  if (size < 1) return;
  SessionCache* c = cache();
  const bool seal = data[0] & 1;
  const char table = (data[0] & 2) ? 's' : 'j';
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;
  if (seal) {
    if (session_cache_write_sealed(c, table, "row", bytes, length, "p") != RESULT_SUCCESS) return;
  } else {
    sqlite3_stmt* st = nullptr;
    const char* sql = table == 's' ? "INSERT OR REPLACE INTO s(k,b,p) VALUES('row',?,'p')"
                                   : "INSERT OR REPLACE INTO j(k,b) VALUES('row',?)";
    if (sqlite3_prepare_v2(c->db, sql, -1, &st, nullptr) != SQLITE_OK) return;
    sqlite3_bind_blob(st, 1, length ? static_cast<const void*>(bytes) : "", (int)length, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  uint8_t* plain = nullptr;
  size_t plain_len = 0;
  char p[SESSION_NAME_MAX + 2];
  const int found = session_cache_read_sealed(c, table, "row", &plain, &plain_len, p);
  if (seal) check(found == 1 && plain_len == length && (length == 0 || memcmp(plain, bytes, length) == 0));
  if (found == 1) {
    // What the cache does with an opened row.
    fuzz_stored(plain, plain_len);
    free(plain);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz_scratch::Case kCases[] = {
      [](const uint8_t* b, size_t n) { fuzz_open(std::vector<uint8_t>(b, b + n)); },
      [](const uint8_t* b, size_t n) { fuzz_open(seal_reply(b, n)); },
      [](const uint8_t* b, size_t n) { fuzz_reply(std::vector<uint8_t>(b, b + n)); },
      [](const uint8_t* b, size_t n) { fuzz_reply(seal_reply(b, n)); },
      fuzz_stored,
      fuzz_jkx,
      fuzz_compare,
      fuzz_sealed,
  };
  return fuzz_scratch::dispatch(kCases, data, size);
}
