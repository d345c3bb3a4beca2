// Lockers: places on the KALDU nodes where coins wait for whoever knows the
// locker code. Five operations of group 8 run on the 25 nodes here:
//
//   PeekLocker  8/83  core_peek_locker    lists the coins in a locker
//   download    8/8   locker_download     takes them out under new numbers
//   PutLocker   8/82  locker_put          puts coins in (sum of numbers)
//   put         8/80  locker_put_nosum    puts coins in (number per coin)
//   batch put   8/80  locker_put_batch    one locker per coin
//
// and the per-node locker key of a code. The operations judge nothing about
// money: results carry the per-node and per-coin outcomes.
//
// The download writes its new coins into a target wallet. It first lists the
// locker (a peek) and journals the code, the 25 seeds (from which the new
// numbers derive) and the listed coins in the wallet's Recovery folder
// ("<id>.lockerdl", sealed with the wallet key when the wallets are
// encrypted). 8/8 goes out only once 13 or more nodes answered that peek and
// the journal names the coins, so coins whose answers are all lost are found
// again from the journal; with fewer answers nothing is sent and the journal
// (code and seeds) waits for recovery. Lockers of one code differ between
// nodes (a put answers per coin), so every coin any node lists joins the
// journal and each is judged by its own nodes: it is the wallet's (taken)
// where 13 or more nodes renumbered it under the seeds, and not taken when
// none did and 13 nodes that carried out 8/8 deny it. A coin renumbered on 1
// to 12 nodes stands split and stays undecided. The journal goes only once
// every coin it names is taken and on disk or not taken;
// locker_download_recover finishes journals a stop, a failed download or an
// undecided coin left behind. The download refuses to run without a
// usable key coin: under a locker-derived key the payer, who knows the code,
// could read the seeds.
//
// Locker codes and keys are never logged (at most the code's first four
// characters and its length).
//
// Threads: no state between calls; any thread. The download and the puts
// hold the wallet write gate (shared) for the whole call; the peek does not
// enter it. Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/coin_record.h"
#include "core/node_crypto.h"
#include "core/result.h"

struct ExecutorResults;
struct NodeResponse;
struct TransportOps;

// On the wire.
enum : uint8_t {
  LOCKER_GROUP = 8,
  LOCKER_DOWNLOAD_COMMAND = 8,
  LOCKER_PUT_NOSUM_COMMAND = 80,
  LOCKER_PUT_COMMAND = 82,
  LOCKER_PEEK_COMMAND = 83,
  LOCKER_STATUS_EMPTY = 179,
  LOCKER_STATUS_SUM_FAILED = 242,
};
enum : int {
  LOCKER_NODE_COUNT = COIN_NODE_COUNT,
  LOCKER_KEY_SIZE = 16,
  LOCKER_SEED_SIZE = 16,
  LOCKER_TOKEN_SIZE = 5,    // denomination, serial number (BE)
  LOCKER_ENTRY_SIZE = 37,   // 8/80: dn, sn, number, locker key
  LOCKER_MAX_TOKENS = 250,  // listed or received per call
  LOCKER_PUT_MAX = 250,
  LOCKER_BATCH_MAX = 1024,
  LOCKER_KEY_INPUT_MAX = 63,  // characters hashed for a key
  LOCKER_MESSAGE_SIZE = 256,
  LOCKER_SHORT_MESSAGE_SIZE = 64,
};
// The tag of downloaded coins' file names (on disk).
#define LOCKER_DOWNLOAD_TAG "Locker"
// Journal files in the wallet's Recovery folder (on disk).
#define LOCKER_JOURNAL_EXTENSION ".lockerdl"
// A finished download's receipt (on disk; see locker_download_receipt_read).
#define LOCKER_RECEIPT_EXTENSION ".lockerdone"
// The tag of a coin file set aside in Suspect after a put (or its undoing)
// with an unknown outcome (on disk; see locker_set_aside_coin_file).
#define LOCKER_PUT_ASIDE_TAG "LockerPut"

struct LockerToken {
  int8_t denomination;
  uint32_t serial_number;
};

struct LockerDownloadedCoin {
  int8_t denomination;
  uint32_t serial_number;
  uint8_t an[COIN_NODE_COUNT][COIN_AN_SIZE];
};

struct LockerPeekNode {
  uint8_t node_index;
  uint8_t success;
  uint8_t status;
  int32_t token_count;
  LockerToken* tokens;  // owned
  char message[LOCKER_MESSAGE_SIZE];
};
struct LockerPeekResult {
  LockerPeekNode nodes[LOCKER_NODE_COUNT];
  int32_t success_count;
  int32_t error_count, timeout_count, not_asked_count;
  LockerToken* consensus_tokens;  // owned
  int32_t consensus_count;
};

struct LockerDownloadNode {
  uint8_t node_index;
  uint8_t success;
  uint8_t status;
  char message[LOCKER_SHORT_MESSAGE_SIZE];
};
struct LockerDownloadResult {
  LockerDownloadNode nodes[LOCKER_NODE_COUNT];
  LockerDownloadedCoin* coins;  // owned; holds numbers: freed wiped
  uint8_t* node_mask;           // owned; coin * 25 + node: 1 when that node listed the coin
  int32_t coin_count;
  int32_t success_count;
  int32_t error_count, timeout_count, not_asked_count;
  int32_t saved_count;    // coins written into the target wallet
  int32_t refused_count;  // nodes that answered 8/8 with a refusal
};

struct LockerPutNode {
  uint8_t node_index;
  uint8_t success;
  uint8_t status;
  uint8_t value[16];  // returned with 241, stored as received
  char message[LOCKER_MESSAGE_SIZE];
};
struct LockerPutResult {
  LockerPutNode nodes[LOCKER_NODE_COUNT];
  uint8_t node0_key[LOCKER_KEY_SIZE];
  int32_t coin_count;
  int32_t success_count;
  int32_t error_count, timeout_count, not_asked_count;
};

struct LockerPutCoinsResult {
  int32_t coin_count;
  int32_t accepted_count;
  uint64_t accepted_units;
  int32_t verdict_nodes;
  int32_t error_count, timeout_count, not_asked_count;
  uint8_t* pass_counts;  // owned; one per coin
  uint8_t* node_mask;    // owned; coin * 25 + node
};

// ---------------------------------------------------------------------------
// Locker keys

// Node `node`'s 16-byte key of `code` (see locker.cpp). Nothing for a
// missing code or output.
void locker_key_for_node(const char* code, int node, uint8_t key_out[LOCKER_KEY_SIZE]);
// The same; all zero for an empty code or a node above 24.
void locker_key_for_node_checked(const char* code, int node, uint8_t key_out[LOCKER_KEY_SIZE]);

// ---------------------------------------------------------------------------
// Operations. `key` is an optional typed key reference (its kind is the encryption type). Answers:
// RESULT_SUCCESS run evaluated; RESULT_INVALID_PARAM bad argument; RESULT_ERROR no transport;
// RESULT_MEMORY_ERROR no memory; the encryption setup's refusal; the executor's failure; for the
// gated ones the gate's refusal (RESULT_LOCKED while locked).

CoreResult core_peek_locker(const char* code, const KeyMaterial* key, LockerPeekResult* result);
// The same over `transport` rather than the process transport (a caller's
// deadline-bounded table, which must outlive the call).
CoreResult core_peek_locker_on(const TransportOps* transport, const char* code, const KeyMaterial* key,
                               LockerPeekResult* result);
// Downloads into `wallet` (the target: its Recovery journal, its Grade and then grade folders). Each
// coin any answering node lists (or the peek listed) is judged by its own answers; the coins taken
// (13 or more nodes renumbered them) are saved and are the result's coins. A saved coin replaces the
// wallet's other files of it in Bank and Fracked (they go to Trash): their numbers are dead there,
// and two files would count it twice. RESULT_SUCCESS with every coin taken saved and every other
// coin not taken (or nothing renumbered anywhere: 13 nodes found the locker empty, and then the
// result's nodes are their peek answers read as 8/8's); RESULT_NOT_FOUND no usable key coin (nothing
// sent); RESULT_ERROR fewer than 13 nodes listed the locker (nothing sent; the result's nodes are
// their peek answers), the download was answered by 0 to 12 nodes, a coin's answers left it
// undecided (the coins taken are saved, the journal keeps the others), or a coin could not be saved:
// the journal stays for locker_download_recover; also RESULT_ERROR when 13 or more nodes refused 8/8
// and none released the locker (refused_count says how many; nothing downloaded, the journal kept
// unless all 25 refused), and when an earlier download of the same locker left coins undecided
// (nothing sent: fresh seeds would split them; its recovery decides them); RESULT_LOCKED encrypted
// wallets locked.
CoreResult locker_download(const char* wallet, const char* code, const KeyMaterial* key, LockerDownloadResult* result);
CoreResult locker_download_on(const TransportOps* transport, const char* wallet, const char* code,
                              const KeyMaterial* key, LockerDownloadResult* result);
CoreResult locker_put(const CoinRecord* coins, int count, const char* code, const KeyMaterial* key,
                      LockerPutResult* result);
CoreResult locker_put_nosum(const CoinRecord* coins, int count, const char* code, LockerPutCoinsResult* result);
CoreResult locker_put_batch(const CoinRecord* coins, const char* const* codes, int count, LockerPutCoinsResult* result);

void locker_peek_result_free(LockerPeekResult* result);

// The readers of node answers and stored journals (also the fuzz targets'
// entries). Peek: every answered node's status and token list (5 bytes each,
// at most LOCKER_MAX_TOKENS, a cut-off token ignored) and the first token
// list as the consensus; `result` must start cleared. Journal: whether a
// download journal's payload reads as a whole journal.
void locker_peek_parse(const ExecutorResults* results, LockerPeekResult* result);
// A download answer's token list, appended to `out` (nothing for no body).
void locker_token_list_parse(const uint8_t* body, size_t length, std::vector<LockerToken>* out);
bool locker_journal_payload_ok(const uint8_t* payload, size_t length);
// A download's answers: each node's outcome and the counts into `result`, the
// token list of the first successful node with a body appended to `listed`
// (one node's list: the download itself judges every node's), and the
// answers that refused in *failed_answers.
void locker_download_tally(const ExecutorResults* results, LockerDownloadResult* result,
                           std::vector<LockerToken>* listed, int* failed_answers);
// True when the answer's token list names the coin.
bool locker_answer_lists(const NodeResponse* response, int8_t denomination, uint32_t serial_number);
// A repeated download's answers (recovery): coins the successful nodes list
// that `tokens` lacks are appended (up to LOCKER_MAX_TOKENS); *ok and
// *refused count the answers.
void locker_download_merge_lists(const ExecutorResults* results, std::vector<LockerToken>* tokens, int* ok,
                                 int* refused);
// A put's answers (8/82): each node's outcome, its 16-byte value and the counts.
void locker_put_tally(const ExecutorResults* results, LockerPutResult* result);
// An 8/80 put's answers: each node's verdict per coin (a mixed answer's
// bitmap, one bit per coin) into the result's arrays, which hold
// `result->coin_count` coins (the coins of `coins`); accepted coins and units.
void locker_put_coins_tally(const ExecutorResults* results, const CoinRecord* coins, bool log_nodes,
                            LockerPutCoinsResult* result);
void locker_download_result_free(LockerDownloadResult* result);
void locker_put_result_free(LockerPutCoinsResult* result);

// ---------------------------------------------------------------------------
// Files whose numbers may be dead

// Sets aside a coin file whose numbers may have gone into a locker (a put, or
// the undoing of one, whose outcome is unknown): the file `file_name` of
// wallet folder `folder` moves to Suspect as "<coin> 'LockerPut'.bin", where
// neither the balance nor coin selection sees it and the deposit recovery
// leaves it alone. The next POWN phase over Suspect (at start, before a
// deposit or a make change) gives it fresh numbers where the wallet still
// holds it, which also makes a put still queued with the old numbers fail,
// or grades it Counterfeit where 13 nodes no longer know them (the locker or
// its downloader has it). RESULT_SUCCESS; RESULT_INVALID_PARAM bad argument;
// the move's failure (the file stays where it was).
CoreResult locker_set_aside_coin_file(const char* wallet, int folder, const char* file_name, int8_t denomination,
                                      uint32_t serial_number);
// The path the coin's set-aside file has (whether or not it is there): RESULT_SUCCESS;
// RESULT_INVALID_PARAM bad argument or too long.
CoreResult locker_set_aside_path(const char* wallet, int8_t denomination, uint32_t serial_number, char* out,
                                 size_t size);

// ---------------------------------------------------------------------------
// Recovery

// Finishes every download journal of the wallet. The locker is listed first; when 13 or more
// nodes answer, the coins they list are journalled and 8/8 is sent again with the journalled
// seeds (a node that missed it now renumbers; one that already emptied the locker refuses). The
// journal's open coins are checked with DetectHash: a coin passing on 13 or more nodes is taken,
// saved and graded (replacing the wallet's other files of it in Bank and Fracked as the download
// does); one that no node passes and 13 deny which answered the repeated 8/8, or whose spendable
// file in the wallet stands on 13 under its own numbers, is settled. A coin split between the seeds
// (1 to 12 nodes) and other numbers stays undecided; with every node answering it is reported as
// split (locker_download_split), since only a put still to land can change it. The journal goes when every coin it names
// is filed or settled (leaving a receipt when it filed any); otherwise it is rewritten to name only
// the undecided coins, which are logged by name, and waits for a later start. Fewer answers decide
// nothing, and a journal without a coin list whose download may have gone out (an older build's)
// can never be decided: the journal stays ("will retry"). Only a damaged journal is parked.
// RESULT_SUCCESS all resolved; RESULT_INVALID_PARAM missing path; RESULT_NOT_FOUND no key coin to
// resend with; RESULT_LOCKED a sealed journal while locked; else the first failure (journal kept).
// `resolved_out` and `parked_out` optional.
CoreResult locker_download_recover(const char* wallet, int* resolved_out = nullptr, int* parked_out = nullptr);

// Closes each download journal whose every open coin the wallet holds in Bank or Fracked on 13
// or more nodes under its own numbers: only the wallet changes those, so its seeds can never reach
// 13. A look only (DetectHash; no download is sent). Run after a start's own steps filed coins a
// journal still named, so the journal goes in that start. Never beside a download of the wallet.
// `closed_out` (optional): journals closed. RESULT_SUCCESS also when none could close.
CoreResult locker_download_settle_held(const char* wallet, int* closed_out = nullptr);

// The open coins of every download journal of the wallet whose 8/8 may have
// gone out: the nodes that carried it out renumbered them, so the wallet's
// own files of them may be dead. False when a journal cannot be read (which
// coins it names is then unknown) or memory runs out.
bool locker_download_journal_coins(const char* wallet, std::vector<LockerToken>* coins);

// The wallet's download journals that can never be decided (an older build's: no coin list, and
// its download may have gone out), by file name in the Recovery folder. They stay pending for good,
// so bulk encryption and decryption stay refused while they are there. Sealed journals are read only
// while the wallet key is held (else left out).
std::vector<std::string> locker_download_undecidable(const char* wallet);

// The wallet's download journals whose open coins stand split between the seeds and other numbers
// (renumbered on 1 to 12 nodes) while every node answered: no answer can decide them, since a put of
// them may still land in the locker on the other nodes (then the repeated 8/8 takes them). They stay
// pending and are checked at every start. Each as its file name in the Recovery folder and its coins
// ("DN0.861, DN0.862"). Sealed journals are read only while the wallet key is held (else left out).
struct LockerSplitJournal {
  std::string name;
  std::string coins;
};
std::vector<LockerSplitJournal> locker_download_split(const char* wallet);

// Receipts: a download (or its recovery) that saved every coin leaves a receipt in the wallet's
// Recovery folder, named by a digest of the locker code and holding the units saved, before its
// journal goes. Whoever records the download (a payment claim) reads the receipt of its own code
// and removes it once recorded. Read: RESULT_SUCCESS with the units; RESULT_NOT_FOUND none;
// RESULT_CORRUPT_FILE damaged; RESULT_LOCKED sealed while locked; RESULT_INVALID_PARAM missing
// argument. Remove: RESULT_SUCCESS (also when none), RESULT_FILE_ERROR.
CoreResult locker_download_receipt_read(const char* wallet, const char* code, uint64_t* units_out);
CoreResult locker_download_receipt_remove(const char* wallet, const char* code);

#ifdef OMBRIX_FAILPOINTS
// Test builds: a named point of the download or its recovery; the hook may
// _exit. Points: "after_journal", "after_nodes", "after_coins",
// "recover_after_nodes", "recover_after_coins".
typedef void (*LockerFailpointFn)(const char* point);
void locker_test_set_failpoint(LockerFailpointFn fn);
#endif
