// libFuzzer target: server_request_handle with frames as a hostile client
// could send them. Input byte 0 picks the form: the rest as a raw frame; a
// valid session-open frame with the rest XORed over it; a valid in-session
// frame of a live session with the rest XORed over it; a well-sealed
// in-session request whose group, command and payload come from the input
// (so the echo and object paths behind decryption are reached); a script of
// well-sealed object commands run in order ("command, 16-bit length,
// payload" records), so one input can begin, fill, commit, read and delete
// an object; the same script on a fresh store with its payment ledger,
// followed by collector ticks, the locker requests answered by fake nodes
// from the input (see pay_script); or a well-sealed session open paying with
// tickets (25 ticket bytes, the coin's denomination and serial, then the
// redeeming nodes' answers, 6 bytes each). Every reply must be a 32-byte
// refusal or a well-formed reply frame; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_write.h"
#include "coins/gate_hooks.h"
#include "coins/locker.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/fuzz_test_support.h"
#include "core/jkx_derive.h"
#include "core/node_frame.h"
#include "core/wire_codec.h"
#include "directory/session_client.h"
#include "hosting/vault.h"
#include "server/object_store.h"
#include "server/payment_collector.h"
#include "server/payment_ledger.h"
#include "server/request_listener.h"
#include "server/server_fuzz_support.h"
#include "server/session_open.h"
#include "server/session_table.h"
#include "server/ticket_redeem.h"
#include "testnet/jkx_service.h"
#include "testnet/node_request.h"
#include "transfer/object_cmd.h"

namespace {

using fuzz_scratch::check;
using server_fuzz::Bytes;
using server_fuzz::check_reply;
using server_fuzz::derive_client_key;
using server_fuzz::open_frame;

// What the fake redeeming nodes answer: the ticket redemptions of the
// current input.
struct NodeAnswers {
  const uint8_t* redeem = nullptr;
  size_t redeem_length = 0;
};
NodeAnswers g_nodes;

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

// ---------------------------------------------------------------------------
// Fake locker nodes
//
// They decode each locker request with the keys a real node holds (the key
// coin's numbers, or the locker's per-node keys) and answer it sealed under
// the same key, so the collector reads the answers the input chooses.

// The key coin of type-1 locker requests, in a registered wallet; its
// numbers are what the fake nodes know it by.
constexpr int8_t kKeyCoinDenomination = 1;
constexpr uint32_t kKeyCoinSerial = 900000;

void key_coin_an_at(int node, uint8_t out[COIN_AN_SIZE]) {
  for (int i = 0; i < COIN_AN_SIZE; i++) out[i] = (uint8_t)(0x40 + node * 7 + i);
}

// How a fake node answers one request.
enum : uint8_t {
  ANSWER_SEALED = 0,       // the status and body, sealed as the node would
  ANSWER_WRONG_PROOF = 1,  // the same with a proof that does not verify
  ANSWER_NONE = 2,         // no reply (unreachable)
  ANSWER_RAW = 3,          // the body bytes as the whole reply frame
};

struct LockerAnswer {
  uint8_t mode;
  uint8_t status;
  const uint8_t* body;
  size_t body_length;
};

// The answers of the current input: request k (in the order sent) gets
// answers[k % size]; none means every node is unreachable.
struct LockerNodes {
  std::vector<LockerAnswer> answers;
  size_t requests = 0;
  std::vector<std::array<uint8_t, LEDGER_VALUE_SIZE>> values;  // the lockers the script's BEGINs name
};
LockerNodes g_lockers;

bool fake_coin_an(void*, int node, int8_t denomination, uint32_t serial, uint8_t an_out[16]) {
  if (denomination != kKeyCoinDenomination || serial != kKeyCoinSerial) return false;
  key_coin_an_at(node, an_out);
  return true;
}

// A type-2 request names its key by the key's first five bytes, which two
// lockers may share: `context` (a size_t) skips that many matching keys.
bool fake_locker_key(void* context, int node, const uint8_t identity[5], uint8_t key_out[16]) {
  size_t skip = *static_cast<const size_t*>(context);
  for (const auto& value : g_lockers.values) {
    if (locker_value_kind(value.data()) == LOCKER_VALUE_UNUSABLE) continue;
    locker_value_node_key(value.data(), node, key_out);
    if (memcmp(key_out, identity, 5) == 0 && skip-- == 0) return true;
  }
  return false;
}

// Decodes as a node holding every locker of the script: each key that
// matches the request's identity is tried until one opens it.
void decode_as_node(const uint8_t* frame, size_t length, int node, TestnetRequest* request) {
  size_t skip = 0;
  const TestnetKeyLookup keys = {fake_coin_an, fake_locker_key, &skip};
  for (;;) {
    check(testnet_request_decode(frame, length, node, &keys, request) == RESULT_SUCCESS);
    if (request->decoded || !request->key_known || request->enc_type != ENC_TYPE_LOCKER) return;
    testnet_request_free(request);
    skip++;
  }
}

uint8_t* copy_of(const uint8_t* bytes, size_t n) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(n ? n : 1));
  if (copy && n) memcpy(copy, bytes, n);
  return copy;
}

int fake_locker_transport(void*, int node, const uint8_t* frame, size_t length, uint32_t, uint8_t** reply_out,
                          size_t* length_out) {
  TestnetRequest request;
  decode_as_node(frame, length, node, &request);
  // Whatever the input, the server sends only well-formed requests a node
  // can open: the locker's commands, never plain, and a download only under
  // the key coin; and DetectHash (sealed as the wallet's own DetectHash is)
  // for coins a lost download may have left under the collect nonce's numbers.
  check(request.refusal == 0 && request.decoded);
  const bool detect_hash = request.group == DETECT_GROUP && request.command == DETECT_HASH_COMMAND;
  check(request.group == LOCKER_GROUP || detect_hash);
  if (!detect_hash) check(request.enc_type != ENC_TYPE_NONE);
  if (request.command == LOCKER_DOWNLOAD_COMMAND) check(request.enc_type == ENC_TYPE_KEY_COIN);
  int rc = -1;
  if (!g_lockers.answers.empty()) {
    const LockerAnswer& a = g_lockers.answers[g_lockers.requests++ % g_lockers.answers.size()];
    if (a.mode == ANSWER_RAW && a.body_length > 0) {
      *reply_out = copy_of(a.body, a.body_length);
      *length_out = a.body_length;
      rc = *reply_out ? 0 : -1;
    } else if (a.mode == ANSWER_SEALED || a.mode == ANSWER_WRONG_PROOF) {
      uint8_t* reply = nullptr;
      size_t n = 0;
      const uint32_t flags = a.mode == ANSWER_WRONG_PROOF ? (uint32_t)TESTNET_REPLY_WRONG_PROOF : 0u;
      if (testnet_reply_build(&request, node, a.status, a.body, a.body_length, 0, flags, &reply, &n) ==
          RESULT_SUCCESS) {
        *reply_out = copy_of(reply, n);
        *length_out = n;
        rc = *reply_out ? 0 : -1;
        kaldu_frame_free(reply, n);
      }
    }
  }
  testnet_request_free(&request);
  return rc;
}

// Answer records: mode, status, 16-bit body length, body (cut at the end).
void read_answers(const uint8_t* p, size_t n) {
  while (n >= 4) {
    LockerAnswer a{(uint8_t)(p[0] % 4), p[1], p + 4, std::min<size_t>(be_get16(p + 2), n - 4)};
    g_lockers.answers.push_back(a);
    p += 4 + a.body_length;
    n -= 4 + a.body_length;
  }
}

// The locker values of the script's BEGIN records, for the type-2 keys.
void read_locker_values(const uint8_t* p, size_t n) {
  constexpr size_t kLockerAt = OBJECT_HEAD_SIZE + 32;  // head, transfer id, object id
  while (n >= 3) {
    const size_t length = std::min<size_t>(be_get16(p + 1), n - 3);
    if (p[0] == OBJECT_CMD_BEGIN && length >= kLockerAt + LEDGER_VALUE_SIZE) {
      std::array<uint8_t, LEDGER_VALUE_SIZE> value;
      memcpy(value.data(), p + 3 + kLockerAt, value.size());
      g_lockers.values.push_back(value);
    }
    p += 3 + length;
    n -= 3 + length;
  }
}

// A registered wallet holding the key coin, authentic on every node; the
// wallet write gate wired as the server program wires it.
std::string make_key_wallet() {
  coins_install_gate_hooks();
  const std::string wallet = fuzz_scratch::folder() + "/wallets/Keys";
  check(wallet_create_folders(wallet.c_str()) == RESULT_SUCCESS);
  CoinRecord coin;
  memset(&coin, 0, sizeof coin);
  coin.denomination = kKeyCoinDenomination;
  coin.serial_number = kKeyCoinSerial;
  for (int n = 0; n < COIN_NODE_COUNT; n++) {
    key_coin_an_at(n, coin.an[n]);
    coin.node_status[n] = COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
  }
  char bank[512], name[256];
  check(wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank) == RESULT_SUCCESS);
  check(coin_file_name_for_coin(name, sizeof name, coin.denomination, coin.serial_number, nullptr) ==
        RESULT_SUCCESS);
  check(coin_file_write_atomic((std::string(bank) + "/" + name).c_str(), &coin) == RESULT_SUCCESS);
  check(wallet_registry_add(wallet.c_str(), 0) == RESULT_SUCCESS);
  crypto_wipe(&coin, sizeof coin);
  return fuzz_scratch::folder() + "/wallets";
}

struct Server : server_fuzz::FuzzServer {
  LedgerNodeAddress nodes[LEDGER_NODE_COUNT] = {};
  std::string wallets_root;
  TicketRedeemer redeemer{nullptr, fake_redeem_batch, nullptr, 0};
};

Server* server() {
  static Server* s = [] {
    Server* p = new Server();
    server_fuzz::start(p, fuzz_scratch::path("store"), 4);
    for (LedgerNodeAddress& n : p->nodes) {
      memcpy(n.host, "127.0.0.1", 10);
      n.port = 1;
      n.present = 1;
    }
    p->wallets_root = make_key_wallet();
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
  return server_fuzz::sealed_request(s->session, group, command, counter, payload, n);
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

// The ledger's clock: what the current pay script says it is.
uint64_t g_ledger_now = 0;
uint64_t ledger_clock() { return g_ledger_now; }

// The coin rule over every entry: a verdict stands on 13 nodes (paid on 13,
// or coins 13 nodes pass under the collect nonce's numbers, which are kept
// and counted).
void check_verdicts(PaymentLedger* ledger) {
  RecursiveMutexLock guard(ledger->lock);
  for (const LedgerEntry& e : ledger->entries) {
    if (e.state == LEDGER_PAID) check(e.paid_count >= COIN_NODE_QUORUM || e.amount_collected > 0);
    if (e.state == LEDGER_EMPTY) check(e.empty_count >= COIN_NODE_QUORUM && e.paid_count == 0);
  }
}

// A script on a fresh store with its payment ledger, then collector ticks.
// Input: a flags byte (bit 0: no wallets_root, so no key coin: peeks go
// under the locker's own keys and nothing is collected; bits 1-2: ticks
// after the first; bit 3: ticks a day and an hour apart, else a second), a
// 16-bit length of answer records (read_answers), then the script.
void pay_script(Server* s, const uint8_t* p, size_t n, uint64_t* counter) {
  if (n < 3) return;
  const uint8_t flags = p[0];
  const size_t answers_length = std::min<size_t>(be_get16(p + 1), n - 3);
  const uint8_t* script = p + 3 + answers_length;
  const size_t script_length = n - 3 - answers_length;
  g_lockers = LockerNodes{};
  read_answers(p + 3, answers_length);
  read_locker_values(script, script_length);

  const std::string dir = fuzz_scratch::folder() + "/pay";
  std::unique_ptr<ObjectStore> store(new ObjectStore());
  std::unique_ptr<PaymentLedger> ledger(new PaymentLedger());
  g_ledger_now = (uint64_t)time(nullptr);
  ledger->clock = ledger_clock;
  check(object_store_open(store.get(), dir.c_str()) == 0);
  check(payment_ledger_open(ledger.get(), store.get(), dir.c_str()) == 0);
  payment_ledger_set_transport(ledger.get(), s->nodes, fake_locker_transport, nullptr);
  if (!(flags & 1)) payment_ledger_set_wallets_root(ledger.get(), s->wallets_root.c_str());
  ObjectStore* const shared = s->context.object_store;
  s->context.object_store = store.get();

  run_script(s, script, script_length, counter);
  const int ticks = 1 + ((flags >> 1) & 3);
  const uint64_t step = (flags & 8) ? PAYMENT_GRACE_SECONDS + PAYMENT_RETRY_SECONDS : 1;
  for (int i = 0; i < ticks; i++) {
    if (i > 0) g_ledger_now += step;
    payment_collector_tick(ledger.get(), g_ledger_now);
    check_verdicts(ledger.get());
  }

  s->context.object_store = shared;
  payment_ledger_close(ledger.get());
  object_store_close(store.get());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  g_lockers = LockerNodes{};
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
    derive_client_key(&s->vault, derived);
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
    case 5:
      pay_script(s, rest, rest_size, &counter);
      return 0;
    case 6:
      ticket_open(s, rest, rest_size);
      return 0;
    default:
      return 0;
  }
  handle(s, frame);
  return 0;
}
