// Shared by the server's fuzz targets: a content server's request side in
// memory (a vault with one made-up key, a session table, an object store, a
// request context) with one paid session opened the way a client opens it,
// and the client's builders of session-open and in-session frames.
// Header-only: only the fuzz build includes it. Every check that fails stops
// the fuzzer with a crash (fuzz_scratch::check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/fuzz_test_support.h"
#include "core/jkx_derive.h"
#include "core/wire_codec.h"
#include "directory/session_client.h"
#include "hosting/vault.h"
#include "server/object_store.h"
#include "server/request_listener.h"
#include "server/session_open.h"
#include "server/session_table.h"
#include "testnet/jkx_service.h"

namespace server_fuzz {

using Bytes = std::vector<uint8_t>;
using fuzz_scratch::check;

constexpr uint8_t kKeyId = 2;
// The owner of the paid session's uploads.
constexpr uint8_t kPayerDenomination = 3;
constexpr uint32_t kPayerSerial = 90001;

struct FuzzServer {
  VaultKeySet vault;
  SessionTable table;
  RequestContext context;
  ObjectStore store;
  ContentServerSession session{};  // a paid session opened at start
  Bytes open_frame;                // a valid session-open frame
};

// The client's half of a session open under the vault's key kKeyId.
inline void derive_client_key(const VaultKeySet* vault, JkxKeyContext& x) {
  memcpy(x.cs_id, vault->identity, 16);
  x.key_id = kKeyId;
  x.time_s = (uint64_t)time(nullptr);
  crypto_random_fill(x.nonce, sizeof x.nonce);
  x.share_mask = JKX_NODE_MASK_ALL;
  const VaultKeySlot* slot = vault_find_key(vault, kKeyId);
  check(jkx_server_derive_key(slot->secrets, x.share_mask, x.cs_id, kKeyId, x.coin_bytes, x.time_s, x.nonce, x.key) ==
        0);
  x.key_ready = 1;
}

// A session-open frame for the derived `x`; empty when the builder refuses
// what a client could not send (too few tickets, say).
inline Bytes open_frame(const JkxKeyContext& x, uint8_t iv[CS_IV_LEN], uint8_t tickets_flag, int8_t denomination,
                        uint32_t serial) {
  uint8_t challenge[CS_CHALLENGE_LEN];
  cs_make_iv(iv);
  cs_make_challenge(challenge);
  Bytes f(CS_OPEN_REQUEST_LEN);
  if (cs_session_open_build_v2(0, &x, x.share_mask, tickets_flag, denomination, serial, iv, challenge, 0, f.data()) !=
      RESULT_SUCCESS)
    f.clear();
  return f;
}

// Opens the session through the request handler and marks it paid, so that
// object commands get past the session checks. The open frame.
inline Bytes open_paid_session(FuzzServer* s) {
  JkxKeyContext x;
  memset(&x, 0, sizeof x);
  derive_client_key(&s->vault, x);
  uint8_t iv[CS_IV_LEN];
  Bytes f = open_frame(x, iv, 0, 0, 0);
  check(!f.empty());
  uint8_t* reply = nullptr;
  size_t n = 0;
  check(server_request_handle(&s->context, f.data(), f.size(), &reply, &n) == 0 && reply);
  int32_t status = -1;
  uint8_t refused = 0, version = 0;
  check(cs_session_open_parse(reply, n, x.key, iv, &status, &refused, &version, &s->session) == RESULT_SUCCESS);
  check(status == 250);
  free(reply);
  ServerSession* session = session_acquire(&s->table, s->session.handle);
  check(session != nullptr);
  session->paid = 1;
  session->payer_denomination = kPayerDenomination;
  session->payer_serial = kPayerSerial;
  session_release(&s->table, session);
  crypto_wipe(&x, sizeof x);
  return f;
}

// The vault, a table of `sessions` slots, the store in `store_dir` and the
// context, then the paid session.
inline void start(FuzzServer* s, const std::string& store_dir, size_t sessions) {
  vault_init(&s->vault);
  s->vault.identity[0] = 3;
  be_put32(s->vault.identity + 1, 0x1234);
  VaultKeySlot slot{};
  slot.key_id = kKeyId;
  jkx_service_made_up_secrets(slot.secrets);
  check(vault_put_key(&s->vault, &slot) == 0);
  s->vault.loaded = 1;
  check(session_table_init(&s->table, sessions, 0) == 0);
  request_context_init(&s->context, &s->vault, &s->table);
  check(object_store_open(&s->store, store_dir.c_str()) == 0);
  s->context.object_store = &s->store;
  s->open_frame = open_paid_session(s);
}

// A well-sealed request of the session; empty when the builder refuses it.
inline Bytes sealed_request(const ContentServerSession& session, uint8_t group, uint8_t command, uint64_t counter,
                            const uint8_t* payload, size_t n) {
  uint8_t iv[CS_IV_LEN], challenge[CS_CHALLENGE_LEN];
  cs_make_iv(iv);
  cs_make_challenge(challenge);
  uint8_t* out = nullptr;
  size_t len = 0;
  Bytes f;
  if (cs_session_build_request(2, 0, session.handle, session.session_key, group, command, counter, iv, challenge,
                               n ? payload : nullptr, n, 0, &out, &len) == RESULT_SUCCESS) {
    f.assign(out, out + len);
  }
  free(out);
  return f;
}

// A reply is a 32-byte refusal or a frame as long as its header says.
inline void check_reply(const uint8_t* reply, size_t n) {
  if (!reply) return;
  check(n >= 32);
  if (n == 32 && reply[2] >= SERVER_STATUS_NO_SESSION && reply[2] <= SERVER_STATUS_MALFORMED) return;
  check((size_t)be_get24(reply + 9) + 32 == n);
}

}  // namespace server_fuzz
