/*
 * Records on disk, per wallet, the old and proposed numbers of coins going through POWN, so that
 * an interrupted run can be decided later from the files alone. Writing goes through encode and
 * store, and reading reverses the same byte layout. Recovery matches journal entries with files in
 * Suspect, asks the nodes which number they hold, repeats POWN where the old one remains, and
 * saves the decided coins before moving them to Grade. It does not delete journals: settling and
 * forgetting do that, by filtering entries through keep_entries. The state shared between calls is
 * the journal files and wallet folders themselves, so the order of saves, moves and removals is
 * what keeps a coin recoverable.
 */
#include "coins/deposit_journal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_write.h"
#include "coins/coin_pown.h"
#include "coins/key_coin.h"
#include "coins/locker_journal.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/atomic_file.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"

namespace {

#ifdef OMBRIX_FAILPOINTS
// Countdown to the call that must report an unconfirmed sync; zero means disarmed. It is atomic
// because each call both tests and lowers it.
std::atomic<int> g_sync_fail_in{0};
#endif

// Test builds: whether this save-then-grade call is the one told to report
// an unconfirmed sync.
bool sync_fails_here() {
#ifdef OMBRIX_FAILPOINTS
  // Each call takes one step off the countdown and only the call that sees 1 fails. Armed with 3,
  // the first call sees 3, the second 2, and the third sees 1 and returns true; later calls see 0
  // and return false. A failed exchange reloads left, so the loop retries with the current value.
  int left = g_sync_fail_in.load();
  while (left > 0 && !g_sync_fail_in.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
#else
  return false;
#endif
}

constexpr int kNodes = COIN_NODE_COUNT;
// Bytes of one coin's numbers over all nodes. Whole an and pan arrays are copied with this size,
// in memory and in the file format alike.
constexpr size_t kAnBlock = (size_t)COIN_NODE_COUNT * COIN_AN_SIZE;

bool journal_dir(const char* wallet, char* out, size_t size) {
  int n = snprintf(out, size, "%s/%s", wallet, DEPOSIT_JOURNAL_DIR);
  // snprintf returns the length it wanted to write, so a result of size or more means the path was
  // cut and must not be used.
  return n > 0 && (size_t)n < size;
}

bool is_journal_name(const char* name) {
  // The strict length test demands at least one character between prefix and extension, and it
  // also keeps name + len - elen inside the string. Names with a leading dot are not taken as
  // journals.
  const size_t len = strlen(name), plen = strlen(DEPOSIT_JOURNAL_PREFIX), elen = strlen(DEPOSIT_JOURNAL_EXTENSION);
  return name[0] != '.' && len > plen + elen && strncmp(name, DEPOSIT_JOURNAL_PREFIX, plen) == 0 &&
         strcmp(name + len - elen, DEPOSIT_JOURNAL_EXTENSION) == 0;
}

// Takes a snapshot of the paths before anything is opened, so callers may remove or rewrite
// journals while looping over the result. The order is whatever readdir gives. A directory that
// cannot be opened yields an empty list, which callers handle like a wallet without journals.
std::vector<std::string> journal_paths(const char* wallet) {
  std::vector<std::string> out;
  char dir[FS_PATH_SIZE];
  if (wallet == nullptr || !journal_dir(wallet, dir, sizeof dir)) return out;
  DIR* d = opendir(dir);
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d))
    if (is_journal_name(e->d_name)) out.push_back(std::string(dir) + "/" + e->d_name);
  closedir(d);
  return out;
}

// Encodes entries into the journal bytes (header, seal, body).
CoreResult encode(const DepositJournal& j, std::vector<uint8_t>* out) {
  // The body is the 16 bytes of ad followed by fixed-size entries: denomination (1 byte), serial
  // number (4 bytes, little endian), name field, old numbers, proposed numbers.
  // deposit_journal_read uses the same offsets, so a change here needs the same change there and a
  // new version byte.
  std::vector<uint8_t> body;
  body.resize(16 + j.count * (size_t)DEPOSIT_JOURNAL_ENTRY_SIZE);
  uint8_t* p = body.data();
  memcpy(p, j.ad, 16);
  p += 16;
  for (size_t i = 0; i < j.count; ++i) {
    const DepositJournalEntry& e = j.entries[i];
    p[0] = (uint8_t)e.denomination;
    le_put32(p + 1, e.serial_number);
    memset(p + 5, 0, DEPOSIT_JOURNAL_NAME_SIZE);
    // At most one byte less than the field is copied over zeros, so a stored name keeps its
    // terminator even when the source fills the whole field.
    memcpy(p + 5, e.file_name, strnlen(e.file_name, DEPOSIT_JOURNAL_NAME_SIZE - 1));
    memcpy(p + 5 + DEPOSIT_JOURNAL_NAME_SIZE, e.an, kAnBlock);
    memcpy(p + 5 + DEPOSIT_JOURNAL_NAME_SIZE + kAnBlock, e.pan, kAnBlock);
    p += DEPOSIT_JOURNAL_ENTRY_SIZE;
  }
  // Sealed whenever the wallets hold Type 10 files, with the session's key.
  bool sealed = t10_wallet_has_encrypted_files();
  // The header stays in clear so a reader can learn whether there is a seal before it has a key.
  // It is also passed to AES-GCM as additional authenticated data, so it must be complete before
  // encryption: a flag or count altered afterwards makes the decryption fail.
  uint8_t header[DEPOSIT_JOURNAL_HEADER_SIZE] = {0};
  memcpy(header, DEPOSIT_JOURNAL_MAGIC, 4);
  header[4] = DEPOSIT_JOURNAL_VERSION;
  header[5] = sealed ? 1 : 0;
  header[6] = j.sum_mode ? 1 : 0;
  le_put32(header + 8, (uint32_t)j.count);
  out->assign(header, header + sizeof header);
  if (sealed) {
    T10Authority authority;
    memset(&authority, 0, sizeof authority);
    // When the wallets are encrypted and no key is available, writing fails with RESULT_LOCKED
    // instead of falling back to a journal with the numbers in clear.
    if (t10_authority_capture(&authority) != RESULT_SUCCESS || !authority.valid) {
      t10_authority_wipe(&authority);
      crypto_wipe(body.data(), body.size());
      log_error(LOG_CMD, "POWN journal: wallets are encrypted and no key is held");
      return RESULT_LOCKED;
    }
    // Seal layout: salt at byte 0, nonce at 16, tag from 28. The salt lets the reader find the
    // matching key. The nonce is drawn anew on each encoding, rewrites included, because GCM must
    // not reuse a nonce under one key.
    uint8_t seal[DEPOSIT_JOURNAL_SEAL_SIZE];
    memcpy(seal, authority.salt, 16);
    crypto_random_fill(seal + 16, 12);
    CoreResult rc =
        crypto_aes256_gcm_encrypt(authority.key, seal + 16, header, sizeof header, body.data(), body.size(), seal + 28);
    t10_authority_wipe(&authority);
    if (rc != RESULT_SUCCESS) {
      crypto_wipe(body.data(), body.size());
      return rc;
    }
    out->insert(out->end(), seal, seal + sizeof seal);
  }
  // The body is in clear or was encrypted in place, so the same append serves both cases. Without
  // a seal it directly follows the header, which is how the reader computes its offset.
  out->insert(out->end(), body.begin(), body.end());
  crypto_wipe(body.data(), body.size());
  return RESULT_SUCCESS;
}

// Serves the first write and later rewrites alike, replacing the file at j.path through
// atomic_file_write. RESULT_DURABILITY_UNCERTAIN is passed up without an error log because it
// means an unconfirmed sync, not a failed write; callers must tell the two apart.
CoreResult store(const DepositJournal& j) {
  std::vector<uint8_t> bytes;
  CoreResult rc = encode(j, &bytes);
  if (rc != RESULT_SUCCESS) return rc;
  char message[128];
  rc = atomic_file_write(j.path, bytes.data(), bytes.size(), 0600, message, sizeof message);
  // An unsealed journal has the numbers in clear in this buffer, so it is wiped whether or not the
  // write worked.
  crypto_wipe(bytes.data(), bytes.size());
  if (rc != RESULT_SUCCESS && rc != RESULT_DURABILITY_UNCERTAIN)
    log_error(LOG_CMD, "POWN journal: cannot write %s: %s", j.path, message);
  return rc;
}

// Coins (denomination, serial number) -> file name in one wallet folder.
struct FolderCoin {
  // Name, denomination and serial number are compared together when a file is matched with a
  // journal entry; a file with the right name but another coin inside is no match.
  std::string name;
  int8_t dn;
  uint32_t sn;
};
// The folder's single coins into *out; false when the folder could not be
// read (a failed scan is no list: nothing may be removed on its strength).
bool folder_coins(const char* wallet, int index, std::vector<FolderCoin>* out) {
  out->clear();
  CoinFileList list{};
  if (wallet_scan_folder_lenient(wallet, index, &list) != RESULT_SUCCESS) return false;
  bool ok = true;
  // Running out of memory is caught here so that the scanned list is still freed. The partly
  // filled result is then reported as a failure, because a short list would make waiting coins
  // look absent.
  try {
    for (size_t i = 0; i < list.count; ++i) {
      const CoinFileEntry& e = list.entries[i];
      if (e.file_name[0] != '.' && e.serial_number != 0) out->push_back({e.file_name, e.denomination, e.serial_number});
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  coin_file_list_free(&list);
  return ok;
}

// The file of that name in Grade, if any, to Trash: true when none is left.
bool grade_copy_to_trash(const char* wallet, const char* file_name) {
  char grade[WALLET_PATH_SIZE];
  // A path that cannot be built counts as "a copy may remain", so the caller keeps the coin in
  // Suspect.
  if (wallet_folder_path(wallet, WALLET_FOLDER_GRADE, grade, sizeof grade) != RESULT_SUCCESS) return false;
  const std::string path = std::string(grade) + "/" + file_name;
  if (!file_io_exists_nofollow(path.c_str())) return true;
  const CoreResult rc = wallet_trash_coin_file(wallet, file_name, WALLET_FOLDER_GRADE);
  if (rc != RESULT_SUCCESS) return false;
  log_info(LOG_CMD, "POWN journal: the copy of %s a stopped move left in Grade went to Trash", file_name);
  return true;
}

// Which number a node holds for a coin, as the probe found.
enum Held : uint8_t { HELD_ERROR = 0, HELD_OLD = 1, HELD_PAN = 2, HELD_NEITHER = 3 };

// A node status carries an outcome and a verdict. Both are needed: a node that answered and
// rejected a number tells something about the coin, while one that gave no usable answer tells
// nothing.
bool answered(uint8_t status) { return coin_node_status_outcome(status) == COIN_OUTCOME_SUCCESS; }
bool passed(uint8_t status) { return coin_node_status_verdict(status) == COIN_VERDICT_AUTHENTIC; }

// DetectHash twice (proposed numbers, then old ones): no number travels and
// no key is needed. held[c][node].
CoreResult probe(const std::vector<DepositJournalEntry*>& coins, std::vector<std::vector<uint8_t>>* held) {
  // Works in two passes over the same coins and combines them only when both are complete. If
  // either pass fails, the entries of held remain HELD_ERROR and the error is returned, so no coin
  // is judged on half a probe.
  const int count = (int)coins.size();
  held->assign((size_t)count, std::vector<uint8_t>(kNodes, HELD_ERROR));
  std::vector<CoinRecord> records((size_t)count);
  std::vector<DetectCoinResult> with_pan((size_t)count), with_old((size_t)count);
  for (int pass = 0; pass < 2; ++pass) {
    for (int c = 0; c < count; ++c) {
      CoinRecord& r = records[(size_t)c];
      memset(&r, 0, sizeof r);
      r.denomination = coins[(size_t)c]->denomination;
      r.serial_number = coins[(size_t)c]->serial_number;
      // The detection call checks the number found in the record's an field, so the proposed
      // number is placed there for the first pass and the old one for the second.
      memcpy(r.an, pass == 0 ? coins[(size_t)c]->pan : coins[(size_t)c]->an, kAnBlock);
    }
    DetectSummary summary;
    CoreResult rc = RESULT_SUCCESS;
    for (int start = 0; start < count && rc == RESULT_SUCCESS; start += DETECT_HASH_MAX_COINS) {
      // The last batch takes what is left. With a limit of 100, for example, 250 coins go out as
      // 100, 100 and 50, and results land at the same offsets as their records.
      const int n = count - start < DETECT_HASH_MAX_COINS ? count - start : DETECT_HASH_MAX_COINS;
      rc = detect_hash_execute(records.data() + start, n, &summary, (pass == 0 ? with_pan : with_old).data() + start,
                               nullptr);
    }
    // The records hold real numbers, so they are wiped before the result is examined and the error
    // return leaves none behind.
    crypto_wipe(records.data(), records.size() * sizeof(CoinRecord));
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "POWN journal: probe failed (%d)", rc);
      return rc;
    }
  }
  for (int c = 0; c < count; ++c) {
    for (int i = 0; i < kNodes; ++i) {
      const uint8_t a = with_pan[(size_t)c].node_status[i], b = with_old[(size_t)c].node_status[i];
      uint8_t& h = (*held)[(size_t)c][(size_t)i];
      // A pass on the proposed number wins even when the other question got no answer.
      // HELD_NEITHER needs two definite rejections: if the proposed number was rejected but the
      // question about the old one timed out, the node may still hold the old one, so the result
      // is HELD_ERROR.
      if (answered(a) && passed(a))
        h = HELD_PAN;
      else if (answered(b) && passed(b))
        h = HELD_OLD;
      else if (answered(a) && answered(b))
        h = HELD_NEITHER;
      else
        h = HELD_ERROR;
    }
  }
  return RESULT_SUCCESS;
}

// POWN again with the same proposed numbers, per node only for the coins
// whose old number that node still holds.
struct RepeatContext {
  // Borrowed from the caller, so the vector and the journal entries it points to must outlive
  // executor_run.
  const std::vector<DepositJournalEntry*>* coins;
  // The order inside a set fixes the order of coins in that node's request, and so the meaning of
  // each flag in its reply.
  std::vector<int> sets[kNodes];  // coin indices per node
  bool sum_mode;
  // The journalled value, not a fresh one, so the repeated request is built from the same data
  // that was recorded.
  uint8_t ad[16];
};

// Builds the request for one node from its own coin set. On success the allocated body passes to
// the caller through body_out. The plain form sends old and proposed number for each coin; the sum
// form sends only denomination and serial number per coin, then one combined old number and the ad
// bytes.
CoreResult repeat_body(int node, uint8_t** body_out, size_t* length_out, void* user) {
  RepeatContext* ctx = static_cast<RepeatContext*>(user);
  if (ctx == nullptr || node < 0 || node >= kNodes) return RESULT_INVALID_PARAM;
  const std::vector<int>& set = ctx->sets[node];
  const size_t n = set.size();
  const size_t length = ctx->sum_mode ? n * POWN_SUM_COIN_SIZE + POWN_SUM_TAIL_SIZE : n * POWN_COIN_SIZE;
  // At least one byte is requested, so a null pointer can only mean that memory ran out and not
  // that the body was empty.
  uint8_t* body = static_cast<uint8_t*>(calloc(1, length == 0 ? 1 : length));
  if (body == nullptr) return RESULT_MEMORY_ERROR;
  uint8_t* p = body;
  uint8_t sum[COIN_AN_SIZE] = {0};
  for (int c : set) {
    const DepositJournalEntry* e = (*ctx->coins)[(size_t)c];
    p[0] = (uint8_t)e->denomination;
    be_put32(p + 1, e->serial_number);
    if (ctx->sum_mode) {
      // The tail is the byte-wise XOR of this node's old numbers: bytes 0x5A and 0x3C of two coins
      // give 0x66. It must cover exactly the coins listed in the request, so it is built in the
      // same loop.
      for (int b = 0; b < COIN_AN_SIZE; ++b) sum[b] ^= e->an[node][b];
      p += POWN_SUM_COIN_SIZE;
    } else {
      memcpy(p + 5, e->an[node], COIN_AN_SIZE);
      // Offset 21 is 1 byte of denomination, 4 of serial number and 16 of old number.
      memcpy(p + 21, e->pan[node], COIN_AN_SIZE);
      p += POWN_COIN_SIZE;
    }
  }
  if (ctx->sum_mode) {
    memcpy(p, sum, COIN_AN_SIZE);
    memcpy(p + COIN_AN_SIZE, ctx->ad, POWN_AD_SIZE);
  }
  crypto_wipe(sum, sizeof sum);
  *body_out = body;
  *length_out = length;
  return RESULT_SUCCESS;
}

// Marks held[c][node] = HELD_PAN where the repeat was accepted.
void repeat_pown(const char* wallet, const DepositJournal& j, const std::vector<DepositJournalEntry*>& coins,
                 std::vector<std::vector<uint8_t>>* held) {
  // Returns nothing, because a repeat that fails at any stage leaves the entries at HELD_OLD and
  // deposit_journal_recover decides from that. The context is owned here, so each early return has
  // to delete it.
  RepeatContext* ctx = new RepeatContext;
  ctx->coins = &coins;
  ctx->sum_mode = j.sum_mode != 0;
  memcpy(ctx->ad, j.ad, 16);
  // Coins beyond the request limit are left out of this node's set and stay HELD_OLD for this
  // attempt.
  const size_t limit = ctx->sum_mode ? (size_t)POWN_SUM_MAX_COINS : (size_t)POWN_MAX_COINS;
  ExecutorOptions o;
  executor_options_init(&o);
  for (int i = 0; i < kNodes; ++i) {
    for (size_t c = 0; c < coins.size() && ctx->sets[i].size() < limit; ++c)
      if ((*held)[c][(size_t)i] == HELD_OLD) ctx->sets[i].push_back((int)c);
    // Only nodes with something to repeat enter the filter. A node that already holds the proposed
    // number must not be asked again, since the old number sent with the request is no longer
    // valid there.
    if (!ctx->sets[i].empty()) o.node_filter[o.node_filter_count++] = (uint8_t)i;
  }
  if (o.node_filter_count == 0) {
    delete ctx;
    return;
  }
  EncryptionKeyCoin key;
  memset(&key, 0, sizeof key);
  CoreResult layer;
  // The sum form carries no proposed numbers, so it goes out without a key coin. The other form
  // contains them and needs one, first from this wallet and then from any other.
  if (ctx->sum_mode) {
    layer = executor_options_set_plain(&o);
  } else if (encryption_key_get_in_wallet(wallet, 0, &key) == RESULT_SUCCESS ||
             encryption_key_search_all(0, &key) == RESULT_SUCCESS) {
    layer = executor_options_set_key_coin(&o, &key);
  } else {
    // Without a key the proposed numbers must not travel; the coins wait.
    log_warn(LOG_CMD, "POWN journal: no key coin to repeat POWN on %u node(s); the coins wait for a later attempt",
             o.node_filter_count);
    delete ctx;
    return;
  }
  if (layer != RESULT_SUCCESS) {
    encryption_key_result_clear(&key);
    delete ctx;
    return;
  }
  o.timeout_ms = policy_timeout_ms(POLICY_OP_POWN);
  o.transport = core_transport();
  o.check_available = 1;
  o.coin_count = (uint32_t)coins.size();
  ExecutorResults results;
  executor_results_init(&results);
  log_info(LOG_CMD, "POWN journal: repeating POWN with the journalled numbers on %u node(s)", o.node_filter_count);
  // The shared gate is held only around the network command and is left only if entering it
  // succeeded. A refused entry falls through to the warning and the common cleanup below.
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc == RESULT_SUCCESS) {
    rc = executor_run(POWN_GROUP, ctx->sum_mode ? POWN_SUM_COMMAND : POWN_COMMAND, repeat_body, ctx, &o, &results);
    wallet_gate_leave();
  }
  if (rc == RESULT_SUCCESS) {
    for (int i = 0; i < kNodes; ++i) {
      const NodeResult& r = results.nodes[i];
      const std::vector<int>& set = ctx->sets[i];
      // No usable reply is not a refusal: the node may have accepted the change. The entry still
      // stays HELD_OLD, and for a coin kept in Suspect the probe of the next attempt asks the node
      // afresh.
      if (set.empty() || !r.answered || !r.response_held) continue;
      std::vector<uint8_t> flags(set.size());
      if (detect_parse_response(&r.response, (int)set.size(), flags.data()) != RESULT_SUCCESS) continue;
      // Flag k belongs to set[k], the k-th coin written by repeat_body. With the set {0, 3, 4} and
      // flags {1, 0, 1}, coins 0 and 4 become HELD_PAN and coin 3 stays HELD_OLD.
      for (size_t k = 0; k < set.size(); ++k)
        if (flags[k]) (*held)[(size_t)set[k]][(size_t)i] = HELD_PAN;
    }
  } else {
    log_warn(LOG_CMD, "POWN journal: repeat POWN failed (%d)", rc);
  }
  executor_results_release(&results);
  encryption_key_result_clear(&key);
  delete ctx;
}

}  // namespace

CoreResult deposit_journal_write(const char* wallet, const CoinRecord* coins, const char* const* file_names,
                                 size_t count, uint8_t sum_mode, const uint8_t ad[16], char* path_out) {
  // coins and file_names are parallel arrays of count elements. An empty journal is refused, so a
  // file on disk starts with at least one entry.
  if (wallet == nullptr || coins == nullptr || file_names == nullptr || count == 0 ||
      count > (size_t)DEPOSIT_JOURNAL_MAX_ENTRIES)
    return RESULT_INVALID_PARAM;
  char dir[FS_PATH_SIZE];
  if (!journal_dir(wallet, dir, sizeof dir)) return RESULT_INVALID_PARAM;
  if (file_io_make_dir(dir, false) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  DepositJournal j;
  memset(&j, 0, sizeof j);
  uint8_t rnd[8];
  crypto_random_fill(rnd, sizeof rnd);
  char hex[17];
  // Eight random bytes become 16 hex digits. Each step writes two digits and a terminator that the
  // next step overwrites, so byte 0x0a gives "0a" and the last terminator fits in the 17th
  // position.
  for (int i = 0; i < 8; ++i) snprintf(hex + i * 2, 3, "%02x", rnd[i]);
  int n = snprintf(j.path, sizeof j.path, "%s/%s%s%s", dir, DEPOSIT_JOURNAL_PREFIX, hex, DEPOSIT_JOURNAL_EXTENSION);
  if (n < 0 || (size_t)n >= sizeof j.path) return RESULT_INVALID_PARAM;
  j.sum_mode = sum_mode;
  if (ad != nullptr) memcpy(j.ad, ad, 16);
  j.count = count;
  j.entries = static_cast<DepositJournalEntry*>(calloc(count, sizeof(DepositJournalEntry)));
  if (j.entries == nullptr) return RESULT_MEMORY_ERROR;
  for (size_t i = 0; i < count; ++i) {
    DepositJournalEntry& e = j.entries[i];
    e.denomination = coins[i].denomination;
    e.serial_number = coins[i].serial_number;
    // A missing name is stored as an empty string. Such an entry matches no file in Suspect, so
    // recovery passes over it.
    snprintf(e.file_name, sizeof e.file_name, "%s", file_names[i] != nullptr ? file_names[i] : "");
    memcpy(e.an, coins[i].an, kAnBlock);
    memcpy(e.pan, coins[i].pan, kAnBlock);
  }
  CoreResult rc = store(j);
  // An unconfirmed sync still leaves a journal to refer to, so the path is handed back in that
  // case too, together with the uncertain result. path_out must have room for 512 bytes.
  if ((rc == RESULT_SUCCESS || rc == RESULT_DURABILITY_UNCERTAIN) && path_out != nullptr)
    snprintf(path_out, 512, "%s", j.path);
  deposit_journal_free(&j);
  return rc;
}

CoreResult deposit_journal_read(const char* path, DepositJournal* out) {
  if (path == nullptr || out == nullptr) return RESULT_INVALID_PARAM;
  // Cleared before the first check that can fail, so after an error the journal has no entries
  // pointer and freeing it does no harm.
  memset(out, 0, sizeof *out);
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return RESULT_FILE_ERROR;
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + got);
    // Stops once the file is larger than the largest possible sealed journal, which bounds the
    // memory used. The exact size check below then rejects what was read.
    if (bytes.size() > (size_t)DEPOSIT_JOURNAL_HEADER_SIZE + DEPOSIT_JOURNAL_SEAL_SIZE + 16 +
                           (size_t)DEPOSIT_JOURNAL_MAX_ENTRIES * DEPOSIT_JOURNAL_ENTRY_SIZE)
      break;
  }
  fclose(f);
  // The length is tested first because the magic, version, flags and count are read straight from
  // the buffer.
  if (bytes.size() < (size_t)DEPOSIT_JOURNAL_HEADER_SIZE || memcmp(bytes.data(), DEPOSIT_JOURNAL_MAGIC, 4) != 0 ||
      bytes[4] != DEPOSIT_JOURNAL_VERSION)
    return RESULT_CORRUPT_FILE;
  const bool sealed = bytes[5] != 0;
  const uint32_t count = le_get32(bytes.data() + 8);
  const size_t body_offset = DEPOSIT_JOURNAL_HEADER_SIZE + (sealed ? DEPOSIT_JOURNAL_SEAL_SIZE : 0);
  const size_t body_size = 16 + (size_t)count * DEPOSIT_JOURNAL_ENTRY_SIZE;
  // The size must match exactly, so a file one byte short or one byte long is corrupt. The count
  // is also bounded on its own before it is used to allocate entries.
  if (count > (uint32_t)DEPOSIT_JOURNAL_MAX_ENTRIES || bytes.size() != body_offset + body_size)
    return RESULT_CORRUPT_FILE;
  uint8_t* body = bytes.data() + body_offset;
  if (sealed) {
    const uint8_t* seal = bytes.data() + DEPOSIT_JOURNAL_HEADER_SIZE;
    uint8_t key[T10_KEY_SIZE];
    CoreResult rc = t10_key_for_salt(seal, key);
    // The result codes matter to recovery. RESULT_CORRUPT_FILE is returned only for damage visible
    // without a key and gets the journal parked; a missing key gives RESULT_LOCKED, which leaves
    // the journal for a later attempt.
    if (rc != RESULT_SUCCESS) return RESULT_LOCKED;
    // Decrypts in place and authenticates the clear header along with the body. Nothing from the
    // body is copied to out until this has succeeded.
    rc = crypto_aes256_gcm_decrypt(key, seal + 16, bytes.data(), DEPOSIT_JOURNAL_HEADER_SIZE, body, body_size,
                                   seal + 28);
    crypto_wipe(key, sizeof key);
    if (rc != RESULT_SUCCESS) return rc;
  }
  snprintf(out->path, sizeof out->path, "%s", path);
  out->sum_mode = bytes[6];
  memcpy(out->ad, body, 16);
  out->count = count;
  out->entries = count == 0 ? nullptr : static_cast<DepositJournalEntry*>(calloc(count, sizeof(DepositJournalEntry)));
  if (count > 0 && out->entries == nullptr) {
    crypto_wipe(bytes.data(), bytes.size());
    return RESULT_MEMORY_ERROR;
  }
  const uint8_t* p = body + 16;
  for (uint32_t i = 0; i < count; ++i, p += DEPOSIT_JOURNAL_ENTRY_SIZE) {
    DepositJournalEntry& e = out->entries[i];
    e.denomination = (int8_t)p[0];
    e.serial_number = le_get32(p + 1);
    memcpy(e.file_name, p + 5, DEPOSIT_JOURNAL_NAME_SIZE);
    // The terminator is set again on reading, so later string comparisons stay inside the field
    // whatever bytes the file contained.
    e.file_name[DEPOSIT_JOURNAL_NAME_SIZE - 1] = '\0';
    memcpy(e.an, p + 5 + DEPOSIT_JOURNAL_NAME_SIZE, kAnBlock);
    memcpy(e.pan, p + 5 + DEPOSIT_JOURNAL_NAME_SIZE + kAnBlock, kAnBlock);
  }
  crypto_wipe(bytes.data(), bytes.size());
  return RESULT_SUCCESS;
}

void deposit_journal_free(DepositJournal* journal) {
  if (journal == nullptr) return;
  if (journal->entries != nullptr) {
    // Wipes count entries only, so code that lowers count must first wipe the entries it cuts off,
    // as keep_entries does. The journal struct itself belongs to the caller and is not freed.
    crypto_wipe(journal->entries, journal->count * sizeof(DepositJournalEntry));
    free(journal->entries);
  }
  journal->entries = nullptr;
  journal->count = 0;
  crypto_wipe(journal->ad, sizeof journal->ad);
}

// Tests the available key against the sealed journals of the registered wallets. RESULT_NOT_FOUND
// means no sealed journal was met, RESULT_SUCCESS that one opened, and RESULT_ENCRYPTION_ERROR
// that there were some but none opened.
CoreResult deposit_journal_key_proof() {
  CoreResult answer = RESULT_NOT_FOUND;
  const int n = wallet_registry_count();
  for (int w = 0; w < n && answer != RESULT_SUCCESS; ++w) {
    char wallet[WALLET_PATH_SIZE];
    if (!wallet_registry_path_at(w, wallet, sizeof wallet)) continue;
    for (const std::string& path : journal_paths(wallet)) {
      uint8_t header[DEPOSIT_JOURNAL_HEADER_SIZE];
      FILE* f = fopen(path.c_str(), "rb");
      if (f == nullptr) continue;
      // A file too short for a header counts as unsealed. Unsealed journals are skipped because
      // reading one says nothing about the key.
      const bool sealed = fread(header, 1, sizeof header, f) == sizeof header && header[5] != 0;
      fclose(f);
      if (!sealed) continue;
      DepositJournal j;
      if (deposit_journal_read(path.c_str(), &j) == RESULT_SUCCESS) {
        deposit_journal_free(&j);
        answer = RESULT_SUCCESS;
        break;
      }
      // Provisional: the search goes on, and a later journal that opens still turns the answer
      // into success. If two sealed journals fail and the third opens, the result is
      // RESULT_SUCCESS.
      answer = RESULT_ENCRYPTION_ERROR;
    }
  }
  return answer;
}

// Counts by file name without opening anything, so locked or unreadable journals are included.
int deposit_journal_count(const char* wallet) { return (int)journal_paths(wallet).size(); }

// Calls back once for each journal entry whose coin is still in Suspect, so a coin named in two
// journals is reported twice. An unreadable journal does not stop the walk: the others are still
// visited and the first read error is returned at the end.
CoreResult deposit_journal_each_waiting(const char* wallet, DepositJournalCoinFn each, void* user) {
  if (wallet == nullptr || each == nullptr) return RESULT_INVALID_PARAM;
  const std::vector<std::string> paths = journal_paths(wallet);
  if (paths.empty()) return RESULT_SUCCESS;
  std::vector<FolderCoin> in_suspect;
  if (!folder_coins(wallet, WALLET_FOLDER_SUSPECT, &in_suspect)) return RESULT_FILE_ERROR;
  CoreResult first = RESULT_SUCCESS;
  for (const std::string& path : paths) {
    DepositJournal j;
    const CoreResult rc = deposit_journal_read(path.c_str(), &j);
    if (rc != RESULT_SUCCESS) {
      if (first == RESULT_SUCCESS) first = rc;
      continue;
    }
    for (size_t i = 0; i < j.count; ++i)
      for (const FolderCoin& f : in_suspect)
        if (f.name == j.entries[i].file_name && f.sn == j.entries[i].serial_number &&
            f.dn == j.entries[i].denomination) {
          each(user, f.dn, f.sn);
          break;
        }
    deposit_journal_free(&j);
  }
  return first;
}


int deposit_journal_count_all() {
  int total = 0;
  const int n = wallet_registry_count();
  for (int i = 0; i < n; ++i) {
    char wallet[WALLET_PATH_SIZE];
    // A wallet whose path cannot be obtained adds nothing to the total.
    if (wallet_registry_path_at(i, wallet, sizeof wallet)) total += deposit_journal_count(wallet);
  }
  return total;
}

// Copies the numbers from the first matching entry, in directory order. Either output may be null
// when only one set is wanted. Unreadable journals are passed over, so RESULT_NOT_FOUND does not
// prove that no journal names the coin.
CoreResult deposit_journal_lookup(const char* wallet, int8_t denomination, uint32_t serial_number,
                                  uint8_t pans_out[COIN_NODE_COUNT][COIN_AN_SIZE],
                                  uint8_t old_out[COIN_NODE_COUNT][COIN_AN_SIZE]) {
  if (wallet == nullptr) return RESULT_INVALID_PARAM;
  for (const std::string& path : journal_paths(wallet)) {
    DepositJournal j;
    if (deposit_journal_read(path.c_str(), &j) != RESULT_SUCCESS) continue;
    for (size_t i = 0; i < j.count; ++i) {
      const DepositJournalEntry& e = j.entries[i];
      if (e.denomination != denomination || e.serial_number != serial_number) continue;
      if (pans_out != nullptr) memcpy(pans_out, e.pan, kAnBlock);
      if (old_out != nullptr) memcpy(old_out, e.an, kAnBlock);
      deposit_journal_free(&j);
      return RESULT_SUCCESS;
    }
    deposit_journal_free(&j);
  }
  return RESULT_NOT_FOUND;
}

// Compares by file name alone, without looking at the coin. True is the cautious answer and is
// given for any journal that cannot be read, a corrupt one included.
bool deposit_journal_covers(const char* wallet, const char* file_name) {
  if (wallet == nullptr || file_name == nullptr) return false;
  for (const std::string& path : journal_paths(wallet)) {
    DepositJournal j;
    if (deposit_journal_read(path.c_str(), &j) != RESULT_SUCCESS) {
      // A journal we cannot open (locked wallet) may name the file: keep it.
      return true;
    }
    bool found = false;
    for (size_t i = 0; i < j.count && !found; ++i) found = strcmp(j.entries[i].file_name, file_name) == 0;
    deposit_journal_free(&j);
    if (found) return true;
  }
  return false;
}

// Handles each journal in turn: return its coins from Limbo, list those in Suspect, probe, repeat
// POWN, then decide coin by coin. An error with one journal normally leaves the rest to be tried,
// and the first such error is returned. An unconfirmed sync replaces it and ends the whole run.
// recovered_out counts coins that reached Grade.
CoreResult deposit_journal_recover(const char* wallet, int* recovered_out) {
  if (recovered_out != nullptr) *recovered_out = 0;
  if (wallet == nullptr) return RESULT_INVALID_PARAM;
  const std::vector<std::string> paths = journal_paths(wallet);
  if (paths.empty()) return RESULT_SUCCESS;
  char suspect[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_SUSPECT, suspect, sizeof suspect) != RESULT_SUCCESS) return RESULT_ERROR;
  CoreResult final_rc = RESULT_SUCCESS;
  for (const std::string& path : paths) {
    DepositJournal j;
    CoreResult rc = deposit_journal_read(path.c_str(), &j);
    if (rc == RESULT_CORRUPT_FILE) {
      // Damaged before any seal is opened (its header or length): no later
      // attempt reads it. Parked, not pending, bytes kept.
      recovery_journal_park(wallet, fs_basename(path.c_str()), "damaged or truncated POWN journal");
      continue;
    }
    // Unreadable journals, such as locked ones, are logged but do not change the return value, so
    // success here does not mean that each journal was processed.
    if (rc != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "POWN journal: cannot read %s (%d); left for a later attempt", path.c_str(), rc);
      continue;
    }
    // A journalled coin an earlier grading filed into Limbo is not settled:
    // back to Suspect, where this recovery decides it.
    std::vector<FolderCoin> in_limbo;
    if (!folder_coins(wallet, WALLET_FOLDER_LIMBO, &in_limbo)) {
      log_warn(LOG_CMD, "POWN journal: the Limbo folder could not be read; %s left for a later attempt", path.c_str());
      deposit_journal_free(&j);
      if (final_rc == RESULT_SUCCESS) final_rc = RESULT_FILE_ERROR;
      continue;
    }
    for (const FolderCoin& f : in_limbo)
      for (size_t i = 0; i < j.count; ++i)
        if (f.name == j.entries[i].file_name && f.sn == j.entries[i].serial_number &&
            f.dn == j.entries[i].denomination) {
          // If this move fails the coin stays in Limbo, is absent from the Suspect list below, and
          // is not decided in this run.
          if (wallet_move_coin_file(wallet, f.name.c_str(), WALLET_FOLDER_LIMBO, WALLET_FOLDER_SUSPECT) ==
              RESULT_SUCCESS)
            log_info(LOG_CMD, "POWN journal: %s back from Limbo to Suspect for its recovery", f.name.c_str());
          break;
        }
    // Journalled coins still in Suspect under their journalled names.
    std::vector<FolderCoin> in_suspect;
    // Scanned after the moves out of Limbo, so that the coins just returned are included.
    if (!folder_coins(wallet, WALLET_FOLDER_SUSPECT, &in_suspect)) {
      log_warn(LOG_CMD, "POWN journal: the Suspect folder could not be read; %s left for a later attempt",
               path.c_str());
      deposit_journal_free(&j);
      if (final_rc == RESULT_SUCCESS) final_rc = RESULT_FILE_ERROR;
      continue;
    }
    // These pointers reach into j.entries, so the journal must not be freed before the last use of
    // coins.
    std::vector<DepositJournalEntry*> coins;
    for (size_t i = 0; i < j.count; ++i)
      for (const FolderCoin& f : in_suspect)
        if (f.name == j.entries[i].file_name && f.sn == j.entries[i].serial_number &&
            f.dn == j.entries[i].denomination) {
          coins.push_back(&j.entries[i]);
          break;
        }
    // Nothing to decide. The journal file is left in place, and deposit_journal_settle drops it
    // once its coins wait nowhere.
    if (coins.empty()) {
      deposit_journal_free(&j);
      continue;
    }
    log_info(LOG_CMD, "POWN journal: recovering %d coin(s) of %s", (int)coins.size(), path.c_str());
    std::vector<std::vector<uint8_t>> held;
    rc = probe(coins, &held);
    if (rc != RESULT_SUCCESS) {
      deposit_journal_free(&j);
      if (final_rc == RESULT_SUCCESS) final_rc = rc;
      continue;
    }
    // Must follow the probe, which finds the nodes still holding an old number, and come before
    // the counting, because accepted repeats raise the number of HELD_PAN nodes.
    repeat_pown(wallet, j, coins, &held);
    int moved = 0, kept = 0;
    for (size_t c = 0; c < coins.size(); ++c) {
      const DepositJournalEntry& e = *coins[c];
      int pans = 0, olds = 0, neither = 0;
      for (int i = 0; i < kNodes; ++i) {
        pans += held[c][(size_t)i] == HELD_PAN;
        olds += held[c][(size_t)i] == HELD_OLD;
        neither += held[c][(size_t)i] == HELD_NEITHER;
      }
      // Ours once 13 nodes hold the proposed numbers; where a node still
      // holds the old one the giver could spend it there, so that node is
      // graded failed under the proposed number and heal re-keys it. Short of
      // 13: the coin is ours nowhere for sure. With the old number still held
      // somewhere, or too few definite answers, it stays in Suspect with its
      // journal for the next attempt.
      const bool owned = pans >= COIN_NODE_QUORUM;
      // With the quorum of 13, 14 new and 5 old means owned. 10 new and 1 old is kept, as a repeat
      // may still win that node. 10 new, 0 old and 2 neither is kept, being only 12 definite
      // answers. 10 new, 0 old and 4 neither goes on to Grade although not owned, since 14 nodes
      // answered and none holds the old number.
      if (!owned && (olds > 0 || pans + neither < COIN_NODE_QUORUM)) {
        log_warn(LOG_CMD, "POWN journal: %s not confirmed (%d new, %d old, %d neither); kept in Suspect, will retry",
                 e.file_name, pans, olds, neither);
        ++kept;
        continue;
      }
      // The record is built from the journal and the node answers, not from the file in Suspect,
      // which still has its earlier content. Fields not set below are zero.
      CoinRecord coin;
      memset(&coin, 0, sizeof coin);
      coin.denomination = e.denomination;
      coin.serial_number = e.serial_number;
      for (int i = 0; i < kNodes; ++i) {
        switch (held[c][(size_t)i]) {
          case HELD_PAN:
            memcpy(coin.an[i], e.pan[i], COIN_AN_SIZE);
            coin.node_status[i] = coin_node_status_make(COIN_VERDICT_AUTHENTIC, COIN_OUTCOME_SUCCESS);
            break;
          case HELD_OLD:
            // Still the giver's there (only reached when the coin is owned).
            memcpy(coin.an[i], e.pan[i], COIN_AN_SIZE);
            coin.node_status[i] = coin_node_status_make(COIN_VERDICT_FAILED, COIN_OUTCOME_SUCCESS);
            break;
          case HELD_NEITHER:
            // Owned: a fix there writes the wallet's number, not the giver's.
            memcpy(coin.an[i], owned ? e.pan[i] : e.an[i], COIN_AN_SIZE);
            coin.node_status[i] = coin_node_status_make(COIN_VERDICT_FAILED, COIN_OUTCOME_SUCCESS);
            break;
          default:
            // Unknown: once owned the file tries the proposed number there
            // (the node may have taken it); else the old one stays.
            memcpy(coin.an[i], owned ? e.pan[i] : e.an[i], COIN_AN_SIZE);
            coin.node_status[i] = coin_node_status_make(COIN_VERDICT_UNKNOWN, COIN_OUTCOME_TIMEOUT);
            break;
        }
      }
      // A kill between a move's link and its unlink left the coin's other
      // name in Grade (held there while this journal is open): it goes to
      // Trash before the decided numbers are filed, so the coin has one file.
      if (!grade_copy_to_trash(wallet, e.file_name)) {
        crypto_wipe(&coin, sizeof coin);
        log_warn(LOG_CMD, "POWN journal: the copy of %s left in Grade could not go to Trash; kept in Suspect",
                 e.file_name);
        ++kept;
        continue;
      }
      bool written = false;
      // Saves the decided numbers in Suspect before moving the file, so a stop in between leaves
      // the coin there with both its new content and its journal.
      rc = deposit_save_then_grade(wallet, suspect, e.file_name, &coin, &written);
      crypto_wipe(&coin, sizeof coin);
      // An unconfirmed sync ends the work on this journal, and the check after the loop ends it
      // for the remaining ones. Coins not yet reached stay in Suspect, still covered by their
      // journals.
      if (rc == RESULT_DURABILITY_UNCERTAIN) {
        final_rc = rc;
        break;
      }
      // A failed save or move adds to neither counter, so moved and kept need not add up to the
      // number of coins.
      if (rc == RESULT_SUCCESS)
        ++moved;
      else if (!written)
        log_error(LOG_CMD, "POWN journal: cannot write %s (%d); left in Suspect", e.file_name, rc);
      else
        log_warn(LOG_CMD, "POWN journal: cannot move %s to Grade (%d)", e.file_name, rc);
    }
    if (recovered_out != nullptr) *recovered_out += moved;
    log_info(LOG_CMD, "POWN journal: %d coin(s) recovered to Grade, %d kept for a later attempt", moved, kept);
    deposit_journal_free(&j);
    if (final_rc == RESULT_DURABILITY_UNCERTAIN) break;
  }
  return final_rc;
}

namespace {

// Keeps the journal's entries that `keep` accepts: the file goes when none is
// left, is rewritten when some went, and stays as it is otherwise. The
// rewrite's failure, else RESULT_SUCCESS (a failed removal is logged).
template <typename Keep>
CoreResult keep_entries(const std::string& path, DepositJournal* j, Keep keep) {
  // Closes the gaps in place and keeps the order. If A and C of the entries A, B, C are kept, C is
  // copied to slot 1, kept becomes 2, and slot 2 still holds the old C until it is wiped below.
  size_t kept = 0;
  for (size_t i = 0; i < j->count; ++i) {
    if (!keep(j->entries[i])) continue;
    if (kept != i) j->entries[kept] = j->entries[i];
    ++kept;
  }
  if (kept == 0) {
    if (fs_remove_guarded(path.c_str()) != 0) {
      log_warn(LOG_CMD, "POWN journal: cannot remove %s", path.c_str());
    } else {
      // Syncs the parent directories so that the removal itself lasts; otherwise the old journal
      // could reappear after a crash.
      fs_fsync_parents(path.c_str());
    }
    return RESULT_SUCCESS;
  }
  if (kept == j->count) return RESULT_SUCCESS;
  // Must come before count is lowered: deposit_journal_free wipes only count entries and would
  // miss the numbers in the cut tail.
  crypto_wipe(j->entries + kept, (j->count - kept) * sizeof(DepositJournalEntry));
  j->count = kept;
  // Writes back to j->path, which deposit_journal_read set to the file it opened. An unconfirmed
  // sync is returned to the caller like a failure.
  return store(*j);
}

}  // namespace

// Removes a coin from each journal of the wallet that can be read, whatever file name was recorded
// for it. Journals that cannot be read are skipped without affecting the result, so they may still
// name the coin.
CoreResult deposit_journal_forget(const char* wallet, int8_t denomination, uint32_t serial_number) {
  if (wallet == nullptr) return RESULT_INVALID_PARAM;
  CoreResult final_rc = RESULT_SUCCESS;
  for (const std::string& path : journal_paths(wallet)) {
    DepositJournal j;
    if (deposit_journal_read(path.c_str(), &j) != RESULT_SUCCESS) continue;
    CoreResult rc = keep_entries(path, &j, [&](const DepositJournalEntry& e) {
      // An entry stays if either field differs, because serial numbers are compared only within a
      // denomination.
      return e.denomination != denomination || e.serial_number != serial_number;
    });
    if (rc != RESULT_SUCCESS && final_rc == RESULT_SUCCESS) final_rc = rc;
    deposit_journal_free(&j);
  }
  return final_rc;
}

namespace {

// Pending copies (the POWN phase's copies from before the change of owner)
// of coins grading filed in Bank, Fracked or Counterfeit under the same
// name: grading drops each copy right after its move, so a stop between the
// two leaves them. A copy goes only when its coin waits in none of Suspect,
// Grade and Limbo (`waiting`; a journal's entries name only such coins once
// settled) and a filed file of its name holds the same coin; every other
// copy may still be needed and stays.
void settle_pending_copies(const char* wallet, const std::vector<FolderCoin>& copies,
                           const std::set<std::pair<int8_t, uint32_t>>& waiting) {
  std::vector<FolderCoin> filed, more;
  // A folder that cannot be read adds no filed coins. That can only lead to fewer removals, so it
  // is no reason to stop.
  for (int index : {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED, WALLET_FOLDER_COUNTERFEIT})
    if (folder_coins(wallet, index, &more)) filed.insert(filed.end(), more.begin(), more.end());
  char pending[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_PENDING, pending, sizeof pending) != RESULT_SUCCESS) return;
  int removed = 0;
  for (const FolderCoin& copy : copies) {
    // Tested by coin and not by name, so a copy stays while its coin waits under any file name.
    if (waiting.count({copy.dn, copy.sn}) != 0) continue;
    bool is_filed = false;
    for (const FolderCoin& f : filed) is_filed = is_filed || (f.name == copy.name && f.dn == copy.dn && f.sn == copy.sn);
    if (!is_filed) continue;
    const std::string path = std::string(pending) + "/" + copy.name;
    if (fs_remove_guarded(path.c_str()) == 0)
      ++removed;
    else
      log_warn(LOG_CMD, "POWN journal: the Pending copy %s of a filed coin could not be removed", copy.name.c_str());
  }
  if (removed > 0) log_info(LOG_CMD, "POWN journal: %d Pending copy(ies) of filed coins removed", removed);
}

}  // namespace

// Trims journals to the coins still waiting in Suspect, Grade or Limbo, then removes Pending
// copies that are no longer needed. The full list of waiting coins has to exist before the first
// journal is touched, because an absent coin is taken as settled.
CoreResult deposit_journal_settle(const char* wallet) {
  if (wallet == nullptr) return RESULT_INVALID_PARAM;
  const std::vector<std::string> paths = journal_paths(wallet);
  std::vector<FolderCoin> copies;
  // A failed scan of Pending counts as having no copies: journals are still trimmed, and no copy
  // is removed.
  const bool have_copies = folder_coins(wallet, WALLET_FOLDER_PENDING, &copies) && !copies.empty();
  if (paths.empty() && !have_copies) return RESULT_SUCCESS;
  std::set<std::pair<int8_t, uint32_t>> pending;
  for (int index : {WALLET_FOLDER_SUSPECT, WALLET_FOLDER_GRADE, WALLET_FOLDER_LIMBO}) {
    std::vector<FolderCoin> coins;
    if (!folder_coins(wallet, index, &coins)) {
      // Every journal stays as it is: a coin the scan missed may still wait.
      log_warn(LOG_CMD, "POWN journal: the %s folder could not be read; journals left as they are",
               wallet_folder_name(index) != nullptr ? wallet_folder_name(index) : "?");
      return RESULT_FILE_ERROR;
    }
    try {
      // Keyed by denomination and serial number, so a coin whose file was renamed still holds its
      // journal entry.
      for (const FolderCoin& f : coins) pending.insert({f.dn, f.sn});
    } catch (const std::bad_alloc&) {
      return RESULT_MEMORY_ERROR;
    }
  }
  CoreResult final_rc = RESULT_SUCCESS;
  bool settled = true;  // every journal now names waiting coins only
  for (const std::string& path : paths) {
    DepositJournal j;
    // Marked as unsettled but not reported as an error; the only effect is that Pending copies are
    // left alone in this run.
    if (deposit_journal_read(path.c_str(), &j) != RESULT_SUCCESS) {
      settled = false;
      continue;
    }
    // If a journal names coins 5, 6 and 7 of one denomination and only 6 still waits, it is
    // rewritten with 6 alone. Once 6 has left the three folders, the next call removes the file.
    CoreResult rc = keep_entries(path, &j, [&](const DepositJournalEntry& e) {
      return pending.count({e.denomination, e.serial_number}) != 0;
    });
    if (rc != RESULT_SUCCESS) {
      settled = false;
      if (final_rc == RESULT_SUCCESS) final_rc = rc;
    }
    deposit_journal_free(&j);
  }
  // A journal that could not be read or rewritten may name any copy's coin:
  // every copy stays.
  if (have_copies && settled) settle_pending_copies(wallet, copies, pending);
  return final_rc;
}

CoreResult deposit_save_then_grade(const char* wallet, const char* suspect, const char* file_name,
                                   const CoinRecord* coin, bool* written_out) {
  // Starts false and becomes true only after a confirmed save, so the caller can tell a coin that
  // was never rewritten from one that was saved but not moved.
  if (written_out != nullptr) *written_out = false;
  if (wallet == nullptr || suspect == nullptr || file_name == nullptr || coin == nullptr) return RESULT_INVALID_PARAM;
  char file[FS_PATH_SIZE];
  // suspect must be the path of this wallet's Suspect folder: the save uses this path, while the
  // move below finds the file through the folder index.
  int n = snprintf(file, sizeof file, "%s/%s", suspect, file_name);
  if (n < 0 || (size_t)n >= sizeof file) return RESULT_INVALID_PARAM;
  CoreResult rc = coin_file_save(file, coin);
  if (rc == RESULT_SUCCESS && sync_fails_here()) rc = RESULT_DURABILITY_UNCERTAIN;
  // An unconfirmed sync also stops here. Moving on would take the coin out of Suspect, where
  // recovery looks for it, before its new numbers are known to be on disk.
  if (rc != RESULT_SUCCESS) return rc;
  if (written_out != nullptr) *written_out = true;
  return wallet_move_coin_file(wallet, file_name, WALLET_FOLDER_SUSPECT, WALLET_FOLDER_GRADE);
}

CoreResult deposit_save_then_grade_batch(const char* wallet, const char* suspect, const char* const* names,
                                         const CoinRecord* coins, size_t count, CoreResult* results, bool* written) {
  // The arrays all run parallel with count elements. On this return results and written have not
  // been filled in and must not be read.
  if (wallet == nullptr || suspect == nullptr || names == nullptr || coins == nullptr || results == nullptr ||
      written == nullptr)
    return RESULT_INVALID_PARAM;
  if (count == 0) return RESULT_SUCCESS;
  char grade[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_GRADE, grade, sizeof grade) != RESULT_SUCCESS) return RESULT_ERROR;
  // Sized up front and not resized afterwards, so the c_str pointers gathered from these strings
  // remain valid until the function returns.
  std::vector<std::string> files(count), targets(count);
  std::vector<const char*> file_ptrs(count);
  for (size_t i = 0; i < count; ++i) {
    written[i] = false;
    // A null name, or one that is not a plain file name, leaves both paths empty and so gets a
    // null pointer below. Its position in the arrays is kept, so results still line up with coins.
    if (names[i] != nullptr && wallet_is_plain_file_name(names[i])) {
      files[i] = std::string(suspect) + "/" + names[i];
      targets[i] = std::string(grade) + "/" + names[i];
    }
    file_ptrs[i] = files[i].size() < FS_PATH_SIZE && targets[i].size() < FS_PATH_SIZE && !files[i].empty()
                       ? files[i].c_str()
                       : nullptr;
  }

  // The new numbers on disk in Suspect, for every coin, before any moves on.
  CoreResult rc = coin_file_write_batch(file_ptrs.data(), coins, count, results);
  // The batch as a whole failed, so its code is copied to each coin; written is still false
  // throughout and nothing is moved.
  if (rc != RESULT_SUCCESS) {
    for (size_t i = 0; i < count; ++i) results[i] = rc;
    return rc;
  }
  CoreResult final_rc = RESULT_SUCCESS;
  for (size_t i = 0; i < count; ++i) {
    if (results[i] == RESULT_SUCCESS && sync_fails_here()) results[i] = RESULT_DURABILITY_UNCERTAIN;
    written[i] = results[i] == RESULT_SUCCESS;
    if (results[i] == RESULT_DURABILITY_UNCERTAIN) final_rc = RESULT_DURABILITY_UNCERTAIN;
  }
  // One unconfirmed sync holds back the whole batch. Results of success, uncertain and file error
  // become uncertain, uncertain and file error, with written true only for the first. No file has
  // been moved at this point.
  if (final_rc != RESULT_SUCCESS) {
    // Written coins stay in Suspect with their journal.
    for (size_t i = 0; i < count; ++i)
      if (written[i]) results[i] = RESULT_DURABILITY_UNCERTAIN;
    return final_rc;
  }

  // Then Grade: every new name synced before any Suspect name goes.
  std::vector<const char*> from, to;
  // Maps positions in the shorter move lists back to the caller's arrays. If coins 0 and 2 of
  // three were written, index is {0, 2} and moved[1] belongs to results[2].
  std::vector<size_t> index;
  for (size_t i = 0; i < count; ++i) {
    if (!written[i]) continue;
    from.push_back(files[i].c_str());
    to.push_back(targets[i].c_str());
    index.push_back(i);
  }
  // Preset to RESULT_FILE_ERROR so that a move the batch leaves unreported is picked up by the
  // single-file loop below.
  std::vector<CoreResult> moved(index.size(), RESULT_FILE_ERROR);
  rc = fs_link_move_batch(from.data(), to.data(), from.size(), moved.data());
  for (size_t k = 0; k < index.size(); ++k) {
    const size_t i = index[k];
    results[i] = moved[k];
    if (results[i] == RESULT_DURABILITY_UNCERTAIN) final_rc = RESULT_DURABILITY_UNCERTAIN;
  }
  // With the state of the moves unconfirmed, no further ones are attempted; the results gathered
  // so far are already in place for the caller.
  if (rc == RESULT_DURABILITY_UNCERTAIN) return RESULT_DURABILITY_UNCERTAIN;
  // Moves the batch could not make (a file already at the target, no hard
  // links): the one-coin move settles each.
  for (size_t k = 0; k < index.size(); ++k) {
    const size_t i = index[k];
    // Only RESULT_FILE_ERROR is retried one by one. Coins whose save failed never entered index
    // and keep the result of that save.
    if (results[i] != RESULT_FILE_ERROR) continue;
    results[i] = wallet_move_coin_file(wallet, names[i], WALLET_FOLDER_SUSPECT, WALLET_FOLDER_GRADE);
    // Stops at once, so later coins that still needed a single move keep RESULT_FILE_ERROR and
    // stay unmoved by this loop.
    if (results[i] == RESULT_DURABILITY_UNCERTAIN) return RESULT_DURABILITY_UNCERTAIN;
  }
  // Success here says only that no sync was left in doubt. A single coin may still have failed, so
  // the caller has to look at each entry of results.
  return final_rc;
}

#ifdef OMBRIX_FAILPOINTS
// Arms the countdown: 1 makes the next checked save report an unconfirmed sync, and zero or a
// negative value disarms it. In the batch function only coins that were saved successfully use up
// a step.
void deposit_test_fail_sync_at(int call) { g_sync_fail_in.store(call > 0 ? call : 0); }
#endif
