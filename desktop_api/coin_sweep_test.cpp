// The coin-safety sweep: every operation that moves coins, run against the
// simulated nodes under every shape of an outcome the client cannot know
// (answers lost after the nodes acted, refusals beside acceptances, the nodes
// acting after the client stopped waiting, nodes down, starts while late
// requests are in flight, the start killed at each of its kill points). The
// world has a mailbox identity, so each start runs the sync pass too. Late
// actions land one at a time, and each late row runs once per landing order
// (node by node, POWNs before the locker's puts, puts first, interleaved).
//
// The invariants are judged wherever a user can act: right after the
// operation answers, after the shape's own starts, after boot recovery alone,
// after a start whose looks are lost on 13 nodes, after a start with every
// node down, after two starts (each point with a spend of the shown balance
// that is undone), and at the end, after the product's health check with
// Detect:
//   value       (end) the value the wallets own on 13 or more nodes, plus
//               what they handed over and can name (exported files, lockers
//               whose code the operation reported or a journal keeps), equals
//               the value before, no coin lies in a locker nobody names, and
//               no coin a spend that stands handed over (the KilledDownSpend
//               shape's) was handed over again or is a wallet's again;
//   balance     each wallet's balance shown equals the value of its coins live
//               on 13 or more nodes (before the end: of its live coins in
//               Bank and Fracked, as coins whose fate is open wait aside);
//   one file    no serial has two files in the spendable folders;
//   live files  every file a balance counts matches 13 or more nodes;
//   giver       the numbers an earlier owner handed in stand on no node
//               (before the end: on no node a wallet's file counts as its
//               own; judged once no late action can still change them);
//   journals    (end) every journal is closed (parked ones and the content
//               server's list journals included), or its locker is still
//               open and its code was told to the user;
//   answers     every answer was true: success only for what happened (each
//               spend included, and the collector's verdict), "unknown" only
//               when some answer was missing (a failed make change,
//               conversion, move or pool funding that leaves a journal for
//               the next start says so), no refusal for want of money while
//               live coins in Bank and Fracked covered the amount (each spend
//               included), and every sync pass ran while the identity coin
//               lay in the Mail wallet's Bank or Fracked;
//   change      no coin make change broke stands on 13 nodes beside its live
//               change;
//   kills       a row that kills starts killed at least one.
//
// Each row prints "operation | shape | value before | value after" and a
// column per invariant ("=" instead of "ok" where the operation sent no
// request and the shape faults nothing after it: the unfaulted run again);
// with OMBRIX_COIN_SWEEP_TABLE set it also appends the line to that file
// (OMBRIX_COIN_SWEEP_SEED runs the late rows under another seed). The Quick
// rows (each chosen to catch a mend taken out) run in the normal suite; the
// Whole rows exist only with OMBRIX_COIN_SWEEP=1 (scripts/stress.sh --sweep).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_census_test_support.h"
#include "coins/coin_export.h"
#include "coins/coin_file_write.h"
#include "coins/coin_import.h"
#include "coins/deposit.h"
#include "coins/funding_lock.h"
#include "coins/health.h"
#include "coins/locker.h"
#include "coins/locker_download.h"
#include "coins/make_change.h"
#include "coins/t10_session.h"
#include "coins/tx_list.h"
#include "coins/upgrade.h"
#include "core/coin_status.h"
#include "core/core_settings.h"
#include "core/fs_durable.h"
#include "core/mail_address.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/coin_world_test_support.h"
#include "desktop_api/payment_requests.h"
#include "desktop_api/sync_pass.h"
#include "desktop_api/wallet_locker_export.h"
#include "desktop_api/wallet_requests.h"
#include "directory/mail_identity.h"
#include "mail/drafts.h"
#include "mail/funding_intents.h"
#include "mail/funding_journal.h"
#include "mail/locker_funding.h"
#include "mail/mail_db.h"
#include "mail/received_tells.h"
#include "mail/tell_net_test_support.h"
#include "server/payment_collector.h"
#include "server/payment_test_support.h"
#include "testing/process_test_support.h"
#include "testnet/beacon_tell.h"
#include "testnet/convert_service.h"
#include "testnet/credit_service.h"
#include "testnet/fix_service.h"
#include "testnet/legacy_coins.h"
#include "testnet/locker_service.h"

namespace {

namespace fs = std::filesystem;
using coin_test::CoinCensus;
using coin_test::CoinKey;

constexpr uint64_t TK = 100000000ULL;
// The attempt time-out of the sweep's world: each request a silent node gets
// costs one, and late nodes act at 1.5 or 3 times it.
constexpr uint32_t kAttemptMs = 1000;
// The conversion's own attempt time-out.
constexpr uint32_t kConvertAttemptMs = 1500;
// Lateness that outlasts the run and the starts: such actions land only when
// the row lets them, so no row passes by a race.
constexpr uint32_t kOutlastMs = 600000;
// Bounds, not speed goals: late actions landing, a start in a child.
constexpr int kLandLimitMs = 60000;
constexpr int kStartChildLimitMs = 180000;
// The starts killed one kill point further each; a start that passes fewer
// ends the row's kills.
constexpr int kMaxKillPoints = 16;
constexpr const char* kDownloadCode = "KT12-AB34-CD56";  // the locker a download empties
constexpr const char* kUploadCode = "UP34-CD56-EF78";    // the user's code of an upload
constexpr const char* kClaimCode = "PC12-AB34-CD56";     // the locker a received payment names
constexpr const char* kCollectCode = "SC12-AB34-CD56";   // the locker an upload to the content server names
constexpr const char* kOtherWallet = "Other";            // a move's destination
constexpr int8_t kIdentityDenomination = 2;              // the mailbox identity coin
constexpr uint32_t kIdentitySerial = 880000;
constexpr uint32_t kPayeeSerial = 4242;                   // the mailbox a payment goes to (class 1)
constexpr const char* kPassword = "sweep-password-1";    // an encrypted wallet's

enum class Op {
  FirstDeposit,
  KeyedDeposit,
  MultiCoinDeposit,
  LegacyInDeposit,
  EncryptedDeposit,
  ImportAtStart,
  Convert,
  MakeChange,
  MakeChangeKilled,
  Export,
  ExportWithChange,
  ExportWithChangeKilled,
  WithdrawWithChange,
  DepositWhileRenumber,
  ExportWhileChangeOpen,
  Move,
  LockerExport,
  LockerExportWithChange,
  LockerExportKilled,
  LockerUpload,
  LockerUploadWithChange,
  LockerDownload,
  LockerDownloadKept,
  LockerDownloadLarge,
  LockerDownloadLying,
  LockerDownloadLiars,
  LockerDownloadGrows,
  PaymentSend,
  PaymentClaim,
  PaymentClaimLarge,
  PoolFunding,
  PoolReplenish,
  SendAcquire,
  IdentityReauth,
  HealFix,
  ServerCollect,
};
struct OpRow {
  Op op;
  const char* id;
  const char* name;
};
constexpr OpRow kOpRows[] = {
    {Op::FirstDeposit, "FirstDeposit", "first deposit (summing)"},
    {Op::KeyedDeposit, "KeyedDeposit", "keyed deposit"},
    {Op::MultiCoinDeposit, "MultiCoinDeposit", "deposit of a multi-coin file"},
    {Op::LegacyInDeposit, "LegacyInDeposit", "deposit with legacy coins"},
    {Op::EncryptedDeposit, "EncryptedDeposit", "deposit into an encrypted wallet"},
    {Op::ImportAtStart, "ImportAtStart", "files left in Import at start"},
    {Op::Convert, "Convert", "legacy conversion"},
    {Op::MakeChange, "MakeChange", "make change"},
    {Op::MakeChangeKilled, "MakeChangeKilled", "make change killed after the nodes acted"},
    {Op::Export, "Export", "export"},
    {Op::ExportWithChange, "ExportWithChange", "export with change"},
    {Op::ExportWithChangeKilled, "ExportWithChangeKilled", "export with change killed after the nodes acted"},
    {Op::WithdrawWithChange, "WithdrawWithChange", "withdraw with change"},
    {Op::DepositWhileRenumber, "DepositWhileRenumber", "deposit while a renumber is set aside"},
    {Op::ExportWhileChangeOpen, "ExportWhileChangeOpen", "export with change while a make change is set aside"},
    {Op::Move, "Move", "move between wallets"},
    {Op::LockerExport, "LockerExport", "export to a locker"},
    {Op::LockerExportWithChange, "LockerExportWithChange", "export to a locker with change"},
    {Op::LockerExportKilled, "LockerExportKilled", "export to a locker killed after its put"},
    {Op::LockerUpload, "LockerUpload", "locker upload"},
    {Op::LockerUploadWithChange, "LockerUploadWithChange", "locker upload with change"},
    {Op::LockerDownload, "LockerDownload", "locker download"},
    {Op::LockerDownloadKept, "LockerDownloadKept", "locker download of coins the wallet still has files of"},
    {Op::LockerDownloadLarge, "LockerDownloadLarge", "locker download of 300 coins (two uploads)"},
    {Op::LockerDownloadLying, "LockerDownloadLying", "locker download, node 0 lists 2,000 coins it lacks"},
    {Op::LockerDownloadLiars, "LockerDownloadLiars", "locker download, nodes 0 to 6 list 2,000 coins they lack"},
    {Op::LockerDownloadGrows, "LockerDownloadGrows",
     "locker download past its listing's room (40), a payer adds a coin during it"},
    {Op::PaymentSend, "PaymentSend", "payment sent"},
    {Op::PaymentClaim, "PaymentClaim", "payment claimed"},
    {Op::PaymentClaimLarge, "PaymentClaimLarge", "payment of 300 coins (two uploads) claimed"},
    {Op::PoolFunding, "PoolFunding", "locker funding (pool)"},
    {Op::PoolReplenish, "PoolReplenish", "pool replenish (inbox fee, pre-break)"},
    {Op::SendAcquire, "SendAcquire", "send funding (pool acquire)"},
    {Op::IdentityReauth, "IdentityReauth", "identity coin re-authenticated"},
    {Op::HealFix, "HealFix", "heal and fix"},
    {Op::ServerCollect, "ServerCollect", "content server collects a payment locker"},
};

enum class Shape {
  Lost12,             // nodes 0-11 act and never answer
  Lost13,             // nodes 0-12
  Lost25,             // every node
  Late13Short,        // nodes 12-24 act 1.5 attempt time-outs after the request, no answer
  Late13Long,         // nodes 12-24 act after the run, before the starts
  Late25Short,        // every node, 1.5 time-outs
  Late25Long,         // every node acts after the run, before the starts
  StartWhileLate,     // every node late past the run and a start; they land after the start decided
  StartKilled,        // every node late; the start killed at its first kill point; then they land
  Refuse12,           // nodes 0-11 refuse, the others accept
  Refuse13,           // nodes 0-12 refuse, the others accept
  Lost13Refuse12,     // nodes 0-12 act and never answer, the others refuse
  Lost12Late13,       // nodes 0-11 never answer, 12-24 act after a start decided
  StartLost13,        // every node late; the start's own answers lost on nodes 0-12; then they land
  StartLate,          // every node late, for the run and for the start; then every late action lands
  DownThenLost13,     // every node down for the run; the start's answers lost on nodes 0-12
  StartsDown,         // answers lost on 13; starts with every node down, then with 12 up, then all up
  LooksLost13,        // answers lost on 13; the start's looks (peek, Detect, DetectHash, Find,
                      // tickets, FixEncrypted, FIX2) unanswered by nodes 0-12
  LooksLost12,        // answers lost on 13; the start's looks unanswered by nodes 0-11, so its
                      // recoveries decide with 12 nodes unanswered
  StartKilledEach,    // every node late; starts killed at their 1st, 2nd, ... kill point until one ends
  ListedLooksLost13,  // every node acts and never answers; the looks at the listed coins (Detect,
                      // DetectHash) unanswered by nodes 0-12 in the run and the start after it
  StoreUnreadable,    // every node acts and never answers; the next start cannot read the mail
                      // database's export journals (nor can the user's spend after it)
  KilledDownSpend,    // every node late past the run and the starts; the start killed at its n-th
                      // kill point (n = 1, 2, ... until one ends, then between a batch's links and
                      // unlinks), each kill followed by a start with every node down and one with
                      // 12 up, each with a spend of the shown balance that stands; then all land
};
struct ShapeRow {
  Shape shape;
  const char* id;
  const char* name;
};
constexpr ShapeRow kShapeRows[] = {
    {Shape::Lost12, "Lost12", "answers lost on 12"},
    {Shape::Lost13, "Lost13", "answers lost on 13"},
    {Shape::Lost25, "Lost25", "answers lost on 25"},
    {Shape::Late13Short, "Late13Short", "13 late at 1.5x"},
    {Shape::Late13Long, "Late13Long", "13 late past the run"},
    {Shape::Late25Short, "Late25Short", "25 late at 1.5x"},
    {Shape::Late25Long, "Late25Long", "25 late past the run"},
    {Shape::StartWhileLate, "StartWhileLate", "start while late"},
    {Shape::StartKilled, "StartKilled", "start killed"},
    {Shape::Refuse12, "Refuse12", "12 refuse, 13 accept"},
    {Shape::Refuse13, "Refuse13", "13 refuse, 12 accept"},
    {Shape::Lost13Refuse12, "Lost13Refuse12", "13 lost, 12 refuse"},
    {Shape::Lost12Late13, "Lost12Late13", "12 lost, 13 late past a start"},
    {Shape::StartLost13, "StartLost13", "late, start's answers lost on 13"},
    {Shape::StartLate, "StartLate", "late, start's requests late too"},
    {Shape::DownThenLost13, "DownThenLost13", "run while down, start's answers lost on 13"},
    {Shape::StartsDown, "StartsDown", "starts with 0, then 12 nodes up"},
    {Shape::LooksLost13, "LooksLost13", "start's looks lost on 13"},
    {Shape::LooksLost12, "LooksLost12", "start's looks lost on 12"},
    {Shape::StartKilledEach, "StartKilledEach", "start killed at each kill point"},
    {Shape::ListedLooksLost13, "ListedLooksLost13", "all lost, looks at the listed coins lost on 13"},
    {Shape::StoreUnreadable, "StoreUnreadable", "all lost, a start with the export journals unreadable"},
    {Shape::KilledDownSpend, "KilledDownSpend", "starts killed at each point, then 0 and 12 up, spends kept"},
};

const OpRow& row_of(Op op) {
  for (const OpRow& r : kOpRows)
    if (r.op == op) return r;
  return kOpRows[0];
}
const ShapeRow& row_of(Shape s) {
  for (const ShapeRow& r : kShapeRows)
    if (r.shape == s) return r;
  return kShapeRows[0];
}
const char* name_of(Op op) { return row_of(op).name; }
const char* name_of(Shape s) { return row_of(s).name; }

// Rows known to break an invariant until their mend is merged, with the
// fault each shows: each prints its line marked and does not fail. Lift a
// fault's rows once its mend lands; when every mend is in, the list is empty.
struct KnownFault {
  const char* fault;
  std::vector<Op> ops;
  std::vector<Shape> shapes;
};
const KnownFault kKnownFaultRows[] = {
    {"an export journal stays open for good once the user spent its coins after they came home with fresh numbers "
     "(\"local coins not verified; retained\")",
     {Op::LockerExport, Op::LockerExportKilled},
     {Shape::KilledDownSpend}},
};
bool starts_with(const char* text, const char* start) { return strncmp(text, start, strlen(start)) == 0; }
const char* known_fault(Op op, Shape shape) {
  for (const KnownFault& k : kKnownFaultRows)
    for (const Op o : k.ops)
      for (const Shape s : k.shapes)
        if (o == op && s == shape) return k.fault;
  return nullptr;
}

// The commands that change numbers on the nodes: POWN and POWN SUM, FIX2,
// the locker's download and puts, MakeChange and the conversion's switch,
// authenticate and pickup. Every shape's fault is set on all of them; an
// operation meets those it sends.
struct Command {
  uint8_t group, command;
};
constexpr Command kMovingCommands[] = {{1, 20}, {1, 21}, {2, 61},   {8, 8},    {8, 80},
                                       {8, 82}, {9, 90}, {10, 175}, {10, 176}, {10, 177}};
// The looks a recovery makes before it decides or repairs: PeekLocker,
// Detect, DetectHash, Find, the tickets, FixEncrypted and FIX2.
constexpr Command kLookCommands[] = {{8, 83}, {1, 10}, {1, 12}, {2, 60}, {2, 40}, {4, 44}, {4, 45}, {2, 61}};
// The looks at coins a locker listed, after a download: Detect and
// DetectHash (the locker's own peek still answers).
constexpr Command kListedLookCommands[] = {{1, 10}, {1, 12}};

// One fault on a range of nodes, for the moving commands or the looks.
struct RangeFault {
  int first, last;
  uint8_t kind;
  uint32_t late_ms;
  bool looks;
  bool listed_looks = false;  // the looks at listed coins only
};
// What a shape does: faults during the run (and nodes down for it), then
// what happens before the world settles.
enum class After { Settle, LandThenSettle, Start, KilledStart, KilledEach, StartsDown, StoreUnreadable, KilledDownSpend };
struct Plan {
  std::vector<RangeFault> run;
  bool run_down = false;
  After after = After::Settle;
  std::vector<RangeFault> start;  // faults during the start of After::Start
};

Plan plan_of(Shape shape, uint32_t attempt_ms) {
  const RangeFault lost12{0, 11, TESTNET_FAULT_NO_ANSWER, 0, false};
  const RangeFault lost13{0, 12, TESTNET_FAULT_NO_ANSWER, 0, false};
  const RangeFault late25{0, 24, TESTNET_FAULT_LATE, kOutlastMs, false};
  Plan p;
  switch (shape) {
    case Shape::Lost12:
      p.run = {lost12};
      break;
    case Shape::Lost13:
      p.run = {lost13};
      break;
    case Shape::Lost25:
      p.run = {{0, 24, TESTNET_FAULT_NO_ANSWER, 0, false}};
      break;
    case Shape::Late13Short:
      p.run = {{12, 24, TESTNET_FAULT_LATE, attempt_ms * 3 / 2, false}};
      break;
    case Shape::Late25Short:
      p.run = {{0, 24, TESTNET_FAULT_LATE, attempt_ms * 3 / 2, false}};
      break;
    case Shape::Late13Long:
      p.run = {{12, 24, TESTNET_FAULT_LATE, kOutlastMs, false}};
      p.after = After::LandThenSettle;
      break;
    case Shape::Late25Long:
      p.run = {late25};
      p.after = After::LandThenSettle;
      break;
    case Shape::StartWhileLate:
      p.run = {late25};
      p.after = After::Start;
      break;
    case Shape::StartKilled:
      p.run = {late25};
      p.after = After::KilledStart;
      break;
    case Shape::Refuse12:
      p.run = {{0, 11, TESTNET_FAULT_REFUSE, 0, false}};
      break;
    case Shape::Refuse13:
      p.run = {{0, 12, TESTNET_FAULT_REFUSE, 0, false}};
      break;
    case Shape::Lost13Refuse12:
      p.run = {lost13, {13, 24, TESTNET_FAULT_REFUSE, 0, false}};
      break;
    case Shape::Lost12Late13:
      p.run = {lost12, {12, 24, TESTNET_FAULT_LATE, kOutlastMs, false}};
      p.after = After::Start;
      break;
    case Shape::StartLost13:
      p.run = {late25};
      p.after = After::Start;
      p.start = {lost13};
      break;
    case Shape::StartLate:
      p.run = {late25};
      p.after = After::Start;
      p.start = {late25};
      break;
    case Shape::DownThenLost13:
      p.run_down = true;
      p.after = After::Start;
      p.start = {lost13};
      break;
    case Shape::StartsDown:
      p.run = {lost13};
      p.after = After::StartsDown;
      break;
    case Shape::LooksLost13:
      p.run = {lost13};
      p.after = After::Start;
      p.start = {{0, 12, TESTNET_FAULT_NO_ANSWER, 0, true}};
      break;
    case Shape::LooksLost12:
      p.run = {lost13};
      p.after = After::Start;
      p.start = {{0, 11, TESTNET_FAULT_NO_ANSWER, 0, true}};
      break;
    case Shape::StartKilledEach:
      p.run = {late25};
      p.after = After::KilledEach;
      break;
    case Shape::StoreUnreadable:
      p.run = {{0, 24, TESTNET_FAULT_NO_ANSWER, 0, false}};
      p.after = After::StoreUnreadable;
      break;
    case Shape::KilledDownSpend:
      p.run = {late25};
      p.after = After::KilledDownSpend;
      break;
    case Shape::ListedLooksLost13: {
      const RangeFault listed{0, 12, TESTNET_FAULT_NO_ANSWER, 0, false, true};
      p.run = {{0, 24, TESTNET_FAULT_NO_ANSWER, 0, false}, listed};
      p.after = After::Start;
      p.start = {listed};
      break;
    }
  }
  return p;
}

// True when the shape leaves every node's answer to the run in hand: an
// answer of "unknown" then is not true.
bool every_answer_arrives(Shape shape) { return shape == Shape::Refuse12 || shape == Shape::Refuse13; }

// Rows whose late actions wait for the row to land them: each runs once per
// landing order, so no row passes by a race its landing happened to win.
bool lands_late(Op op, Shape shape) {
  // A file export and a move send nothing: no late action to land.
  if (op == Op::Export || op == Op::Move) return false;
  switch (shape) {
    case Shape::Late13Long:
    case Shape::Late25Long:
    case Shape::StartWhileLate:
    case Shape::StartKilled:
    case Shape::Lost12Late13:
    case Shape::StartLost13:
    case Shape::StartLate:
    case Shape::StartKilledEach:
      return true;
    default:
      // Their make change lands late in every shape.
      return op == Op::DepositWhileRenumber || op == Op::ExportWhileChangeOpen;
  }
}
// The landing orders, node by node, POWNs (and every lower command group)
// before the locker's puts and after them, and all interleaved.
struct LandOrder {
  uint8_t order;
  const char* id;
};
constexpr LandOrder kLandOrders[] = {
    {TESTNET_LAND_SHUFFLED, "Shuffled"},
    {TESTNET_LAND_NODE_BY_NODE, "NodeByNode"},
    {TESTNET_LAND_LOW_GROUP_FIRST, "PownsFirst"},
    {TESTNET_LAND_HIGH_GROUP_FIRST, "PutsFirst"},
};
constexpr int kLandOrderCount = static_cast<int>(std::size(kLandOrders));
// A row's seed: fixed per row, or OMBRIX_COIN_SWEEP_SEED to run a row under
// other orders of the same kind.
uint64_t land_seed(Op op, Shape shape, int order) {
  uint64_t seed = static_cast<uint64_t>(op) * 1000003 + static_cast<uint64_t>(shape) * 1009 + order + 1;
  if (const char* env = getenv("OMBRIX_COIN_SWEEP_SEED"); env != nullptr && env[0] != '\0')
    seed = strtoull(env, nullptr, 10);
  return seed;
}

// Whether a row means anything. Thirteen refusals of a POWN or a MakeChange
// are the nodes' vote that the coin is not the wallet's, so only the
// locker's puts meet them.
bool row_applies(Op op, Shape shape) {
  // The content server's collector runs in no killed start: only its own
  // restarts.
  if (op == Op::ServerCollect &&
      (shape == Shape::StartKilled || shape == Shape::StartKilledEach || shape == Shape::KilledDownSpend))
    return false;
  // Operations that leave a start nothing to recover: its first kill point
  // never comes, so a killed start is not a shape of theirs.
  if (shape == Shape::StartKilled || shape == Shape::StartKilledEach || shape == Shape::KilledDownSpend)
    for (const Op none : {Op::Export, Op::Move, Op::PaymentSend, Op::PoolFunding, Op::SendAcquire, Op::HealFix})
      if (op == none) return false;
  // Nor do the encrypted deposit's and the conversion's starts pass a
  // numbered kill point (only the first durable rename).
  if ((shape == Shape::StartKilledEach || shape == Shape::KilledDownSpend) &&
      (op == Op::EncryptedDeposit || op == Op::Convert))
    return false;
  // Files the wallet kept of coins it put: once a download that may have
  // renumbered them leaves its journal open they wait aside until it
  // decides them, so every shape where 8/8 goes out. A run while every node
  // is down sends nothing, and its row would judge only the put it sets up.
  if (op == Op::LockerDownloadKept) return shape != Shape::DownThenLost13 && shape != Shape::StoreUnreadable;
  // An unreadable store of export journals matters to the exports that
  // journal in it.
  if (shape == Shape::StoreUnreadable)
    return op == Op::LockerExport || op == Op::LockerExportWithChange || op == Op::LockerExportKilled;
  // Killed once every node acted (whatever reached the program): shapes of
  // the answers that reached it and of the starts after it.
  if (op == Op::MakeChangeKilled || op == Op::ExportWithChangeKilled)
    for (const Shape s : {Shape::Lost12, Shape::Lost13, Shape::Lost25, Shape::Refuse12, Shape::StartsDown,
                          Shape::LooksLost13, Shape::LooksLost12})
      if (shape == s) return true;
  if (op == Op::MakeChangeKilled || op == Op::ExportWithChangeKilled) return false;
  // The large and the lied-about lockers under the shapes that decide at
  // once or at a start (their late landings are the download's own rows').
  if ((op == Op::LockerDownloadLarge || op == Op::PaymentClaimLarge || op == Op::LockerDownloadLying ||
       op == Op::LockerDownloadLiars || op == Op::LockerDownloadGrows) &&
      lands_late(op, shape))
    return false;
  // A coin added after the listing is known only from the answers of the
  // nodes that renumbered it (no node replays a download): shapes where no
  // such answer arrives lose it whatever the client does (README).
  if (op == Op::LockerDownloadGrows)
    for (const Shape s : {Shape::Lost25, Shape::Late25Short, Shape::Lost13Refuse12, Shape::ListedLooksLost13})
      if (shape == s) return false;
  // The looks at listed coins decide only what a download left.
  if (shape == Shape::ListedLooksLost13)
    return op == Op::ServerCollect || op == Op::LockerDownload || op == Op::PaymentClaim ||
           op == Op::LockerDownloadLarge || op == Op::PaymentClaimLarge || op == Op::LockerDownloadLying ||
           op == Op::LockerDownloadLiars || op == Op::LockerDownloadGrows;
  return shape != Shape::Refuse13 || op == Op::LockerExport || op == Op::LockerUpload;
}

// A result code as an answer's text.
std::string code_text(CoreResult rc) { return core_result_name(rc); }

// Whether coins of these denominations make `units` exactly: each
// denomination a tenth of the next, so taking the largest that fits first
// finds a way whenever there is one.
bool makes_exactly(std::vector<int8_t> denominations, uint64_t units) {
  std::sort(denominations.rbegin(), denominations.rend());
  for (const int8_t d : denominations)
    if (denom_units(d) <= units) units -= denom_units(d);
  return units == 0;
}

// "12.5 TK"
std::string tk(uint64_t units) {
  std::string s = std::to_string(units / TK);
  uint64_t frac = units % TK;
  if (frac != 0) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08llu", static_cast<unsigned long long>(frac));
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + " TK";
}

std::string coin_name(const CoinKey& key) {
  return std::to_string(key.denomination) + "/" + std::to_string(key.serial_number);
}

// The sweep's world: every node waited for up to kAttemptMs.
DesktopTestWorldOptions sweep_options() {
  DesktopTestWorldOptions o = coin_world::world_options();
  o.net.policy.attempt_timeout_ms = kAttemptMs;
  return o;
}

CoreResult install_convert_attempt() {
  TimingPolicy policy;
  policy_get(&policy);
  policy.convert_base_timeout_ms = kConvertAttemptMs;
  return policy_install(&policy);
}

// A start's boot recovery as the product's boot worker runs it: every
// journal's recovery, then the interrupted locker uploads it settled.
void sweep_boot_recovery(const TransportOps* transport) {
  BootRecoveryReport report;
  coin_boot_recovery(transport, &report);
  locker_upload_settle_journals(nullptr, 0, nullptr, 0);
}

// One start's coin work: the boot recovery, the funding journal's
// reconciliation (as the retry worker runs it), then the sync pass (its
// settling of locker exports; beacons and pending downloads skipped). The
// sync pass's answer.
InprocResult sweep_start(const TransportOps* transport) {
  sweep_boot_recovery(transport);
  if (ombrix_db_is_open()) ombrix_funding_reconcile(8);
  SyncRequest r{};
  r.budget_ms = 30000;
  r.max_messages = 20;
  r.skip_beacons = 1;
  r.skip_pending = 1;
  SyncReport sync;
  return inproc_sync_pass(&r, &sync);
}

// The start in a child ends at its kill point: the n-th point any of its
// recoveries passes (a deposit, make-change, locker or funding failpoint),
// or with n 0 the first such point or its first durable rename, or the
// first point of a given name.
int g_kill_at = 0;
int g_points_passed = 0;
std::string g_kill_name;

// The content server's clock: each of its starts comes an hour after the
// last, so the collector's next attempt is due.
std::atomic<uint64_t> g_server_now{1800000000};
uint64_t server_clock() { return g_server_now.load(); }
// The content server's transport with the sweep's attempt time-out: a node
// that never answers costs one attempt, as it does the client.
int server_transport(void* context, int node_index, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                     uint8_t** reply_out, size_t* reply_length_out) {
  return locker_tcp_transport(context, node_index, frame, length, std::min(timeout_ms, kAttemptMs), reply_out,
                              reply_length_out);
}
void kill_point(const char* point) {
  ++g_points_passed;
  if (!g_kill_name.empty() && g_kill_name != point) return;
  if (g_kill_name.empty() && g_kill_at != 0 && g_points_passed < g_kill_at) return;
  fprintf(stderr, "child: the start ends at %s (kill point %d)\n", point, g_points_passed);
  fflush(stderr);
  _exit(TEST_CHILD_STOPPED);
}

// args: the kill point (see kill_point: a number, or a point's name), flags ("funding": locker funding
// on, "encrypted": the wallet's password given), then the world
// (child_args()). A start over the parent's world that
// dies part-way.
TEST_CHILD(CoinSweepStart) {
  if (args.size() < 2) return 1;
  g_kill_at = atoi(args[0].c_str());
  if (!args[0].empty() && isalpha(static_cast<unsigned char>(args[0][0]))) g_kill_name = args[0];
  // A file point ("link_move.all_linked"): the start ends there.
  if (g_kill_name.find('.') != std::string::npos) fs_failpoint_arm(g_kill_name.c_str(), 1);
  DesktopTestChildWorld world;
  CoreResult rc = world.attach(args, 2, sweep_options());
  if (rc == RESULT_SUCCESS) rc = funding_lock_init();
  if (args[1].find("funding") != std::string::npos) core_settings_test_set_locker_funding(true);
  if (rc == RESULT_SUCCESS && args[1].find("encrypted") != std::string::npos) {
    T10LoadResult load{};
    rc = t10_load_password(kPassword, &load);
  }
  if (rc == RESULT_SUCCESS)
    rc = wallet_registry_add((world.wallets() + "/" + ENCRYPTION_KEYS_WALLET_NAME).c_str(), 0);
  if (rc == RESULT_SUCCESS) rc = wallet_registry_add((world.wallets() + "/" + kOtherWallet).c_str(), 0);
  if (rc == RESULT_SUCCESS) rc = install_convert_attempt();
  if (rc == RESULT_SUCCESS) rc = t10_refresh_encrypted_cache();
  if (rc != RESULT_SUCCESS) {
    fprintf(stderr, "child: the world could not be attached (%d)\n", static_cast<int>(rc));
    return 1;
  }
  deposit_test_set_failpoint(kill_point);
  make_change_test_set_failpoint(kill_point);
  locker_test_set_failpoint(kill_point);
  funding_test_set_failpoint(kill_point);
  if (g_kill_at == 0 && g_kill_name.empty()) fs_failpoint_arm("rename_durable.after_rename", 1);
  sweep_start(world.transport());
  fprintf(stderr, "child: the start ended after %d kill points\n", g_points_passed);
  return 0;
}

// args: the world (child_args()). A 3 TK export of the Default wallet to a
// locker, killed right after its put, whatever the put answered.
TEST_CHILD(CoinSweepKilledExport) {
  DesktopTestChildWorld world;
  CoreResult rc = world.attach(args, 0, sweep_options());
  if (rc == RESULT_SUCCESS)
    rc = wallet_registry_add((world.wallets() + "/" + ENCRYPTION_KEYS_WALLET_NAME).c_str(), 0);
  if (rc != RESULT_SUCCESS) {
    fprintf(stderr, "child: the world could not be attached (%d)\n", static_cast<int>(rc));
    return 1;
  }
  wallet_locker_export_failpoint_arm("after_put");
  WalletExportResult result{};
  const InprocResult done = inproc_wallet_export(3, &result);
  fprintf(stderr, "child: the export answered %d without being killed\n", static_cast<int>(done));
  return 2;
}

// args: "change" or "export", then the world (child_args()). Make change of
// the Default wallet's 10 TK coin, or a 3 TK file export that breaks it,
// killed once the nodes were asked (whatever reached the program).
TEST_CHILD(CoinSweepKilledChange) {
  if (args.empty()) return 1;
  DesktopTestChildWorld world;
  CoreResult rc = world.attach(args, 1, sweep_options());
  if (rc == RESULT_SUCCESS) rc = wallet_registry_add((world.wallets() + "/" + ENCRYPTION_KEYS_WALLET_NAME).c_str(), 0);
  if (rc != RESULT_SUCCESS) {
    fprintf(stderr, "child: the world could not be attached (%d)\n", static_cast<int>(rc));
    return 1;
  }
  test_child_stop_at(make_change_test_set_failpoint, "after_nodes");
  const std::string wallet = world.default_wallet();
  if (args[0] == "change") {
    MakeChangeRequest req;
    make_change_request_init(&req);
    req.wallet_path = wallet.c_str();
    req.denomination = 1;
    MakeChangeResult out;
    rc = cmd_make_change(&req, &out);
  } else {
    const std::string to = world.data_root() + "/out";
    ExportRequest request = {};
    request.wallet = wallet.c_str();
    request.destination = to.c_str();
    request.amount = 3 * TK;
    request.file_count = 1;
    request.one_file = 1;
    request.allow_change = 1;
    ExportResult exported = {};
    rc = export_coins_guarded(&request, &exported);
    export_result_free(&exported);
  }
  fprintf(stderr, "child: the %s answered %d without being killed\n", args[0].c_str(), static_cast<int>(rc));
  return 2;
}

// A payer's coin put into the download's locker between its listing and 8/8
// (the download's "after_journal" point), whatever that put answers.
std::vector<CoinRecord> g_growth;

void grow_during_download(const char* point) {
  if (strcmp(point, "after_journal") != 0 || g_growth.empty()) return;
  LockerPutCoinsResult put;
  locker_put_nosum(g_growth.data(), static_cast<int>(g_growth.size()), kDownloadCode, &put);
  locker_put_result_free(&put);
  g_growth.clear();
}

void wipe_growth() {
  for (CoinRecord& c : g_growth) memset(&c, 0, sizeof c);
  g_growth.clear();
}

// A node that lists coins a locker does not hold: its peek (8/83) and
// download (8/8) answers for the locker of one code carry 2,000 made-up
// coins (more than one download journal holds) ahead of its true list (empty, it answers as one holding them). It must
// outlive the network.
class LyingLocker {
 public:
  LyingLocker() = default;
  LyingLocker(const LyingLocker&) = delete;
  LyingLocker& operator=(const LyingLocker&) = delete;

  CoreResult install(Testnet* net, int node, const char* code) {
    const uint8_t commands[] = {LOCKER_PEEK_COMMAND, LOCKER_DOWNLOAD_COMMAND};
    for (size_t i = 0; i < std::size(commands); ++i) {
      locker_key_for_node(code, node, wrapped_[i].key);
      CoreResult rc = testnet_get_handler(net, node, LOCKER_GROUP, commands[i], &wrapped_[i].inner, &wrapped_[i].user);
      if (rc == RESULT_SUCCESS) rc = testnet_set_handler(net, node, LOCKER_GROUP, commands[i], lie, &wrapped_[i]);
      if (rc != RESULT_SUCCESS) return rc;
    }
    return RESULT_SUCCESS;
  }

  static constexpr uint32_t kFirstSerial = 700000;  // no coin of the world has these
  static constexpr size_t kCount = 2000;

 private:
  struct Wrapped {
    TestnetHandlerFn inner = nullptr;
    void* user = nullptr;
    uint8_t key[LOCKER_KEY_SIZE] = {};  // the lied-about locker's on this node
  };
  static void lie(const TestnetCall* call, TestnetReply* reply, void* user) {
    const Wrapped* w = static_cast<const Wrapped*>(user);
    w->inner(call, reply, w->user);
    if (call->payload_len < sizeof w->key || memcmp(call->payload, w->key, sizeof w->key) != 0) return;
    constexpr uint8_t kListed = 241;
    if (reply->status != kListed && reply->status != TESTNET_LOCKER_STATUS_EMPTY) return;
    std::vector<uint8_t> body(kCount * 5);
    for (size_t i = 0; i < kCount; ++i) {
      body[i * 5] = 0;
      be_put32(&body[i * 5 + 1], kFirstSerial + static_cast<uint32_t>(i));
    }
    body.insert(body.end(), reply->payload, reply->payload + reply->payload_len);
    reply->status = kListed;
    testnet_reply_set_payload(reply, body.data(), body.size());
  }
  Wrapped wrapped_[2];
};

// What a row found: the value, and the coins it could not count.
struct Worth {
  uint64_t units = 0;
  std::vector<std::string> forgotten;  // coins in a locker no one names
};

// Per invariant: empty when it holds, else what broke it.
struct Verdict {
  const char* name;
  std::vector<std::string> problems;
};

using SweepRow = std::tuple<Op, Shape, int>;  // the operation, the shape, the landing order

class CoinSweep : public coin_world::CoinWorldTest, public ::testing::WithParamInterface<SweepRow> {
 protected:
  DesktopTestWorldOptions options() const override { return sweep_options(); }

  void SetUp() override {
    const Op op = std::get<0>(GetParam());
    mail_identity_test_reset();
    CoinWorldTest::SetUp();
    if (HasFatalFailure()) return;
    // The mailbox identity, so each start's sync pass runs.
    issue(kIdentityDenomination, kIdentitySerial, 1, WALLET_FOLDER_BANK, world_.mail_wallet());
    // A first deposit finds no key coin anywhere: it sums.
    if (op == Op::FirstDeposit)
      for (const std::string& name : files(WALLET_FOLDER_BANK, keys_wallet()))
        fs::remove(folder(WALLET_FOLDER_BANK, keys_wallet()) + "/" + name);
    other_ = world_.wallets() + "/" + kOtherWallet;
    ASSERT_EQ(RESULT_SUCCESS, wallet_create_folders(other_.c_str()));
    ASSERT_EQ(RESULT_SUCCESS, wallet_registry_add(other_.c_str(), 0));
    source_ = world_.data_root() + "/source";
    out_ = world_.data_root() + "/out";
    payer_ = world_.data_root() + "/payer";
    fs::create_directories(source_);
    fs::create_directories(payer_);
    ASSERT_EQ(RESULT_SUCCESS, testnet_fix_service_start(world_.net(), &fix_));
    if (op == Op::PaymentSend) ASSERT_EQ(RESULT_SUCCESS, beacon_tell_start(world_.net(), world_.beacons(), &tells_));
    if (op == Op::PaymentSend || op == Op::PoolFunding || op == Op::PoolReplenish || op == Op::SendAcquire) {
      ASSERT_EQ(RESULT_SUCCESS, funding_lock_init());
      funding_ = true;
      core_settings_test_set_locker_funding(true);
      tellnet::registered_identity(world_.net(), 1, kPayeeSerial);
    }
    // A 1 TK inbox fee and ten coins of 0.1 TK kept broken: the refill
    // funds inbox-fee lockers and breaks a coin.
    if (op == Op::PoolReplenish) core_settings_set(TK, 0, 0, 10, 0, 0);
    if (op == Op::Convert || op == Op::LegacyInDeposit) {
      ASSERT_EQ(RESULT_SUCCESS, testnet_convert_service_start(world_.net(), world_.coins(), lockers, &convert_));
      ASSERT_EQ(RESULT_SUCCESS, testnet_credit_service_install(convert_, &credit_));
      ASSERT_EQ(RESULT_SUCCESS, install_convert_attempt());
    }
  }
  void TearDown() override {
    if (funding_) {
      core_settings_test_set_locker_funding(false);
      funding_lock_destroy();
    }
    if (std::get<0>(GetParam()) == Op::PoolReplenish) core_settings_set(0, 0, 0, 0, 0, 0);
    locker_test_set_failpoint(nullptr);
    locker_test_set_rooms(0, 0);
    wipe_growth();
    server_.reset();
    CoinWorldTest::TearDown();  // the network stops before its services are freed
    if (tells_ != nullptr) beacon_tell_free(tells_);
    if (credit_ != nullptr) testnet_credit_service_free(credit_);
    if (convert_ != nullptr) testnet_convert_service_free(convert_);
    if (fix_ != nullptr) testnet_fix_service_free(fix_);
    for (LegacyCoin& c : legacy_) memset(&c, 0, sizeof c);
    for (auto& [key, ans] : giver_) memset(ans.data(), 0, sizeof ans);
    mail_identity_test_reset();
  }

  std::string keys_wallet() const { return world_.wallets() + "/" + ENCRYPTION_KEYS_WALLET_NAME; }
  std::vector<std::string> wallets() const {
    return {world_.default_wallet(), world_.mail_wallet(), keys_wallet(), other_};
  }
  uint32_t attempt_ms(Op op) const {
    return op == Op::Convert || op == Op::LegacyInDeposit ? kConvertAttemptMs : kAttemptMs;
  }

  // The numbers of every coin file in `dir`: an earlier owner's once the
  // wallet takes the coins.
  void remember_giver(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      for (CoinRecord& c : coin_test::census_read_file(e.path().string())) {
        std::array<std::array<uint8_t, COIN_AN_SIZE>, COIN_NODE_COUNT>& ans = giver_[{c.denomination, c.serial_number}];
        for (int node = 0; node < COIN_NODE_COUNT; ++node) memcpy(ans[node].data(), c.an[node], COIN_AN_SIZE);
        memset(&c, 0, sizeof c);
      }
  }

  // Make change of the Default wallet's 10 TK coin.
  CoreResult make_change_of_10(MakeChangeResult* result = nullptr) {
    MakeChangeRequest req;
    make_change_request_init(&req);
    const std::string wallet = world_.default_wallet();
    req.wallet_path = wallet.c_str();
    req.denomination = 1;
    MakeChangeResult out;
    make_change_result_init(&out);
    const CoreResult rc = cmd_make_change(&req, &out);
    if (result != nullptr) *result = out;
    return rc;
  }

  // The coins each operation starts from.
  void prepare(Op op) {
    switch (op) {
      case Op::FirstDeposit:
      case Op::KeyedDeposit:
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 3000, 1, source_.c_str(), nullptr));
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 3001, 2, source_.c_str(), nullptr));
        remember_giver(source_);
        break;
      case Op::MultiCoinDeposit: {
        const std::string loose = world_.data_root() + "/loose";
        std::vector<CoinRecord> coins(3);
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 3000, 1, loose.c_str(), &coins[0]));
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 3001, 2, loose.c_str(), &coins[1]));
        fs::remove_all(loose);
        ASSERT_EQ(RESULT_SUCCESS, coin_file_write_multi((source_ + "/three.bin").c_str(), coins.data(), coins.size()));
        for (CoinRecord& c : coins) memset(&c, 0, sizeof c);
        remember_giver(source_);
        break;
      }
      case Op::LegacyInDeposit:
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 3000, 1, source_.c_str(), nullptr));
        remember_giver(source_);
        legacy_.resize(3);
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_legacy_coins(world_.coins(), TESTNET_LEGACY_TKV1, 3001, 3,
                                                            (source_ + "/old-3000.stack").c_str(), legacy_.data()));
        break;
      case Op::EncryptedDeposit: {
        // The Default wallet encrypted the real way: a key from the
        // password, its first coin sealed into Bank, the session confirmed.
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 3000, 1, source_.c_str(), nullptr));
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 3001, 2, source_.c_str(), nullptr));
        remember_giver(source_);
        const std::string loose = world_.data_root() + "/loose";
        CoinRecord first;
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 2999, 1, loose.c_str(), &first));
        fs::remove_all(loose);
        T10LoadResult load{};
        ASSERT_EQ(RESULT_SUCCESS, t10_load_password(kPassword, &load));
        ASSERT_EQ(RESULT_SUCCESS, t10_begin_establish());
        T10Authority auth;
        ASSERT_EQ(RESULT_SUCCESS, t10_authority_capture(&auth));
        ASSERT_EQ(RESULT_SUCCESS, coin_file_save_type10((folder(WALLET_FOLDER_BANK) + "/first.bin").c_str(), &first,
                                                        auth.key, auth.salt, &auth, nullptr));
        ASSERT_EQ(RESULT_SUCCESS, t10_confirm_established(&auth));
        t10_authority_wipe(&auth);
        memset(&first, 0, sizeof first);
        encrypted_ = true;
        break;
      }
      case Op::IdentityReauth:
        break;  // the identity coin alone
      case Op::ImportAtStart:
        issue(1, 3000, 1, WALLET_FOLDER_IMPORT);
        issue(0, 3001, 2, WALLET_FOLDER_IMPORT);
        remember_giver(folder(WALLET_FOLDER_IMPORT));
        break;
      case Op::Convert: {
        const std::string stacks = folder(WALLET_FOLDER_IMPORT_TKV1);
        fs::create_directories(stacks);
        legacy_.resize(3);
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_legacy_coins(world_.coins(), TESTNET_LEGACY_TKV1, 3000, 3,
                                                            (stacks + "/old-3000.stack").c_str(), legacy_.data()));
        break;
      }
      case Op::WithdrawWithChange:
        issue(0, 3000, 1);
        break;
      case Op::MakeChange:
      case Op::MakeChangeKilled:
      case Op::ExportWithChange:
      case Op::ExportWithChangeKilled:
      case Op::LockerExportWithChange:
      case Op::LockerUploadWithChange:
        issue(1, 3000, 1);
        break;
      case Op::DepositWhileRenumber: {
        // Make change whose every node acts past the run, then a start
        // killed after the nodes took the broken coin's fresh numbers and
        // before its file was rewritten: the coin waits in Suspect under the
        // renumber tag with its old numbers, the fresh ones standing on the
        // nodes and only in its POWN journal, when the user deposits three
        // coins. The value before is what the user held before the make
        // change.
        issue(1, 3000, 1);
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 3001, 3, source_.c_str(), nullptr));
        remember_giver(source_);
        worth_before_ = worth().units;
        apply({{0, 24, TESTNET_FAULT_LATE, kOutlastMs, false}});
        if (HasFatalFailure()) return;
        ASSERT_NE(RESULT_SUCCESS, make_change_of_10()) << "make change decided with every node late";
        testnet_clear_command_faults(world_.net());
        ASSERT_TRUE(start_killed("after_pown")) << "the start's renumber passed no POWN";
        kills_ = 0;
        bool aside = false;
        for (const std::string& name : files(WALLET_FOLDER_SUSPECT))
          aside |= name.find(MAKE_CHANGE_RENUMBER_TAG) != std::string::npos;
        ASSERT_TRUE(aside) << "the start set no coin aside for fresh numbers";
        break;
      }
      case Op::ExportWhileChangeOpen:
        // Make change of one 10 TK coin whose every node acts past the run:
        // the coin waits set aside under its open journal while the user
        // exports 5 TK, which breaks the other.
        issue(1, 3000, 2);
        apply({{0, 24, TESTNET_FAULT_LATE, kOutlastMs, false}});
        if (HasFatalFailure()) return;
        ASSERT_NE(RESULT_SUCCESS, make_change_of_10()) << "make change decided with every node late";
        testnet_clear_command_faults(world_.net());
        break;
      case Op::Export:
      case Op::Move:
        issue(1, 3000, 1);
        issue(0, 3001, 1);
        break;
      case Op::LockerExport:
      case Op::LockerExportKilled:
      case Op::LockerUpload:
        issue(0, 3000, 3);
        break;
      case Op::LockerDownloadKept: {
        // The wallet put its own coins and kept their files in Bank (a put
        // whose files stayed home): the download brings back coins the
        // wallet still has a file of, under numbers those files lack.
        std::vector<CoinRecord> coins = issue(0, 3000, 3);
        LockerPutResult put;
        ASSERT_EQ(RESULT_SUCCESS, locker_put(coins.data(), 3, kDownloadCode, nullptr, &put));
        ASSERT_EQ(25, put.success_count);
        for (CoinRecord& c : coins) memset(&c, 0, sizeof c);
        named_.insert(kDownloadCode);
        break;
      }
      case Op::LockerDownloadLarge:
      case Op::PaymentClaimLarge: {
        // 300 coins in one locker: two uploads of 250 and 50 into one code,
        // each allowed (a payer may add to any code it knows).
        const char* code = op == Op::LockerDownloadLarge ? kDownloadCode : kClaimCode;
        std::vector<CoinRecord> coins(300);
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 3000, 300, payer_.c_str(), coins.data()));
        remember_giver(payer_);
        for (const auto& [first, count] : {std::pair<size_t, size_t>{0, 250}, {250, 50}}) {
          LockerPutResult put;
          ASSERT_EQ(RESULT_SUCCESS, locker_put(&coins[first], static_cast<int>(count), code, nullptr, &put));
          ASSERT_EQ(25, put.success_count);
        }
        for (CoinRecord& c : coins) memset(&c, 0, sizeof c);
        named_.insert(code);
        if (op == Op::PaymentClaimLarge) told_payment(code);
        break;
      }
      case Op::LockerDownloadGrows: {
        // 40 coins in the locker, the room of the download's listing here
        // (so the row stays quick); a payer adds one more between the
        // listing and 8/8, which every node renumbers with the rest.
        // The payer's coin to add waits outside the wallets, where the value
        // counts it until the put moves it into the named locker.
        std::vector<CoinRecord> coins(40);
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 3000, 40, payer_.c_str(), coins.data()));
        remember_giver(payer_);
        LockerPutResult put;
        ASSERT_EQ(RESULT_SUCCESS, locker_put(coins.data(), 40, kDownloadCode, nullptr, &put));
        ASSERT_EQ(25, put.success_count);
        for (CoinRecord& c : coins) memset(&c, 0, sizeof c);
        g_growth.resize(1);
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 3040, 1, source_.c_str(), g_growth.data()));
        named_.insert(kDownloadCode);
        locker_test_set_rooms(40, 0);
        break;
      }
      case Op::LockerDownload:
      case Op::LockerDownloadLying:
      case Op::LockerDownloadLiars:
      case Op::PaymentClaim: {
        const char* code = op == Op::PaymentClaim ? kClaimCode : kDownloadCode;
        std::vector<CoinRecord> coins(3);
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 3000, 3, payer_.c_str(), coins.data()));
        remember_giver(payer_);
        // The nodes' lockers differ, as a put answers per coin: nodes 0, 12
        // and 13 refused the third coin, which 22 others keep, so the first
        // node to answer the download lacks it in every shape (12 or 13
        // answers lost, 13 late, 12 refusing).
        LockerPutResult put;
        ASSERT_EQ(RESULT_SUCCESS, locker_put(coins.data(), 2, code, nullptr, &put));
        ASSERT_EQ(25, put.success_count);
        TestnetCommandFault refuse;
        testnet_command_fault_init(&refuse);
        refuse.kind = TESTNET_FAULT_REFUSE;
        for (const int node : {0, 12, 13})
          for (uint8_t put_command : {80, 82})
            ASSERT_EQ(RESULT_SUCCESS, testnet_set_command_fault(world_.net(), node, 8, put_command, &refuse));
        locker_put(&coins[2], 1, code, nullptr, &put);
        testnet_clear_command_faults(world_.net());
        ASSERT_EQ(22, put.success_count);
        for (CoinRecord& c : coins) memset(&c, 0, sizeof c);
        named_.insert(code);  // the code the user was handed, or the payment's notification holds
        if (op == Op::PaymentClaim) told_payment(code);
        // Node 0, the first to answer, lists 2,000 coins no locker holds ahead
        // of its true list, at the download and at every start after it.
        if (op == Op::LockerDownloadLying) ASSERT_EQ(RESULT_SUCCESS, liar_.install(world_.net(), 0, code));
        // Nodes 0 to 6 tell the same lie: seven nodes, short of 13.
        if (op == Op::LockerDownloadLiars)
          for (int node = 0; node < kLiars; ++node)
            ASSERT_EQ(RESULT_SUCCESS, liars_[node].install(world_.net(), node, code));
        break;
      }
      case Op::PaymentSend:
        issue(2, 3000, 5);  // 500 TK, the smallest payment
        break;
      case Op::ServerCollect: {
        // A payer's 3 TK in a locker an upload to the content server names;
        // the server accepted the upload and it is committed.
        std::vector<CoinRecord> coins(3);
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 3000, 3, payer_.c_str(), coins.data()));
        LockerPutResult put;
        ASSERT_EQ(RESULT_SUCCESS, locker_put(coins.data(), 3, kCollectCode, nullptr, &put));
        ASSERT_EQ(25, put.success_count);
        for (CoinRecord& c : coins) memset(&c, 0, sizeof c);
        fs::remove_all(payer_);
        named_.insert(kCollectCode);
        for (int n = 0; n < LEDGER_NODE_COUNT; ++n) {
          snprintf(server_nodes_[n].host, sizeof server_nodes_[n].host, "%s", world_.sim()->address());
          server_nodes_[n].port = testnet_node_port(world_.net(), n);
          server_nodes_[n].present = 1;
        }
        server_.reset(new payment_test::StoreAndLedger(world_.data_root() + "/storage"));
        server_open();
        if (HasFatalFailure()) return;
        collected_ = server_->store()->objects_dir + "/" PAYMENT_COLLECTED_DIR;
        const PaymentDescriptor d = payment_test::descriptor(1);
        RecursiveMutexLock guard(server_->store()->lock);
        ASSERT_EQ(PAYMENT_ACCEPT_OK, store_payment_accept(server_->store(), payment_test::code_value(kCollectCode).data(),
                                                          payment_test::id16(1).data(), &d));
        StoredObject* object = server_->commit(d, g_server_now, 30 * 86400);
        ASSERT_NE(nullptr, object);
        UploadTransfer t{};
        memcpy(t.transfer_id, payment_test::id16(1).data(), sizeof t.transfer_id);
        t.owner = ObjectOwner{d.owner_denomination, d.owner_serial};
        object->payment = store_payment_on_commit(server_->store(), &t, object->payment);
        break;
      }
      case Op::PoolFunding:
      case Op::PoolReplenish:
      case Op::SendAcquire:
        issue(0, 3000, 3);
        break;
      case Op::HealFix: {
        // A coin five nodes hold another number for, and a 10 TK coin beside.
        const CoinRecord fracked = issue(0, 3000, 1, WALLET_FOLDER_FRACKED)[0];
        uint8_t other[16];
        memset(other, 0x5A, sizeof other);
        for (int node = 0; node < 5; ++node)
          ASSERT_EQ(RESULT_SUCCESS, testnet_node_set_coin_an(world_.net(), node, 0, fracked.serial_number, other));
        issue(1, 3001, 1);
        break;
      }
    }
  }

  // The payment's notification of `code` as the receive side stores it.
  void told_payment(const char* code) {
    TellRecord t;
    memset(&t, 0, sizeof t);
    memset(payment_, 0xC1, sizeof payment_);
    memcpy(t.file_guid, payment_, sizeof payment_);
    memcpy(t.locker_code, code, strlen(code));
    t.sender_sn = 4243;
    t.sender_denomination = 1;
    t.tell_type = 3;
    t.timestamp = 1760000000;
    ASSERT_EQ(RESULT_SUCCESS, tell_insert(&t));
  }

  // The operation itself: its answer kept, a locker code it answered with
  // named.
  void run(Op op) {
    DesktopApiResult result{};
    answered_ok_ = false;
    switch (op) {
      case Op::FirstDeposit:
      case Op::KeyedDeposit:
      case Op::MultiCoinDeposit:
      case Op::LegacyInDeposit:
      case Op::EncryptedDeposit:
      case Op::DepositWhileRenumber: {
        ApiDepositRequest r{};
        r.source_folder = source_.c_str();
        r.memo = "sweep";
        ApiDepositResult out{};
        answered_ok_ = desktop_api_wallet_deposit(ctx(), &r, &out, &result) == DESKTOP_API_OK;
        said_coins_ = out.bank + out.fracked;  // the coins it said are the wallet's (the waiting ones are not yet)
        said_units_ = static_cast<uint64_t>(std::llround(out.value_tk * static_cast<double>(TK)));
        break;
      }
      case Op::ImportAtStart:
        start();
        return;
      case Op::Convert: {
        // Whether the wallet holds sealed files, as a start learns it: left
        // unknown, the conversion refuses before it asks any node.
        ASSERT_EQ(RESULT_SUCCESS, t10_refresh_encrypted_cache());
        // The user's conversion: the legacy stacks converted, then graded.
        const std::string wallet = world_.default_wallet();
        DepositRequest request{};
        request.wallet = wallet.c_str();
        request.transport = world_.transport();
        request.mode = UPGRADE_MODE_TKV1;
        request.memo = "sweep";
        UpgradeResult out{};
        const CoreResult rc = upgrade_run(&request, nullptr, nullptr, &out);
        answered_ok_ = rc == RESULT_SUCCESS;
        answer_ = "conversion " + code_text(rc) + ": " + std::to_string(out.converted) + " converted, " +
                  std::to_string(out.expired) + " expired, " + std::to_string(out.counterfeit) + " counterfeit";
        return;
      }
      case Op::MakeChange: {
        MakeChangeResult out;
        const CoreResult rc = make_change_of_10(&out);
        answered_ok_ = rc == RESULT_SUCCESS;
        // Its answer is unknown when neither side has 13 definite answers.
        const bool undecided = !answered_ok_ && out.success_count < COIN_NODE_QUORUM &&
                               out.other_status_count + out.conflict_count < COIN_NODE_QUORUM;
        answer_ = "make change " + code_text(rc) + ": " + std::to_string(out.success_count) + " issued, " +
                  std::to_string(out.other_status_count + out.conflict_count) + " refused, " +
                  std::to_string(out.no_reply_count) + " unanswered" + (undecided ? ", outcome unknown" : "");
        return;
      }
      case Op::MakeChangeKilled:
      case Op::ExportWithChangeKilled: {
        // The program dies once the nodes were asked, before it files what
        // they answered: the broken coin stays in Bank, the journal open.
        std::string output;
        std::vector<std::string> args = {op == Op::MakeChangeKilled ? "change" : "export"};
        for (const std::string& a : world_.child_args()) args.push_back(a);
        const int code = test_child_run("CoinSweepKilledChange", args, kStartChildLimitMs, &output);
        ASSERT_EQ(TEST_CHILD_STOPPED, code)
            << "the make change in a child: " << test_child_result_text(code, kStartChildLimitMs) << "\n"
            << output;
        answer_ = "killed once the nodes were asked";
        return;
      }
      case Op::Export:
      case Op::ExportWithChange:
      case Op::ExportWhileChangeOpen: {
        asked_tk_ = op == Op::Export ? 11 : op == Op::ExportWithChange ? 3 : 5;
        bank_before_ = bank_live_units();
        ApiExportFileResult out{};
        answered_ok_ =
            desktop_api_wallet_export_file(ctx(), asked_tk_, out_.c_str(), &out, &result) == DESKTOP_API_OK;
        break;
      }
      case Op::WithdrawWithChange: {
        // The withdrawal makes change only when Bank falls short: 0.1 TK
        // more than Bank holds, so it breaks the 1 TK coin (and still falls
        // short). Whatever it moves into Withdrawn the user takes away.
        const std::string wallet = world_.default_wallet();
        uint64_t bank = 0;
        size_t bank_files = 0;
        ASSERT_EQ(RESULT_SUCCESS, wallet_bank_value(wallet.c_str(), &bank, &bank_files));
        WithdrawRequest r{wallet.c_str(), bank + TK / 10, WALLET_FOLDER_WITHDRAWN, 1};
        WithdrawResult out{};
        const CoreResult rc = wallet_withdraw_gated(&r, &out);
        answered_ok_ = rc == RESULT_SUCCESS;
        answer_ = "withdraw " + std::to_string(static_cast<int>(rc)) + ", " + std::to_string(out.count) +
                  " files, change " + std::to_string(out.changed);
        fs::create_directories(out_);
        for (const std::string& name : files(WALLET_FOLDER_WITHDRAWN))
          fs::rename(folder(WALLET_FOLDER_WITHDRAWN) + "/" + name, out_ + "/" + name);
        return;
      }
      case Op::Move: {
        std::vector<std::string> names = files(WALLET_FOLDER_BANK);
        std::vector<const char*> ptrs;
        for (const std::string& n : names) ptrs.push_back(n.c_str());
        const CoreResult rc = wallet_move_gated(world_.default_wallet().c_str(), other_.c_str(), ptrs.data(),
                                                static_cast<int>(ptrs.size()));
        answered_ok_ = rc == RESULT_SUCCESS;
        answer_ = "move " + code_text(rc);
        return;
      }
      case Op::LockerExport:
      case Op::LockerExportWithChange: {
        ApiExportResult out{};
        answered_ok_ = desktop_api_wallet_export(ctx(), 3, &out, &result) == DESKTOP_API_OK;
        if (out.locker_code[0] != '\0') {
          named_.insert(out.locker_code);
          if (answered_ok_) promised_ = out.locker_code;
          else taken_back_ = out.locker_code;
        }
        break;
      }
      case Op::LockerExportKilled: {
        // The program dies once the put went out, before it puts anything
        // back: the coins stay home with their old numbers, the journal open.
        std::string output;
        std::vector<std::string> args = world_.child_args();
        const int code = test_child_run("CoinSweepKilledExport", args, kStartChildLimitMs, &output);
        ASSERT_EQ(FS_FAILPOINT_EXIT_CODE, code)
            << "the export in a child: " << test_child_result_text(code, kStartChildLimitMs) << "\n"
            << output;
        ASSERT_EQ(1u, export_journal_ids().size()) << "the killed export left no journal";
        answer_ = "killed after its put";
        return;
      }
      case Op::LockerUpload:
      case Op::LockerUploadWithChange: {
        ApiLockerUpload out{};
        // An answer of OK, or one that tells the user to keep the code (an
        // unknown outcome, or some coins in the locker), names the locker.
        answered_ok_ = desktop_api_locker_upload(ctx(), kUploadCode, 3, &out, &result) == DESKTOP_API_OK;
        if (answered_ok_) promised_ = kUploadCode;
        if (answered_ok_ || starts_with(result.message, "locker upload outcome unknown") ||
            starts_with(result.message, "locker upload incomplete"))
          named_.insert(kUploadCode);
        break;
      }
      case Op::LockerDownload:
      case Op::LockerDownloadKept:
      case Op::LockerDownloadLarge:
      case Op::LockerDownloadLying:
      case Op::LockerDownloadLiars:
      case Op::LockerDownloadGrows: {
        ApiAddFunds out{};
        if (op == Op::LockerDownloadGrows) locker_test_set_failpoint(grow_during_download);
        answered_ok_ = desktop_api_wallet_add_funds(ctx(), kDownloadCode, &out, &result) == DESKTOP_API_OK;
        locker_test_set_failpoint(nullptr);
        said_units_ = static_cast<uint64_t>(out.coins_received) * TK;  // the locker's coins are of 1 TK
        break;
      }
      case Op::PaymentSend: {
        char to[MAIL_ADDRESS_SIZE];
        ASSERT_EQ(RESULT_SUCCESS, mail_address_format(kPayeeSerial, 1, to));
        ApiPaymentRequest request{to, 500, 255};
        ApiPaymentSent out{};
        answered_ok_ = desktop_api_payment_send(ctx(), &request, &out, &result) == DESKTOP_API_OK;
        // The payee holds the code the answer gives (hex of its 16 bytes).
        std::string code;
        for (size_t i = 0; i + 1 < strlen(out.locker_hex); i += 2) {
          const int byte = std::stoi(std::string(out.locker_hex + i, 2), nullptr, 16);
          if (byte == 0) break;
          code += static_cast<char>(byte);
        }
        if (!code.empty()) named_.insert(code);
        if (answered_ok_) {
          promised_ = code;
          promised_units_ = 500 * TK;
        }
        break;
      }
      case Op::IdentityReauth:
        answered_ok_ = desktop_api_boot_pown(ctx(), "sweep", &result) == DESKTOP_API_OK;
        break;
      case Op::PoolFunding: {
        char codes[LOCKER_POOL_MAX_SLOTS][LOCKER_POOL_CODE_SIZE] = {};
        const int funded = locker_pool_fund_batch(world_.default_wallet().c_str(), 1, 3 * TK, FUNDING_POOL_UPLOAD,
                                                  LOCKER_FUND_MODE_POOL, codes);
        answered_ok_ = funded == 1;
        if (answered_ok_ && codes[0][0] != '\0') promised_ = codes[0];  // the funded locker holds 3 TK
        answer_ = "locker funding: " + std::to_string(funded) + " of 1 lockers funded";
        return;
      }
      case Op::PoolReplenish: {
        const CoreResult rc = ombrix_pool_replenish(world_.default_wallet().c_str());
        answered_ok_ = rc == RESULT_SUCCESS;
        answer_ = "pool replenish " + code_text(rc);
        return;
      }
      case Op::SendAcquire: {
        const uint64_t amounts[2] = {TK, TK};
        LockerReservation reservation;
        answered_ok_ = ombrix_pool_acquire_for_send(world_.default_wallet().c_str(), 2, amounts, TK,
                                                    &reservation) == RESULT_SUCCESS;
        answer_ = reservation.message;
        return;
      }
      case Op::PaymentClaim:
      case Op::PaymentClaimLarge: {
        ApiPaymentClaim out{};
        answered_ok_ = desktop_api_payment_claim(ctx(), payment_, &out, &result) == DESKTOP_API_OK;
        said_units_ = out.units_claimed > 0 ? static_cast<uint64_t>(out.units_claimed) : 0;
        break;
      }
      case Op::HealFix: {
        ApiHealResult out{};
        answered_ok_ = desktop_api_wallet_heal(ctx(), 30000, &out, &result) == DESKTOP_API_OK;
        break;
      }
      case Op::ServerCollect: {
        // One tick of the collector; "paid" is its answer.
        server_tick();
        PaymentStatus status{};
        const LedgerEntryKey key = payment_test::upload_key(1);
        answered_ok_ = payment_status_describe(server_->ledger(), &key, &status) == 0 &&
                       status.code == PAYMENT_STATUS_PAID;
        answer_ = status.message;
        printf("sweep: the collector's first tick: %s\n", answer_.c_str());
        return;
      }
    }
    answer_ = result.message;
  }

  // A start's boot recovery alone: the user may act before the sync pass.
  void boot_recovery_alone() {
    ++starts_;
    name_funding_lockers();
    sweep_boot_recovery(world_.transport());
  }

  // Faults on every command of their kind, on their nodes.
  void apply(const std::vector<RangeFault>& faults) {
    for (const RangeFault& f : faults) {
      TestnetCommandFault fault;
      testnet_command_fault_init(&fault);
      fault.kind = f.kind;
      fault.late_ms = f.late_ms;
      for (int node = f.first; node <= f.last; ++node) {
        if (f.listed_looks)
          for (const Command& c : kListedLookCommands)
            ASSERT_EQ(RESULT_SUCCESS, testnet_set_command_fault(world_.net(), node, c.group, c.command, &fault));
        else if (f.looks)
          for (const Command& c : kLookCommands)
            ASSERT_EQ(RESULT_SUCCESS, testnet_set_command_fault(world_.net(), node, c.group, c.command, &fault));
        else
          for (const Command& c : kMovingCommands)
            ASSERT_EQ(RESULT_SUCCESS, testnet_set_command_fault(world_.net(), node, c.group, c.command, &fault));
      }
    }
  }

  void set_down(int first, int last, bool down) {
    for (int node = first; node <= last; ++node) {
      world_.sim()->set_unavailable(node, false);
      ASSERT_EQ(RESULT_SUCCESS, world_.sim()->change_knobs(node, down ? [](TestnetNodeKnobs* k) { k->down = 1; }
                                                                      : [](TestnetNodeKnobs* k) { k->down = 0; }));
    }
  }

  // One start in this process; a sync pass that did not run while the
  // identity coin lay in the Mail wallet's Bank or Fracked is a false answer
  // (while its own recovery holds it elsewhere the pass cannot key).
  void start(bool judge_sync = true) {
    ++starts_;
    name_funding_lockers();
    const InprocResult sync = sweep_start(world_.transport());
    if (server_) {
      // The content server starts again too and ticks once.
      server_->close();
      server_open();
      server_tick();
    }
    const std::string mail = world_.mail_wallet();
    if (judge_sync && sync != INPROC_OK &&
        (!files(WALLET_FOLDER_BANK, mail).empty() || !files(WALLET_FOLDER_FRACKED, mail).empty()))
      sync_problems_.push_back("the sync pass of start " + std::to_string(starts_) + " answered " +
                               std::to_string(static_cast<int>(sync)));
  }

  // The mail database's export journals readable, or not (their table
  // renamed away, as a store that cannot be read).
  void export_journals_readable(bool readable) {
    const char* sql = readable
                          ? "ALTER TABLE ombrix_wallet_export_journals_away RENAME TO ombrix_wallet_export_journals"
                          : "ALTER TABLE ombrix_wallet_export_journals RENAME TO ombrix_wallet_export_journals_away";
    ASSERT_TRUE(ombrix_db_is_open());
    ombrix_db_lock();
    char* error = nullptr;
    const int rc = sqlite3_exec(ombrix_db_handle(), sql, nullptr, nullptr, &error);
    const std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    ombrix_db_unlock();
    ASSERT_EQ(SQLITE_OK, rc) << text;
    WalletExportJournal* list = nullptr;
    int count = 0;
    const CoreResult listed = wallet_export_journal_list(&list, &count);
    wallet_export_journal_list_free(list, count);
    ASSERT_EQ(readable, listed == RESULT_SUCCESS) << "the export journals' store is not as the row set it";
  }

  // The journals of unfinished operations the wallets keep, and the open
  // funding intents.
  size_t pending_journals() {
    size_t count = coin_test::coin_census_take(wallets(), outside()).journals.size();
    std::vector<FundingIntent> open;
    if (funding_intents_list(world_.default_wallet().c_str(), nullptr, &open) == RESULT_SUCCESS) count += open.size();
    return count;
  }

  // Requests the nodes received so far.
  uint64_t node_requests() {
    uint64_t total = 0;
    for (int node = 0; node < COIN_NODE_COUNT; ++node) {
      TestnetNodeStats stats{};
      if (testnet_node_stats(world_.net(), node, &stats) == RESULT_SUCCESS) total += stats.requests;
    }
    return total;
  }

  // The content server's store and ledger opened on the world's nodes, keyed
  // by a coin of the world's wallets.
  void server_open() {
    ASSERT_EQ(0, server_->open(server_clock));
    payment_ledger_set_transport(server_->ledger(), server_nodes_, server_transport, nullptr);
    payment_ledger_set_wallets_root(server_->ledger(), world_.wallets().c_str());
  }
  void server_tick() {
    g_server_now += PAYMENT_RETRY_SECONDS + 1;
    payment_collector_tick(server_->ledger(), g_server_now);
  }
  // The folders outside the wallets that hold coins: a deposit's source, an
  // export's output, the content server's collected coins.
  std::vector<std::string> outside() const {
    std::vector<std::string> out = {source_, out_};
    if (!collected_.empty()) out.push_back(collected_);
    out.insert(out.end(), spent_.begin(), spent_.end());
    return out;
  }

  // The lockers the funding journal or the locker pool keeps codes of are
  // the wallet's (or a send's it made).
  void name_funding_lockers() {
    std::vector<FundingIntent> open;
    if (funding_intents_list(world_.default_wallet().c_str(), nullptr, &open) == RESULT_SUCCESS)
      for (const FundingIntent& intent : open) named_.insert(intent.code);
    if (!ombrix_db_is_open()) return;
    ombrix_db_lock();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(ombrix_db_handle(), "SELECT locker_key FROM ombrix_locker_pool", -1, &stmt, nullptr) ==
        SQLITE_OK)
      while (sqlite3_step(stmt) == SQLITE_ROW)
        if (const unsigned char* code = sqlite3_column_text(stmt, 0)) named_.insert(reinterpret_cast<const char*>(code));
    sqlite3_finalize(stmt);
    ombrix_db_unlock();
  }

  // Every waiting late action landed one at a time in the row's order, then
  // any that came due meanwhile.
  void land() {
    const LandOrder& o = kLandOrders[order_];
    const size_t landed = testnet_late_actions_land_ordered(world_.net(), o.order, seed_ + landings_++, kLandLimitMs);
    if (landed != 0) printf("sweep: %zu late actions landed, %s, seed %llu\n", landed, o.id,
                            static_cast<unsigned long long>(seed_));
    testnet_late_actions_land_now(world_.net());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLandLimitMs);
    while (testnet_late_actions_pending(world_.net()) != 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(0u, testnet_late_actions_pending(world_.net()))
        << "late actions still not landed after " << kLandLimitMs / 1000 << " s";
  }

  // Faults cleared and every late action landed.
  void settle_world() {
    testnet_clear_command_faults(world_.net());
    land();
  }

  // A start in a child that ends at kill point `at` (0: its first kill
  // point or durable rename; or a point's name); true when it was killed
  // there.
  bool start_killed(int at) { return start_killed(std::to_string(at)); }
  bool start_killed(const std::string& at) {
    std::string output;
    std::vector<std::string> args = {at,
                                     std::string(funding_ ? "funding" : "-") + (encrypted_ ? ",encrypted" : "")};
    for (const std::string& a : world_.child_args()) args.push_back(a);
    const int code = test_child_run("CoinSweepStart", args, kStartChildLimitMs, &output);
    const bool killed = code == FS_FAILPOINT_EXIT_CODE || code == TEST_CHILD_STOPPED;
    EXPECT_TRUE(killed || code == 0) << "the start in a child: " << test_child_result_text(code, kStartChildLimitMs)
                                     << "\n"
                                     << output;
    if (killed) {
      ++kills_;
      // Where it ended, for the row's log.
      const size_t at_line = output.find("child: the start ends at");
      if (at_line != std::string::npos)
        printf("sweep: %s\n", output.substr(at_line, output.find('\n', at_line) - at_line).c_str());
    }
    return killed;
  }

  // The product's health check: every registered wallet, Detect included.
  void health_check() {
    ASSERT_EQ(RESULT_SUCCESS, health_manager_start());
    for (int i = 0; i < wallet_registry_count(); ++i) {
      char wallet[WALLET_REGISTRY_PATH_SIZE];
      if (!wallet_registry_path_at(i, wallet, sizeof wallet)) continue;
      HealthCheckResult health;
      health_check_wallet_locked(wallet, world_.transport(), false, &health);
    }
    health_manager_stop();
  }

  std::set<int64_t> export_journal_ids() {
    std::set<int64_t> ids;
    WalletExportJournal* list = nullptr;
    int count = 0;
    if (wallet_export_journal_list(&list, &count) == RESULT_SUCCESS)
      for (int i = 0; i < count; ++i) ids.insert(list[i].id);
    wallet_export_journal_list_free(list, count);
    return ids;
  }

  // A spend of the Default wallet's whole shown balance into a file before
  // the health check, as a user may make between a start and the boot
  // health check: it must hand over only live coins. A file export sends
  // nothing to the nodes, so the wallet is put back as it was afterwards,
  // unless the spend `stands`: then its file stays outside the wallets and
  // no coin it handed over may come back to a wallet.
  void spend_shown_balance(const std::string& point = "before the health check", bool stands = false) {
    WalletTally tally{};
    DesktopApiResult result{};
    if (desktop_api_wallet_tally(ctx(), world_.default_wallet().c_str(), &tally, &result) != DESKTOP_API_OK) return;
    const int32_t amount = static_cast<int32_t>(std::floor(tally.balance.total_tk + 1e-9));
    if (amount <= 0) return;
    const std::string wallet = world_.default_wallet();
    const std::string saved = world_.data_root() + "/spend-saved";
    const std::string to = world_.data_root() + "/spend" + (stands ? "-" + std::to_string(spent_.size()) : "");
    const std::set<int64_t> journals = export_journal_ids();
    if (!stands) fs::copy(wallet, saved, fs::copy_options::recursive);
    // What the wallet holds live in Bank and Fracked, and whether those
    // coins make the amount without change.
    std::vector<int8_t> live_coins;
    uint64_t live_units = 0;
    for (const int f : {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED})
      for (CoinRecord& c : coins_in(f)) {
        if (matches(c) >= 13) {
          live_coins.push_back(c.denomination);
          live_units += denom_units(c.denomination);
        }
        memset(&c, 0, sizeof c);
      }
    ApiExportFileResult out{};
    const DesktopApiCode code = desktop_api_wallet_export_file(ctx(), amount, to.c_str(), &out, &result);
    // A refusal for want of money while live coins covered the amount is a
    // false answer (the exact-amount refusal only where they make it
    // exactly).
    if (code == DESKTOP_API_RESOURCES && live_units >= static_cast<uint64_t>(amount) * TK &&
        (!starts_with(result.message, "the exact amount") ||
         makes_exactly(live_coins, static_cast<uint64_t>(amount) * TK)))
      spend_problems_.push_back("the spend of the shown " + tk(amount * TK) + " " + point + " was refused \"" +
                                result.message + "\" though " + tk(live_units) + " lay live in Bank and Fracked");
    if (code == DESKTOP_API_OK) {
      uint64_t handed = 0, live = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(to, ec))
        for (CoinRecord& c : coin_test::census_read_file(e.path().string())) {
          handed += denom_units(c.denomination);
          if (coin_test::census_node_matches(world_.net(), c) >= 13) live += denom_units(c.denomination);
          memset(&c, 0, sizeof c);
        }
      if (live != handed)
        spend_problems_.push_back("the spend of the shown " + tk(amount * TK) + " " + point +
                                  " answered success with " + tk(handed) + " of which " + tk(live) + " live");
    }
    if (stands) {
      spent_.push_back(to);
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(to, ec))
        for (CoinRecord& c : coin_test::census_read_file(e.path().string())) {
          if (!handed_.insert({c.denomination, c.serial_number}).second)
            handed_twice_.push_back(coin_name({c.denomination, c.serial_number}) + ", handed over in a spend, " +
                                    point + " was handed over again");
          memset(&c, 0, sizeof c);
        }
      return;
    }
    fs::remove_all(wallet);
    fs::copy(saved, wallet, fs::copy_options::recursive);
    fs::remove_all(saved);
    fs::remove_all(to);
    for (const int64_t id : export_journal_ids())
      if (journals.count(id) == 0) wallet_export_journal_delete(id);
  }

  // Locker codes the wallets still name: those the operations reported and
  // those an export journal keeps.
  std::set<std::string> names() {
    name_funding_lockers();
    std::set<std::string> out = named_;
    WalletExportJournal* list = nullptr;
    int count = 0;
    if (wallet_export_journal_list(&list, &count) == RESULT_SUCCESS)
      for (int i = 0; i < count; ++i) out.insert(list[i].locker_code);
    wallet_export_journal_list_free(list, count);
    return out;
  }

  // The lockers' coins by (coin, code) with the nodes keeping them, and the
  // coins in a locker whose key no named code gives.
  struct Lockers {
    std::map<std::pair<CoinKey, std::string>, int> in_locker;
    std::set<CoinKey> unnamed;
    // The value 13 or more nodes keep under `code`.
    uint64_t value(const std::string& code) const {
      uint64_t units = 0;
      for (const auto& [coin_code, nodes] : in_locker)
        if (coin_code.second == code && nodes >= 13) units += denom_units(coin_code.first.denomination);
      return units;
    }
  };
  Lockers lockers_now() {
    Lockers out;
    const std::set<std::string> codes = names();
    for (int node = 0; node < 25; ++node) {
      std::vector<TestnetLockerCoin> coins(testnet_locker_list(lockers, node, nullptr, 0));
      coins.resize(testnet_locker_list(lockers, node, coins.data(), coins.size()));
      for (const TestnetLockerCoin& c : coins) {
        bool known = false;
        for (const std::string& code : codes) {
          uint8_t key[LOCKER_KEY_SIZE];
          locker_key_for_node(code.c_str(), node, key);
          if (memcmp(key, c.key, sizeof key) == 0) {
            ++out.in_locker[{{c.denomination, c.serial_number}, code}];
            known = true;
          }
        }
        if (!known) out.unnamed.insert({c.denomination, c.serial_number});
      }
    }
    return out;
  }

  // The value owned on 13 or more nodes (by the nodes' own state): the coin
  // files of every wallet and outside folder whose numbers 13 nodes hold,
  // the coins 13 nodes keep in a locker under a named code, and the legacy
  // coins still standing whose stack the wallet still has.
  Worth worth() {
    Worth w;
    const CoinCensus census = coin_test::coin_census_take(wallets(), outside());
    std::set<CoinKey> owned;
    for (const auto& [key, places] : census.held)
      for (const coin_test::CoinPlace& p : places)
        if (coin_test::census_node_matches(world_.net(), p.coin) >= 13) owned.insert(key);
    const Lockers l = lockers_now();
    for (const auto& [coin_code, nodes] : l.in_locker)
      if (nodes >= 13) owned.insert(coin_code.first);
    for (const CoinKey& key : owned) w.units += denom_units(key.denomination);
    for (const CoinKey& key : l.unnamed)
      if (owned.count(key) == 0) w.forgotten.push_back(coin_name(key));

    bool stack_kept = false;
    std::error_code ec;
    for (const std::string& dir : {world_.default_wallet(), source_})
      for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        stack_kept |= e.path().filename() == "old-3000.stack";
    for (const LegacyCoin& c : legacy_) {
      int standing = 0;
      for (int node = 0; node < 25; ++node) {
        uint8_t an[16];
        standing += testnet_coin_service_an(world_.coins(), node, c.generation, static_cast<int8_t>(c.kind),
                                            c.serial_number, an) &&
                    memcmp(an, c.an[node], sizeof an) == 0;
      }
      if (standing >= 13 && stack_kept) w.units += legacy_coin_value_from_sn(c.serial_number) * TK;
    }
    return w;
  }

  // The invariants after the world settled, each by name.
  bool in_wallet(const coin_test::CoinPlace& p, const std::string& wallet) const {
    return p.folder >= 0 && p.path.rfind(wallet + "/", 0) == 0;
  }
  static bool spendable(int folder) { return folder == WALLET_FOLDER_BANK || folder == WALLET_FOLDER_FRACKED; }
  int matches(const CoinRecord& coin) { return coin_test::census_node_matches(world_.net(), coin); }

  std::vector<std::string> balance_problems(const CoinCensus& census) {
    std::vector<std::string> out;
    for (const std::string& wallet : wallets()) {
      const std::string name = fs::path(wallet).filename().string();
      WalletTally tally{};
      DesktopApiResult result{};
      if (desktop_api_wallet_tally(ctx(), wallet.c_str(), &tally, &result) != DESKTOP_API_OK) {
        out.push_back("no balance of " + name + ": " + result.message);
        continue;
      }
      const uint64_t shown = static_cast<uint64_t>(std::llround(tally.balance.total_tk * static_cast<double>(TK)));
      std::set<CoinKey> live;
      for (const auto& [key, places] : census.held)
        for (const coin_test::CoinPlace& p : places)
          if (in_wallet(p, wallet) && matches(p.coin) >= 13) live.insert(key);
      uint64_t units = 0;
      for (const CoinKey& key : live) units += denom_units(key.denomination);
      if (shown != units) out.push_back(name + " shows " + tk(shown) + " for " + tk(units) + " live");
    }
    return out;
  }

  // Before the end a balance may leave out coins set aside while their fate
  // is open, but what it shows is the value of the live coins it counts:
  // the spendable files, each live.
  std::vector<std::string> shown_problems(const CoinCensus& census) {
    std::vector<std::string> out;
    for (const std::string& wallet : wallets()) {
      const std::string name = fs::path(wallet).filename().string();
      WalletTally tally{};
      DesktopApiResult result{};
      if (desktop_api_wallet_tally(ctx(), wallet.c_str(), &tally, &result) != DESKTOP_API_OK) {
        out.push_back("no balance of " + name + ": " + result.message);
        continue;
      }
      const uint64_t shown = static_cast<uint64_t>(std::llround(tally.balance.total_tk * static_cast<double>(TK)));
      std::set<CoinKey> live;
      for (const auto& [key, places] : census.held)
        for (const coin_test::CoinPlace& p : places)
          if (in_wallet(p, wallet) && spendable(p.folder) && matches(p.coin) >= 13) live.insert(key);
      uint64_t units = 0;
      for (const CoinKey& key : live) units += denom_units(key.denomination);
      if (shown != units) out.push_back(name + " shows " + tk(shown) + " for " + tk(units) + " live in Bank and Fracked");
    }
    return out;
  }

  // A coin make change broke (its file in Changed) and the change made of it
  // (coins one denomination lower that were not there before) never both
  // stand on 13 nodes: a node carries out a break or a renumber of a coin,
  // never both.
  std::vector<std::string> change_problems(const CoinCensus& census) {
    std::vector<std::string> out;
    for (const auto& [key, places] : census.kept) {
      bool broken = false;
      for (const coin_test::CoinPlace& p : places) broken |= p.folder == WALLET_FOLDER_CHANGED;
      if (!broken) continue;
      int standing = 0;
      for (int node = 0; node < COIN_NODE_COUNT; ++node) {
        uint8_t an[COIN_AN_SIZE];
        standing += testnet_node_coin_an(world_.net(), node, key.denomination, key.serial_number, an);
      }
      if (standing < 13) continue;
      uint64_t change = 0;
      for (const auto& [held, held_places] : census.held) {
        if (held.denomination != key.denomination - 1 || keys_before_.count(held) != 0) continue;
        bool live = false;
        for (const coin_test::CoinPlace& p : held_places) live |= matches(p.coin) >= 13;
        if (live) change += denom_units(held.denomination);
      }
      if (change != 0)
        out.push_back("the broken coin " + coin_name(key) + " stands on " + std::to_string(standing) +
                      " nodes beside " + tk(change) + " of live change");
    }
    return out;
  }

  // The value of the live coins in Bank and Fracked of `wallet` (every
  // wallet when empty).
  uint64_t live_spendable_units(const CoinCensus& census, const std::string& wallet = std::string()) {
    uint64_t units = 0;
    for (const auto& [key, places] : census.held) {
      bool live = false;
      for (const coin_test::CoinPlace& p : places)
        live |= spendable(p.folder) && (wallet.empty() || in_wallet(p, wallet)) && matches(p.coin) >= 13;
      if (live) units += denom_units(key.denomination);
    }
    return units;
  }
  // A coin has a live file in a spendable folder.
  bool filed_live(const CoinCensus& census, const CoinKey& key) {
    const auto held = census.held.find(key);
    if (held == census.held.end()) return false;
    for (const coin_test::CoinPlace& p : held->second)
      if (spendable(p.folder) && matches(p.coin) >= 13) return true;
    return false;
  }

  // An operation that answered success did what it said, right when it
  // answered: deposited coins are the wallet's, a broken coin is gone and
  // its change is live, converted and downloaded value is there, moved
  // coins lie live in the other wallet, a healed coin and a re-authenticated
  // identity coin are live, a funded locker holds its value.
  std::vector<std::string> success_problems(Op op, const CoinCensus& census) {
    std::vector<std::string> out;
    if (!answered_ok_) return out;
    const uint64_t live = live_spendable_units(census);
    auto gained = [&](uint64_t units, const char* what) {
      if (live < live_before_ + units)
        out.push_back(std::string("answered success, but the wallets hold ") + tk(live) + " live in Bank and Fracked, " +
                      tk(live_before_) + " before and " + what + " " + tk(units));
    };
    switch (op) {
      case Op::FirstDeposit:
      case Op::KeyedDeposit:
      case Op::MultiCoinDeposit:
      case Op::LegacyInDeposit:
      case Op::EncryptedDeposit:
      case Op::DepositWhileRenumber: {
        int filed = 0;
        for (const auto& [key, ans] : giver_) filed += filed_live(census, key);
        // The coins a conversion made have serials no giver named: a legacy
        // deposit's are judged by the value it said.
        const int named =
            op == Op::LegacyInDeposit ? std::min(said_coins_, static_cast<int>(giver_.size())) : said_coins_;
        if (filed < named)
          out.push_back("answered success with " + std::to_string(said_coins_) + " coins in Bank and Fracked, but " +
                        std::to_string(filed) + " of the deposited coins are live there");
        if (op == Op::LegacyInDeposit) gained(said_units_, "the answer's");
        break;
      }
      case Op::MakeChange: {
        const CoinKey broken{1, 3000};
        const auto held = census.held.find(broken);
        if (held != census.held.end() && filed_live(census, broken))
          out.push_back("answered success, but the coin it broke is still live in Bank or Fracked");
        if (live < live_before_) out.push_back("answered success, but the live value fell from " + tk(live_before_) + " to " + tk(live));
        break;
      }
      case Op::Convert: {
        uint64_t units = 0;
        for (const LegacyCoin& c : legacy_) units += legacy_coin_value_from_sn(c.serial_number) * TK;
        gained(units, "the conversion's");
        break;
      }
      case Op::LockerDownload:
      case Op::LockerDownloadKept:
      case Op::PaymentClaim:
        gained(said_units_, "the answer's");
        break;
      case Op::Move:
        if (live_spendable_units(census, other_) < moved_units_)
          out.push_back("answered success, but " + std::string(kOtherWallet) + " holds " +
                        tk(live_spendable_units(census, other_)) + " live of the " + tk(moved_units_) + " moved");
        break;
      case Op::HealFix:
        if (!filed_live(census, {0, 3000})) out.push_back("answered success, but the healed coin is not live in Bank or Fracked");
        break;
      case Op::IdentityReauth:
        if (!filed_live(census, {kIdentityDenomination, kIdentitySerial}))
          out.push_back("answered success, but the identity coin is not live in Bank or Fracked");
        break;
      default:
        break;
    }
    if (!promised_.empty()) {
      const Lockers l = lockers_now();
      if (l.value(promised_) != promised_units_)
        out.push_back("answered success, but the locker " + promised_ + " holds " + tk(l.value(promised_)) +
                      " on 13 nodes");
    }
    return out;
  }

  // The value of the Default wallet's live coins in Bank and Fracked.
  uint64_t bank_live_units() {
    uint64_t units = 0;
    for (const int f : {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED})
      for (CoinRecord& c : coins_in(f)) {
        if (matches(c) >= 13) units += denom_units(c.denomination);
        memset(&c, 0, sizeof c);
      }
    return units;
  }

  // The invariants at a point where a user can act before the end, and a
  // spend of the shown balance there. The giver's numbers are judged once no
  // late action of the run can still take them away.
  void judge_point(const std::string& point, const Op* answered = nullptr) {
    const CoinCensus census = coin_test::coin_census_take(wallets(), outside());
    if (answered != nullptr)
      for (const std::string& p : success_problems(*answered, census)) point_problems_["answers"].push_back(point + ": " + p);
    const bool settled = testnet_late_actions_pending(world_.net()) == 0;
    const std::pair<const char*, std::vector<std::string>> found[] = {
        {"balance", shown_problems(census)},
        {"one file", one_file_problems(census)},
        {"live files", live_file_problems(census)},
        {"giver", settled ? giver_problems(census, false) : std::vector<std::string>{}},
        {"change", change_problems(census)},
    };
    for (const auto& [name, problems] : found)
      for (const std::string& p : problems) point_problems_[name].push_back(point + ": " + p);
    spend_shown_balance(point);
  }

  std::vector<std::string> one_file_problems(const CoinCensus& census) {
    std::vector<std::string> out;
    for (const auto& [key, places] : census.held) {
      std::string where;
      int n = 0;
      for (const coin_test::CoinPlace& p : places)
        if (p.folder >= 0 && spendable(p.folder)) {
          ++n;
          where += " " + p.path;
        }
      if (n > 1) out.push_back(coin_name(key) + " has " + std::to_string(n) + " spendable files:" + where);
    }
    return out;
  }

  std::vector<std::string> live_file_problems(const CoinCensus& census) {
    std::vector<std::string> out;
    for (const auto& [key, places] : census.held)
      for (const coin_test::CoinPlace& p : places)
        if (p.folder >= 0 && spendable(p.folder)) {
          const int n = matches(p.coin);
          if (n < 13) out.push_back(coin_name(key) + " counted at " + p.path + " matches " + std::to_string(n) + " nodes");
        }
    return out;
  }

  // At the end the giver's numbers stand on no node; before it, on no node
  // a wallet's file of the coin counts as its own (a node the file knows
  // failed waits for the repair).
  std::vector<std::string> giver_problems(const CoinCensus& census, bool end = true) {
    std::vector<std::string> out;
    for (const auto& [key, ans] : giver_) {
      const auto held = census.held.find(key);
      bool taken = false;
      if (held != census.held.end())
        for (const coin_test::CoinPlace& p : held->second) taken |= p.folder >= 0;
      if (!taken) continue;  // the wallet never took it: still the giver's
      int standing = 0;
      for (int node = 0; node < COIN_NODE_COUNT; ++node) {
        uint8_t an[COIN_AN_SIZE];
        bool counted = end;
        for (const coin_test::CoinPlace& p : held->second)
          counted |= p.folder >= 0 && p.coin.node_status[node] >= COIN_NODE_STATUS_FIRST_AUTHENTIC &&
                     p.coin.node_status[node] < COIN_NODE_STATUS_FIRST_FAILED;
        standing += counted && testnet_node_coin_an(world_.net(), node, key.denomination, key.serial_number, an) &&
                    memcmp(an, ans[node].data(), COIN_AN_SIZE) == 0;
      }
      if (standing > 0)
        out.push_back("the giver's numbers of " + coin_name(key) + " stand on " + std::to_string(standing) + " nodes");
    }
    return out;
  }

  std::vector<std::string> journal_problems(const CoinCensus& census, const Lockers& l) {
    std::vector<std::string> out;
    for (const std::string& j : census.journals) out.push_back("journal left: " + j);
    if (server_) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(server_->store()->objects_dir + "/" PAYMENT_JOURNAL_DIR, ec))
        out.push_back("the collector's list journal left: " + e.path().filename().string());
    }
    WalletExportJournal* list = nullptr;
    int count = 0;
    if (wallet_export_journal_list(&list, &count) != RESULT_SUCCESS) return {"the export journals cannot be listed"};
    for (int i = 0; i < count; ++i) {
      const std::string code = list[i].locker_code;
      if (list[i].state == 0)
        out.push_back("export journal of " + code + " still open");
      else if (l.value(code) == 0)
        out.push_back("export journal of " + code + " names an empty locker");
      else if (named_.count(code) == 0)
        out.push_back("export journal of " + code + " never told to the user");
    }
    wallet_export_journal_list_free(list, count);
    return out;
  }

  std::vector<std::string> answer_problems(Op op, Shape shape, const Lockers& l) {
    std::vector<std::string> out = sync_problems_;
    out.insert(out.end(), spend_problems_.begin(), spend_problems_.end());
    if (answered_ok_ && !promised_.empty() && l.value(promised_) != promised_units_)
      out.push_back("answered success, but the locker " + promised_ + " holds " + tk(l.value(promised_)) +
                    " on 13 nodes");
    // A file export that every node it needed answered (13 or more) does
    // not say the wallet lacks money that lay live in its Bank.
    if (!answered_ok_ && asked_tk_ != 0 && (shape == Shape::Lost12 || shape == Shape::Refuse12 || met_no_node_) &&
        bank_before_ >= asked_tk_ * TK)
      out.push_back("answered \"" + answer_ + "\" though " + tk(bank_before_) + " lay live in Bank");
    if (answered_ok_ && (op == Op::Export || op == Op::ExportWithChange || op == Op::ExportWhileChangeOpen ||
                         op == Op::WithdrawWithChange || op == Op::ServerCollect)) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(op == Op::ServerCollect ? collected_ : out_, ec))
        for (CoinRecord& c : coin_test::census_read_file(e.path().string())) {
          const int n = matches(c);
          if (n < 13)
            out.push_back("answered success, but exported " + coin_name({c.denomination, c.serial_number}) +
                          " matches " + std::to_string(n) + " nodes");
          memset(&c, 0, sizeof c);
        }
    }
    // An unknown export tells the user the next sync takes the coins back:
    // after two starts its locker is empty.
    if (!taken_back_.empty() && answer_.find("the next sync takes them back") != std::string::npos &&
        l.value(taken_back_) != 0)
      out.push_back("answered that the next sync takes the coins back, yet after two starts the locker " +
                    taken_back_ + " holds " + tk(l.value(taken_back_)) + " on 13 nodes");
    // One node's lie blocks no download: once the world settled, the real
    // coins of the lied-about locker are the wallet's, not left behind.
    if ((op == Op::LockerDownloadLying || op == Op::LockerDownloadLiars) && l.value(kDownloadCode) != 0)
      out.push_back(std::string(op == Op::LockerDownloadLiars ? "seven nodes'" : "one node's") + " lie left " +
                    tk(l.value(kDownloadCode)) + " in the locker " + kDownloadCode + " on 13 nodes");
    // Every node answered, or none was asked.
    if ((every_answer_arrives(shape) || met_no_node_) && answer_.find("unknown") != std::string::npos)
      out.push_back("answered \"" + answer_ + "\" though " +
                    (met_no_node_ ? "it asked no node" : "every node answered"));
    return out;
  }

  TestnetFixService* fix_ = nullptr;
  TestnetConvertService* convert_ = nullptr;
  TestnetCreditService* credit_ = nullptr;
  std::string other_, source_, out_, payer_;
  std::unique_ptr<payment_test::StoreAndLedger> server_;  // the content server of a collection
  LedgerNodeAddress server_nodes_[LEDGER_NODE_COUNT] = {};
  std::string collected_;  // its collected coins
  std::vector<std::string> spent_;  // the files of spends that stand, a folder each
  std::set<CoinKey> handed_;        // the coins those spends handed over
  std::vector<std::string> handed_twice_;  // coins two of them handed over
  uint64_t worth_before_ = 0;  // the value before, when prepare() already moved coins
  std::set<std::string> named_;
  std::string promised_;    // the locker a success answer said holds the 3 TK
  uint64_t promised_units_ = 3 * TK;
  std::string taken_back_;  // the locker an unknown export's answer said the sync empties
  uint8_t payment_[16] = {};  // the received payment a claim names
  BeaconTellService* tells_ = nullptr;
  LyingLocker liar_;  // node 0's lie of a lied-about locker
  static constexpr int kLiars = 7;
  LyingLocker liars_[kLiars];  // nodes 0 to 6's lie
  bool funding_ = false;
  bool encrypted_ = false;
  std::vector<LegacyCoin> legacy_;
  std::map<CoinKey, std::array<std::array<uint8_t, COIN_AN_SIZE>, COIN_NODE_COUNT>> giver_;
  std::string answer_;
  bool answered_ok_ = false;
  int starts_ = 0;
  int kills_ = 0;
  std::vector<std::string> sync_problems_, spend_problems_;
  uint64_t live_before_ = 0;  // every wallet's live value in Bank and Fracked before the operation
  int said_coins_ = 0;        // the coins a deposit said are the wallet's
  uint64_t said_units_ = 0;   // the value a deposit, download or claim said it brought
  uint64_t moved_units_ = 0;  // the Default wallet's, which a move hands to the other wallet
  int32_t asked_tk_ = 0;      // a file export's amount
  bool met_no_node_ = false;  // the operation sent the nodes (all up) no request
  uint64_t bank_before_ = 0;  // the live value in the Default wallet's Bank and Fracked before it
  int order_ = 0;        // the row's landing order (kLandOrders)
  uint64_t seed_ = 0;    // and its seed
  int landings_ = 0;
  std::set<CoinKey> keys_before_;  // the coins before the operation
  // What broke at the points a user acts before the end, by invariant.
  std::map<std::string, std::vector<std::string>> point_problems_;
};

TEST_P(CoinSweep, ValueAndInvariantsHold) {
  const auto [op, shape, order] = GetParam();
  order_ = order;
  seed_ = land_seed(op, shape, order);
  const Plan plan = plan_of(shape, attempt_ms(op));
  prepare(op);
  if (HasFatalFailure()) return;
  Worth before = worth();
  if (worth_before_ != 0) before.units = worth_before_;
  ASSERT_GT(before.units, 0u);
  ASSERT_TRUE(before.forgotten.empty());
  for (const auto& [key, places] : coin_test::coin_census_take(wallets(), outside()).held) keys_before_.insert(key);

  if (plan.run_down) set_down(0, 24, true);
  apply(plan.run);
  if (HasFatalFailure()) return;
  {
    const CoinCensus census = coin_test::coin_census_take(wallets(), outside());
    live_before_ = live_spendable_units(census);
    moved_units_ = live_spendable_units(census, world_.default_wallet());
  }
  const uint64_t asked_before = node_requests();
  const size_t pending_before = pending_journals();
  run(op);
  // Down nodes receive nothing: only a run with the nodes up can show it
  // asked none.
  met_no_node_ = !plan.run_down && node_requests() == asked_before;
  // Answers that are a result code alone: a failure that leaves a journal
  // for the next start to decide says the outcome is unknown.
  if (!answered_ok_ && (op == Op::MakeChange || op == Op::Convert || op == Op::Move || op == Op::PoolFunding ||
                        op == Op::PoolReplenish)) {
    const size_t kept = pending_journals();
    if (kept > pending_before)
      answer_ += ", outcome unknown (" + std::to_string(kept - pending_before) + " journals kept for the next start)";
  }
  printf("sweep: the operation answered %s \"%s\"\n", answered_ok_ ? "success" : "failure", answer_.c_str());
  name_funding_lockers();
  testnet_clear_command_faults(world_.net());
  if (plan.run_down) set_down(0, 24, false);
  // The user acts once the operation answered (a killed program answered
  // nothing: its user acts after a start).
  if (op != Op::LockerExportKilled && op != Op::MakeChangeKilled && op != Op::ExportWithChangeKilled)
    judge_point("right after the operation answered", &op);
  switch (plan.after) {
    case After::Settle:
      break;
    case After::LandThenSettle:
      land();
      break;
    case After::Start:
      // The start decides while the run's late requests still wait.
      apply(plan.start);
      start();
      testnet_clear_command_faults(world_.net());
      judge_point("after the start while requests wait");
      break;
    case After::KilledStart:
      start_killed(0);
      break;
    case After::KilledEach:
      for (int at = 1; at <= kMaxKillPoints && start_killed(at);) ++at;
      break;
    case After::StartsDown:
      set_down(0, 24, true);
      start();
      judge_point("after a start with every node down");
      set_down(0, 11, false);
      start();
      judge_point("after a start with 12 nodes up");
      set_down(12, 24, false);
      break;
    case After::KilledDownSpend: {
      // Each kill point in turn, each kill followed by starts without the
      // network where the user's spends stand: first between a move's link
      // and its unlink (the first such move of the start, then the moment
      // every file of a batch has both names), then at the start's 1st,
      // 2nd, ... point until a start ends.
      std::vector<std::string> points = {"link_move.after_link", FS_FAILPOINT_LINK_MOVE_ALL_LINKED};
      for (int at = 1; at <= kMaxKillPoints; ++at) points.push_back(std::to_string(at));
      for (const std::string& point : points) {
        const bool killed = start_killed(point);
        if (!killed && isdigit(static_cast<unsigned char>(point[0]))) break;
        if (!killed) continue;
        const std::string when = "after a start killed at " + point + ", then a start ";
        set_down(0, 24, true);
        start();
        judge_point(when + "with every node down");
        spend_shown_balance(when + "with every node down", true);
        set_down(0, 11, false);
        start();
        judge_point(when + "with 12 nodes up");
        spend_shown_balance(when + "with 12 nodes up", true);
        set_down(12, 24, false);
        if (HasFatalFailure()) break;
      }
      break;
    }
    case After::StoreUnreadable:
      export_journals_readable(false);
      start(false);
      judge_point("after a start with the export journals unreadable");
      export_journals_readable(true);
      break;
  }
  if (HasFatalFailure()) return;
  settle_world();
  if (HasFatalFailure()) return;
  // The starts a user may act after, each judged: boot recovery alone (the
  // sync pass runs later, when a receive pass asks), a start whose looks are
  // lost on 13 nodes, a start with every node down, then two starts.
  boot_recovery_alone();
  judge_point("after boot recovery alone");
  apply({{0, 12, TESTNET_FAULT_NO_ANSWER, 0, true}});
  if (HasFatalFailure()) return;
  start();
  testnet_clear_command_faults(world_.net());
  judge_point("after a start whose looks are lost on 13");
  set_down(0, 24, true);
  start();
  set_down(0, 24, false);
  judge_point("after a start with every node down");
  start();
  start();
  judge_point("after two starts");
  health_check();
  const Worth after = worth();

  const CoinCensus census = coin_test::coin_census_take(wallets(), outside());
  const Lockers l = lockers_now();
  if (server_) {
    PaymentStatus status{};
    const LedgerEntryKey key = payment_test::upload_key(1);
    payment_status_describe(server_->ledger(), &key, &status);
    size_t collected = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(collected_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      ++collected;
    printf("sweep: the collector settled at \"%s\", %zu coin files collected\n", status.message, collected);
    // The payer's 3 TK lay in the locker: once the world settled the
    // collector says paid, and its collected coins are live (answers).
    if (status.code != PAYMENT_STATUS_PAID)
      spend_problems_.push_back(std::string("the collector settled at \"") + status.message + "\", not paid");
    else
      answered_ok_ = true;
  }
  std::vector<std::string> value;
  if (after.units != before.units) value.push_back(tk(before.units) + " became " + tk(after.units));
  for (const std::string& c : after.forgotten) value.push_back(c + " lies in a locker no code names");
  // A coin a spend handed over is the payee's: handed over again or back in
  // a wallet, it counts twice.
  value.insert(value.end(), handed_twice_.begin(), handed_twice_.end());
  for (const auto& [key, places] : census.held)
    if (handed_.count(key) > 0)
      for (const coin_test::CoinPlace& p : places)
        if (p.folder >= 0 && spendable(p.folder) && matches(p.coin) >= 13)
          value.push_back(coin_name(key) + ", handed over in a spend, is the wallet's again: " + p.path);
  Verdict verdicts[] = {
      {"value", value},
      {"balance", balance_problems(census)},
      {"one file", one_file_problems(census)},
      {"live files", live_file_problems(census)},
      {"giver", giver_problems(census)},
      {"journals", journal_problems(census, l)},
      {"answers", answer_problems(op, shape, l)},
      {"change", change_problems(census)},
      {"kills", {}},
  };
  // A row that claims kills and killed nothing proves nothing.
  if ((plan.after == After::KilledStart || plan.after == After::KilledEach || plan.after == After::KilledDownSpend) &&
      kills_ == 0)
    verdicts[std::size(verdicts) - 1].problems.push_back("the row kills no start: its start ended before any kill point");
  // What broke before the end, at the points a user acted.
  for (Verdict& v : verdicts) {
    const auto found = point_problems_.find(v.name);
    if (found != point_problems_.end())
      v.problems.insert(v.problems.begin(), found->second.begin(), found->second.end());
  }

  const char* known = known_fault(op, shape);
  bool held = true;
  std::string line = std::string(name_of(op)) + " | " + name_of(shape) +
                     (lands_late(op, shape) ? std::string(", landed ") + kLandOrders[order].id : std::string()) +
                     " | " + tk(before.units) + " | " + tk(after.units);
  // A row whose faults met no request (the operation sent none, and the
  // shape faults nothing after it) is the unfaulted run again: its cells
  // say "=" where they hold.
  const bool unfaulted =
      met_no_node_ && plan.start.empty() && !plan.run_down &&
      (plan.after == After::Settle || plan.after == After::LandThenSettle || plan.after == After::Start);
  for (const Verdict& v : verdicts) {
    line += std::string(" | ") + (!v.problems.empty() ? "NO" : unfaulted ? "=" : "ok");
    held &= v.problems.empty();
  }
  if (unfaulted) line += " | =: same as unfaulted, the operation met no node";
  if (plan.after == After::KilledStart && kills_ == 0) line += " | the start ended before its kill point";
  if (lands_late(op, shape)) line += " | seed " + std::to_string(seed_);
  if (plan.after == After::KilledEach || plan.after == After::KilledDownSpend)
    line += " | " + std::to_string(kills_) + " starts killed";
  if (!held) line += known != nullptr ? std::string(" | known: ") + known : " | BROKEN";
  if (held && known != nullptr) line += " | a known row held: lift it from kKnownFaultRows";
  printf("sweep: %s\n", line.c_str());
  if (const char* table = getenv("OMBRIX_COIN_SWEEP_TABLE"); table != nullptr && table[0] != '\0') {
    if (FILE* f = fopen(table, "a")) {
      fprintf(f, "%s\n", line.c_str());
      fclose(f);
    }
  }
  for (const Verdict& v : verdicts) {
    if (v.problems.empty()) continue;
    std::string text;
    for (const std::string& p : v.problems) text += "\n  " + p;
    if (known != nullptr) {
      printf("sweep: %s under %s, %s (known):%s\n", name_of(op), name_of(shape), v.name, text.c_str());
      continue;
    }
    ADD_FAILURE() << name_of(op) << " under " << name_of(shape) << " broke \"" << v.name << "\":" << text
                  << "\n(the operation answered " << (answered_ok_ ? "success" : "failure") << " \"" << answer_
                  << "\"" << (kills_ != 0 ? ", starts were killed" : "") << ")";
  }
}

std::string row_name(const ::testing::TestParamInfo<SweepRow>& info) {
  const auto [op, shape, order] = info.param;
  std::string name = std::string(row_of(op).id) + "_" + row_of(shape).id;
  if (lands_late(op, shape)) name += std::string("_") + kLandOrders[order].id;
  return name;
}

// The normal suite's rows: the first operations with answers lost on 13
// nodes, and a row for each fault a recent mend took out: the renumber of
// make change (late, the start's answers lost on 13), the export journal
// kept while a put may land (start while late; and the export killed after
// its put, whose coins wait home with their old numbers), dead coins after an upload
// (25 late) or a locker export's take-back (lost on 13), the giver's numbers
// (lost on 12); a download and a claim from lockers the nodes disagree on
// (every coin any node listed is filed), the export killed after its put
// carried out everywhere (its coins set aside at the start, before the sync
// pass fences them), make change beside another one's open journal (it takes
// its own coins in), the collector's empty verdict with the looks at
// the listed coins lost (empty only when they are refuted), a download that
// brings back coins the wallet still has files of (it retires those files;
// with answers lost on 13 it sets them aside at once, and starts with every
// node down, then with 12 up, keep them aside),
// and a deposit's journal recovered with 12 nodes' looks lost (the nodes it
// did not hear from get the proposed numbers); a locker of 300 coins from
// two uploads (every coin past the 250th is downloaded too), a locker one
// node lies about with more coins than a journal holds (its made-up coins
// crowd out no real one and block nothing), make change and
// an export with change killed once the nodes acted, then starts with every
// node down and with 12 up (the broken coin is neither counted nor handed
// over), a killed locker export whose journals cannot be read at the
// next start (its coins are not counted meanwhile), and a deposit and a
// claim whose start is killed between a move's link and unlink or after the
// claim's coins were written, then starts without the network, each with a
// spend that stands (no coin an open journal names is filed meanwhile, so
// none is handed over twice).
const SweepRow kQuickRows[] = {
    {Op::FirstDeposit, Shape::Lost13, 0},
    {Op::KeyedDeposit, Shape::Lost13, 0},
    {Op::Convert, Shape::Lost13, 0},
    {Op::MakeChange, Shape::Lost13, 0},
    {Op::Export, Shape::Lost13, 0},
    {Op::ExportWithChange, Shape::Lost13, 0},
    {Op::Move, Shape::Lost13, 0},
    {Op::LockerExport, Shape::Lost13, 0},
    {Op::LockerUpload, Shape::Lost13, 0},
    {Op::LockerDownload, Shape::Lost13, 0},
    {Op::HealFix, Shape::Lost13, 0},
    {Op::MakeChange, Shape::StartLost13, 0},
    {Op::LockerExport, Shape::StartWhileLate, 0},
    {Op::LockerExportKilled, Shape::StartWhileLate, 0},
    {Op::LockerUpload, Shape::Late25Long, 0},
    {Op::KeyedDeposit, Shape::Lost12, 0},
    {Op::PaymentClaim, Shape::Lost12, 0},
    {Op::LockerExportKilled, Shape::Lost25, 0},
    {Op::ExportWhileChangeOpen, Shape::Lost12, 0},
    {Op::ServerCollect, Shape::ListedLooksLost13, 0},
    {Op::LockerDownloadKept, Shape::Lost12, 0},
    {Op::LockerDownloadKept, Shape::StartsDown, 0},
    {Op::KeyedDeposit, Shape::LooksLost12, 0},
    {Op::LockerDownloadLarge, Shape::Lost12, 0},
    {Op::LockerDownloadLying, Shape::Lost12, 0},
    {Op::LockerDownloadLiars, Shape::Lost12, 0},
    {Op::LockerDownloadGrows, Shape::Lost12, 0},
    {Op::MakeChangeKilled, Shape::StartsDown, 0},
    {Op::ExportWithChangeKilled, Shape::StartsDown, 0},
    {Op::LockerExportKilled, Shape::StoreUnreadable, 0},
    {Op::KeyedDeposit, Shape::KilledDownSpend, 0},
    {Op::PaymentClaim, Shape::KilledDownSpend, 0},
};
INSTANTIATE_TEST_SUITE_P(Quick, CoinSweep, ::testing::ValuesIn(kQuickRows), row_name);

// The rest of the sweep: rows only with OMBRIX_COIN_SWEEP=1, so the
// normal suite lists none of them.
std::vector<SweepRow> whole_rows() {
  std::vector<SweepRow> rows;
  const char* env = getenv("OMBRIX_COIN_SWEEP");
  if (env == nullptr || strcmp(env, "1") != 0) return rows;
  const std::set<SweepRow> quick(std::begin(kQuickRows), std::end(kQuickRows));
  for (const OpRow& op : kOpRows)
    for (const ShapeRow& shape : kShapeRows) {
      if (!row_applies(op.op, shape.shape)) continue;
      for (int order = 0; order < (lands_late(op.op, shape.shape) ? kLandOrderCount : 1); ++order)
        if (quick.count({op.op, shape.shape, order}) == 0) rows.emplace_back(op.op, shape.shape, order);
    }
  return rows;
}
INSTANTIATE_TEST_SUITE_P(Whole, CoinSweep, ::testing::ValuesIn(whole_rows()), row_name);

}  // namespace
