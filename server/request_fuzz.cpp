// libFuzzer target: server_request_handle with frames as a hostile client
// could send them. Input byte 0 picks the form: the rest as a raw frame; a
// valid session-open frame with the rest XORed over it; a valid in-session
// frame of a live session with the rest XORed over it; or a well-sealed
// in-session request whose group, command and payload come from the input
// (so the echo and object paths behind decryption are reached). Every reply
// must be a 32-byte refusal or a well-formed reply frame; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

namespace {

using fuzz_scratch::check;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kKeyId = 2;

struct Server {
  VaultKeySet vault;
  SessionTable table;
  RequestContext context;
  ObjectStore store;
  ContentServerSession session{};  // a free session opened at start
  Bytes open_frame;                // a valid session-open frame
};

Bytes build_open(Server* s) {
  JkxKeyContext x;
  memset(&x, 0, sizeof x);
  memcpy(x.cs_id, s->vault.identity, 16);
  x.key_id = kKeyId;
  x.time_s = (uint64_t)time(nullptr);
  crypto_random_fill(x.nonce, sizeof x.nonce);
  x.share_mask = JKX_NODE_MASK_ALL;
  const VaultKeySlot* slot = vault_find_key(&s->vault, kKeyId);
  check(jkx_server_derive_key(slot->secrets, x.share_mask, x.cs_id, kKeyId, x.coin_bytes, x.time_s, x.nonce, x.key) ==
        0);
  x.key_ready = 1;
  uint8_t iv[CS_IV_LEN], challenge[CS_CHALLENGE_LEN];
  cs_make_iv(iv);
  cs_make_challenge(challenge);
  Bytes f(CS_OPEN_REQUEST_LEN);
  check(cs_session_open_build_v2(0, &x, x.share_mask, 0, 0, 0, iv, challenge, 0, f.data()) == RESULT_SUCCESS);
  uint8_t* reply = nullptr;
  size_t n = 0;
  check(server_request_handle(&s->context, f.data(), f.size(), &reply, &n) == 0 && reply);
  int32_t status = -1;
  uint8_t refused = 0, version = 0;
  check(cs_session_open_parse(reply, n, x.key, iv, &status, &refused, &version, &s->session) == RESULT_SUCCESS);
  check(status == 250);
  free(reply);
  // Paid, so that object commands get past the session checks.
  ServerSession* session = session_acquire(&s->table, s->session.handle);
  check(session != nullptr);
  session->paid = 1;
  session->payer_denomination = 3;
  session->payer_serial = 90001;
  session_release(&s->table, session);
  crypto_wipe(&x, sizeof x);
  return f;
}

Server* server() {
  static Server* s = [] {
    Server* p = new Server();
    vault_init(&p->vault);
    p->vault.identity[0] = 3;
    be_put32(p->vault.identity + 1, 0x1234);
    VaultKeySlot slot{};
    slot.key_id = kKeyId;
    jkx_service_made_up_secrets(slot.secrets);
    check(vault_put_key(&p->vault, &slot) == 0);
    p->vault.loaded = 1;
    check(session_table_init(&p->table, 4, 0) == 0);
    request_context_init(&p->context, &p->vault, &p->table);
    check(object_store_open(&p->store, fuzz_scratch::path("store").c_str()) == 0);
    p->context.object_store = &p->store;
    p->open_frame = build_open(p);
    return p;
  }();
  return s;
}

Bytes xor_over(Bytes base, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size && i < base.size(); i++) base[i] ^= data[i];
  return base;
}

Bytes sealed_request(const Server* s, uint8_t group, uint8_t command, uint64_t counter, const uint8_t* payload,
                     size_t n) {
  uint8_t iv[CS_IV_LEN], challenge[CS_CHALLENGE_LEN];
  cs_make_iv(iv);
  cs_make_challenge(challenge);
  uint8_t* out = nullptr;
  size_t len = 0;
  Bytes f;
  if (cs_session_build_request(2, 0, s->session.handle, s->session.session_key, group, command, counter, iv, challenge,
                               n ? payload : nullptr, n, 0, &out, &len) == RESULT_SUCCESS) {
    f.assign(out, out + len);
  }
  free(out);
  return f;
}

void check_reply(const uint8_t* reply, size_t n) {
  if (!reply) return;
  check(n >= 32);
  if (n == 32 && reply[2] >= SERVER_STATUS_NO_SESSION && reply[2] <= SERVER_STATUS_MALFORMED) return;
  check((size_t)be_get24(reply + 9) + 32 == n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Server* s = server();
  const uint8_t* rest = data + 1;
  const size_t rest_size = size - 1;
  Bytes frame;
  static uint64_t counter = 1000;
  switch (data[0] % 4) {
    case 0:
      frame.assign(rest, rest + rest_size);
      break;
    case 1:
      frame = xor_over(s->open_frame, rest, rest_size);
      break;
    case 2:
      frame = xor_over(sealed_request(s, 0, 0, ++counter, rest, rest_size > 64 ? 64 : rest_size), rest, rest_size);
      break;
    default:
      if (rest_size < 2) return 0;
      frame = sealed_request(s, rest[0] % 8 == 0 ? 0 : 6, rest[0] % 8 == 0 ? 0 : rest[1], ++counter, rest + 2,
                             rest_size - 2);
      break;
  }
  if (frame.empty()) return 0;
  uint8_t* reply = nullptr;
  size_t n = 0;
  if (server_request_handle(&s->context, frame.data(), frame.size(), &reply, &n) == 0) check_reply(reply, n);
  if (reply) {
    crypto_wipe(reply, n);
    free(reply);
  }
  return 0;
}
