// The locker download (8/8) and its recovery: takes the coins out of a
// locker under new numbers into a target wallet, with a journal in the
// wallet's Recovery folder so that no stop loses a coin.
//
// A node's 8/8 takes its whole locker of the code out at once: every coin
// it holds gets a number derived from the seed sent to that node, and its
// answer lists them all. So the rules:
// 1. Which coins a journal names. Before 8/8 the locker is listed (a peek)
//    and every coin any answering node lists joins the journal
//    ("<id>.lockerdl" in Recovery, sealed with the wallet key when the
//    wallets are encrypted) with the code and the 25 seeds; after 8/8 every
//    coin its answers list joins too. Lockers of one code differ between
//    nodes (a put answers per coin), and a node may list coins its locker
//    does not hold, so coins are weighed by the nodes that list them: those
//    more nodes list come first, and no node's list crowds out coins the
//    others list.
// 2. Limits. A download takes at most LOCKER_DOWNLOAD_MAX_COINS coins
//    (eight batches of what one DetectHash request checks: recovery looks
//    at a journal's coins a batch at a time), whatever the uploads into the
//    code were (250 coins an upload, any number of uploads). A locker whose
//    listed coins that 13 nodes could hold (counting the nodes that list a
//    coin, those that did not answer and those whose list ran past the
//    limit without naming it) do not fit is not downloaded: nothing is sent
//    and nothing is journalled, so no listing is ever cut short. Coins fewer
//    nodes could hold are no locker's coins (a put stands on 13): past the
//    limit they are left out, so lying nodes short of 13, however long
//    their lists, block nothing. Once 8/8 went out, every coin its answers
//    list that 13 could hold joins the journal before anything is filed,
//    up to LOCKER_DOWNLOAD_JOURNAL_MAX (a locker that grew meanwhile).
//    Should even that find no room, the journal says so on disk and is
//    never closed: the coins left out stand under its seeds and no later
//    listing names them.
// 3. When 8/8 goes out. Only once 13 or more nodes answered the listing and
//    the journal names what they list; with fewer nothing is sent and the
//    journal (code and seeds) waits for recovery.
// 4. Who decides a coin. Its own nodes: it is the wallet's (taken) where 13
//    or more renumbered it under the seeds, and not taken when none did and
//    13 nodes that carried out this 8/8 deny it. A coin renumbered on 1 to
//    12 nodes stands split and stays undecided (a lie of one node looks the
//    same to the download; recovery's DetectHash settles it). Silence decides
//    nothing. A taken coin replaces the wallet's other files of it.
// 5. When the journal closes. Once every coin it names is taken and on disk,
//    or not taken, and no listed coin ever found no room; until then it names
//    only the open coins (and remembers those filed, so none is written
//    twice), and the wallet's own files of those coins (their numbers may
//    be dead) are set aside at once, as a start does
//    (coin_boot_recovery_set_aside_downloads), whether the download, a
//    second try or a recovery left it open. locker_download_recover
//    finishes journals a stop, a failed download or an undecided coin left
//    behind.
// 6. A second try of a code whose journal still has open coins goes on with
//    that journal: the locker is listed into it and 8/8 goes out again with
//    its seeds, so what the locker holds now is downloaded and no coin is
//    split between two sets of seeds. The answer says how many coins wait.
// The download refuses to run without a usable key coin: under a
// locker-derived key the payer, who knows the code, could read the seeds.
//
// Threads: no state between calls; any thread. The download holds the wallet
// write gate (shared) for the whole call. Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "coins/locker.h"
#include "core/coin_record.h"
#include "core/node_crypto.h"
#include "core/result.h"

struct ExecutorResults;
struct NodeResponse;
struct TransportOps;

enum : int {
  // Coins one DetectHash request checks: a journal's coins are looked at in
  // batches of this many.
  LOCKER_DOWNLOAD_BATCH = 1770,
  // Coins a download takes: every coin any node lists, up to this many.
  LOCKER_DOWNLOAD_MAX_COINS = 8 * LOCKER_DOWNLOAD_BATCH,
  // Coins one journal can name (a 16-bit count on disk): the room for coins
  // 8/8's answers list beyond the listing.
  LOCKER_DOWNLOAD_JOURNAL_MAX = 0xFFFF,
};

// The tag of downloaded coins' file names (on disk).
#define LOCKER_DOWNLOAD_TAG "Locker"
// Journal files in the wallet's Recovery folder (on disk).
#define LOCKER_JOURNAL_EXTENSION ".lockerdl"
// A finished download's receipt (on disk; see locker_download_receipt_read).
#define LOCKER_RECEIPT_EXTENSION ".lockerdone"

struct LockerDownloadedCoin {
  int8_t denomination;
  uint32_t serial_number;
  uint8_t an[COIN_NODE_COUNT][COIN_AN_SIZE];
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
  int32_t waiting_count;  // coins the journal keeps undecided (recovery, or a second try, decides them)
  // Of waiting_count: coins fewer than 13 nodes renumbered while every node
  // answered. No answer decides them: they count only once a put of them
  // still in flight lands in the locker (then another try takes them), and a
  // start drops those no node holds under the seeds (a lying node's).
  int32_t split_count;
  // Of waiting_count: coins the answers listed that found no room in the
  // journal; the journal stays for good.
  int32_t left_out_count;
};

// ---------------------------------------------------------------------------
// The download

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
// unless all 25 refused), when the nodes list more than LOCKER_DOWNLOAD_MAX_COINS coins (nothing
// sent, no journal), and when 8/8's answers list coins past the journal's room (left_out_count; the
// journal stays for good); RESULT_LOCKED encrypted wallets locked. When an earlier download of the
// same locker left coins undecided, its journal goes on instead (rule 6): the result's coins are those
// filed now, RESULT_SUCCESS once that journal closed. waiting_count: the coins a journal keeps
// undecided after the call (split_count and left_out_count of them).
CoreResult locker_download(const char* wallet, const char* code, const KeyMaterial* key, LockerDownloadResult* result);
// The same over `transport` rather than the process transport.
CoreResult locker_download_on(const TransportOps* transport, const char* wallet, const char* code,
                              const KeyMaterial* key, LockerDownloadResult* result);

// The readers of node answers and stored journals (also the fuzz targets'
// entries). Journal: whether a download journal's payload reads as a whole
// journal.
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
// A download's answers: coins the successful nodes list that `tokens` lacks
// are appended, those more nodes list first, up to LOCKER_DOWNLOAD_JOURNAL_MAX
// in all; answers how many that 13 nodes could hold found no room (a node's
// list longer than that counts one more when 13 could hold its tail). *ok
// and *refused count the answers.
size_t locker_download_merge_lists(const ExecutorResults* results, std::vector<LockerToken>* tokens, int* ok,
                                   int* refused);
void locker_download_result_free(LockerDownloadResult* result);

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
// split (locker_download_split), since only a put still to land can change it. The journal goes when every coin it
// names is filed or settled (leaving a receipt when it filed any); otherwise it is rewritten to name only the undecided
// coins, which are logged by name, and waits for a later start. Fewer answers decide nothing, and a journal without a
// coin list whose download may have gone out (an older build's) can never be decided: the journal stays ("will retry").
// Only a damaged journal is parked. RESULT_SUCCESS all resolved; RESULT_INVALID_PARAM missing path; RESULT_NOT_FOUND no
// key coin to resend with; RESULT_LOCKED a sealed journal while locked; else the first failure (journal kept).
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
// own files of them may be dead. A split journal's coins are left out: 13 or
// more nodes that carried out its 8/8 deny them (a node's lie names the
// wallet's own Bank coin so), so its files stand on those nodes as before.
// False when a journal cannot be read (which coins it names is then
// unknown) or memory runs out.
bool locker_download_journal_coins(const char* wallet, std::vector<LockerToken>* coins);

// The wallet's download journals that can never be decided (an older build's: no coin list, and
// its download may have gone out), by file name in the Recovery folder. They stay pending for good,
// so bulk encryption and decryption stay refused while they are there. Sealed journals are read only
// while the wallet key is held (else left out).
std::vector<std::string> locker_download_undecidable(const char* wallet);
// The same for journals whose renumbered coins found no room in them (8/8's answers listed more than
// LOCKER_DOWNLOAD_JOURNAL_MAX): no listing names those coins again, so they too stay for good.
std::vector<std::string> locker_download_left_out(const char* wallet);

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
// Test builds: the download's room before 8/8 and the journal's after it
// (0 restores LOCKER_DOWNLOAD_MAX_COINS and LOCKER_DOWNLOAD_JOURNAL_MAX), so
// a test reaches the limits with few coins.
void locker_test_set_rooms(size_t listing, size_t journal);
#endif
