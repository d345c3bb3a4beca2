// libFuzzer target: server_request_handle with frames as a hostile client
// could send them. Input byte 0 picks the form: the rest as a raw frame; a
// valid session-open frame with the rest XORed over it; a valid in-session
// frame of a live session with the rest XORed over it; a well-sealed
// in-session request whose group, command and payload come from the input
// (so the echo and object paths behind decryption are reached); a script of
// well-sealed object commands run in order ("command, 16-bit length,
// payload" records), so one input can begin, fill, commit, read and delete
// an object; the same script with the payment ledger attached, its node
// replies (a 16-bit length and the bytes, first) from the input, followed by
// a collector tick; or a well-sealed session open paying with tickets
// (25 ticket bytes, the coin's denomination and serial, then the redeeming
// nodes' answers, 6 bytes each). Every reply must be a 32-byte refusal or a
// well-formed reply frame; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <vector>

#include "core/crypto.h"
#include "core/fuzz_test_support.h"
#include "core/jkx_derive.h"
#include "core/wire_codec.h"
#include "directory/session_client.h"
#include "hosting/vault.h"
#include "server/object_store.h"
#include "server/payment_collector.h"
#include "server/payment_ledger.h"
#include "server/request_listener.h"
#include "server/session_open.h"
#include "server/session_table.h"
#include "server/ticket_redeem.h"
#include "testnet/jkx_service.h"

namespace {

using fuzz_scratch::check;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kKeyId = 2;

// What the fake nodes answer: the ledger's locker requests and the ticket
// redemptions of the current input.
struct NodeAnswers {
  const uint8_t* reply = nullptr;
  size_t reply_length = 0;
  const uint8_t* redeem = nullptr;
  size_t redeem_length = 0;
};
NodeAnswers g_nodes;

int fake_node_transport(void*, int, const uint8_t*, size_t, uint32_t, uint8_t** reply_out, size_t* length_out) {
  if (g_nodes.reply_length == 0) return -1;
  *reply_out = static_cast<uint8_t*>(malloc(g_nodes.reply_length));
  if (!*reply_out) return -1;
  memcpy(*reply_out, g_nodes.reply, g_nodes.reply_length);
  *length_out = g_nodes.reply_length;
  return 0;
}

// Node i's answer: 6 bytes (confirmed flag, denomination, serial) at 6 * i.
bool node_answer(int node, uint32_t* confirmed, int8_t* denomination, uint32_t* serial) {
  const size_t at = 6 * (size_t)node;
  if (at + 6 > g_nodes.redeem_length) return false;
  const uint8_t* a = g_nodes.redeem + at;
  *confirmed = a[0] & 1;
  *denomination = (int8_t)a[1];
  *serial = be_get32(a + 2);
  return true;
}

int fake_redeem_batch(const uint32_t tickets[REDEEM_NODE_COUNT], int8_t, uint32_t, void*, RedeemResult* out) {
  memset(out, 0, sizeof *out);
  if (g_nodes.redeem_length == 0) return -1;
  for (int i = 0; i < REDEEM_NODE_COUNT; i++) {
    RedeemNode& n = out->nodes[i];
    if (tickets[i] == 0) continue;
    n.answered = node_answer(i, &n.success, &n.denomination, &n.serial) ? 1 : 0;
  }
  return 0;
}

struct Server {
  VaultKeySet vault;
  SessionTable table;
  RequestContext context;
  ObjectStore store;
  PaymentLedger ledger;
  TicketRedeemer redeemer{nullptr, fake_redeem_batch, nullptr, 0};
  ContentServerSession session{};  // a free session opened at start
  Bytes open_frame;                // a valid session-open frame
};

// The client's half of a session open under the vault's key `kKeyId`.
void derive_client_key(Server* s, JkxKeyContext& x) {
  memcpy(x.cs_id, s->vault.identity, 16);
  x.key_id = kKeyId;
  x.time_s = (uint64_t)time(nullptr);
  crypto_random_fill(x.nonce, sizeof x.nonce);
  x.share_mask = JKX_NODE_MASK_ALL;
  const VaultKeySlot* slot = vault_find_key(&s->vault, kKeyId);
  check(jkx_server_derive_key(slot->secrets, x.share_mask, x.cs_id, kKeyId, x.coin_bytes, x.time_s, x.nonce, x.key) ==
        0);
  x.key_ready = 1;
}

// A session-open frame for the derived `x`; empty when the builder refuses
// what a client could not send (too few tickets, say).
Bytes open_frame(const JkxKeyContext& x, uint8_t iv[CS_IV_LEN], uint8_t tickets_flag, int8_t denomination,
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

Bytes build_open(Server* s) {
  JkxKeyContext x;
  memset(&x, 0, sizeof x);
  derive_client_key(s, x);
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
    // Opened after the free session, so the ledger's store link is set only
    // while a script asks for it.
    check(payment_ledger_open(&p->ledger, &p->store, fuzz_scratch::path("store").c_str()) == 0);
    LedgerNodeAddress nodes[LEDGER_NODE_COUNT] = {};
    for (LedgerNodeAddress& n : nodes) {
      memcpy(n.host, "127.0.0.1", 10);
      n.port = 1;
      n.present = 1;
    }
    payment_ledger_set_transport(&p->ledger, nodes, fake_node_transport, nullptr);
    p->store.ledger = nullptr;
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

void handle(Server* s, const Bytes& frame) {
  if (frame.empty()) return;
  uint8_t* reply = nullptr;
  size_t n = 0;
  if (server_request_handle(&s->context, frame.data(), frame.size(), &reply, &n) == 0) check_reply(reply, n);
  if (reply) {
    crypto_wipe(reply, n);
    free(reply);
  }
}

// Object-command records, each sealed and handled in order.
void run_script(Server* s, const uint8_t* p, size_t n, uint64_t* counter) {
  while (n >= 3) {
    const uint8_t command = p[0];
    size_t length = be_get16(p + 1);
    p += 3;
    n -= 3;
    if (length > n) length = n;
    handle(s, sealed_request(s, 6, command, ++*counter, p, length));
    p += length;
    n -= length;
  }
}

// A ticket-paid session open on a table of its own, answered by the fake
// batch redeemer (the per-node form differs only in its threads, 25 of them
// per input, far too slow here); the table is emptied again so every input finds room.
void ticket_open(Server* s, const uint8_t* p, size_t n) {
  if (n < REDEEM_NODE_COUNT + 5) return;
  static SessionTable table;
  static RequestContext context;
  static bool ready = false;
  if (ready) {
    request_context_release(&context);
    session_table_free(&table);
  }
  check(session_table_init(&table, 2, 0) == 0);
  request_context_init(&context, &s->vault, &table);
  ready = true;
  context.redeemer = &s->redeemer;
  // The client's key is derived once a minute: the server's own derivation
  // is what is under test, and each context starts with no opens seen.
  static JkxKeyContext derived;
  if (derived.time_s + 60 < (uint64_t)time(nullptr)) {
    memset(&derived, 0, sizeof derived);
    derive_client_key(s, derived);
  }
  JkxKeyContext x = derived;
  for (int i = 0; i < REDEEM_NODE_COUNT; i++) x.tickets[i] = p[i] ? 0x10000u + p[i] : 0;
  const int8_t denomination = (int8_t)p[REDEEM_NODE_COUNT];
  const uint32_t serial = be_get32(p + REDEEM_NODE_COUNT + 1);
  g_nodes.redeem = p + REDEEM_NODE_COUNT + 5;
  g_nodes.redeem_length = n - (REDEEM_NODE_COUNT + 5);
  uint8_t iv[CS_IV_LEN];
  const Bytes f = open_frame(x, iv, 1, denomination, serial);
  uint8_t* reply = nullptr;
  size_t length = 0;
  if (!f.empty() && server_request_handle(&context, f.data(), f.size(), &reply, &length) == 0 && reply) {
    int32_t status = -1;
    uint8_t refused = 0, version = 0;
    ContentServerSession session{};
    cs_session_open_parse(reply, length, x.key, iv, &status, &refused, &version, &session);
    crypto_wipe(&session, sizeof session);
  }
  if (reply) {
    crypto_wipe(reply, length);
    free(reply);
  }
  crypto_wipe(&x, sizeof x);
  g_nodes = NodeAnswers{};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Server* s = server();
  const uint8_t* rest = data + 1;
  const size_t rest_size = size - 1;
  Bytes frame;
  static uint64_t counter = 1000;
  switch (data[0] % 8) {
    case 0:
      frame.assign(rest, rest + rest_size);
      break;
    case 1:
      frame = xor_over(s->open_frame, rest, rest_size);
      break;
    case 2:
      frame = xor_over(sealed_request(s, 0, 0, ++counter, rest, rest_size > 64 ? 64 : rest_size), rest, rest_size);
      break;
    case 3:
      if (rest_size < 2) return 0;
      frame = sealed_request(s, rest[0] % 8 == 0 ? 0 : 6, rest[0] % 8 == 0 ? 0 : rest[1], ++counter, rest + 2,
                             rest_size - 2);
      break;
    case 4:
      run_script(s, rest, rest_size, &counter);
      return 0;
    case 5: {
      if (rest_size < 2) return 0;
      const size_t reply_length = std::min<size_t>(be_get16(rest), rest_size - 2);
      g_nodes.reply = rest + 2;
      g_nodes.reply_length = reply_length;
      s->store.ledger = &s->ledger;
      run_script(s, rest + 2 + reply_length, rest_size - 2 - reply_length, &counter);
      payment_collector_tick(&s->ledger, (uint64_t)time(nullptr));
      s->store.ledger = nullptr;
      g_nodes = NodeAnswers{};
      return 0;
    }
    case 6:
      ticket_open(s, rest, rest_size);
      return 0;
    default:
      return 0;
  }
  handle(s, frame);
  return 0;
}
