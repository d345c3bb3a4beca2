// The desktop program's start as a user waits for it: Ombrix runs as a child
// with the in-process core on a data folder whose Inbox holds 1,000 or
// 100,000 messages (a mailbox identity, this version's disclaimer accepted,
// the nodes a simulated network on loopback that this process serves). The
// clock starts before fork: first_frame_ms runs to the first frame presented,
// inbox_ms to the first frame that shows Inbox rows (the program logs both on
// the monotonic clock every process shares). Goals: the first frame within
// 300 ms, the Inbox within 500 ms; x_first_frame_from_start is 300 / the
// measured first frame and x_inbox_from_start 500 / the measured Inbox (above
// 1: within the goal). Medians of the timed starts, after one start that is
// not timed (the first start of a folder does its one-time work).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_net.h"
#include "bench/bench_spawn.h"
#include "coins/gate_hooks.h"
#include "coins/wallet_folders.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "core/wallet_gate.h"
#include "gui/shell/app.h"
#include "mail/emails.h"
#include "mail/mail_db.h"
#include "testnet/beacon_service.h"
#include "testnet/coin_service.h"
#include "testnet/mail_services.h"

namespace {

constexpr double kFirstFrameGoalMs = 300;
constexpr double kInboxGoalMs = 500;
constexpr int kStartWaitMs = 60000;  // a start that shows no Inbox by then failed
constexpr int kTimedStarts = 5;

double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The simulated nodes (coins, beacons, directory) for every folder of the run.
struct StartNet {
  Testnet* net = nullptr;
  TestnetCoinService* coins = nullptr;
  TestnetMailServices mail{};
  std::string objects;
  bool ready = false;
};

StartNet* start_net() {
  static StartNet* made = [] {
    auto* n = new StartNet();
    bench_quiet_log();
    // Removed when the run ends; not the process's data folder.
    n->objects = bench_data_dir("program_start_objects");
    platform_set_data_dir(nullptr);
    TestnetOptions options;
    testnet_options_init(&options);
    BeaconServiceKnobs knobs;
    beacon_service_knobs_init(&knobs);
    n->ready = !n->objects.empty() && testnet_start(&options, &n->net) == RESULT_SUCCESS &&
               testnet_coin_service_start(n->net, &n->coins) == RESULT_SUCCESS &&
               testnet_mail_services_start(n->net, &knobs, n->objects.c_str(), &n->mail) == RESULT_SUCCESS;
    return n;
  }();
  return made;
}

size_t coin_files_under(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec))
    if (entry.path().extension() == ".bin") ++n;
  return n;
}

// The Inbox of `n` messages, newest last, bodies of a few hundred bytes.
bool fill_inbox(const std::string& client, int n) {
  platform_set_data_dir(client.c_str());
  if (ombrix_db_open(client.c_str(), nullptr, 0) != RESULT_SUCCESS) {
    platform_set_data_dir(nullptr);
    return false;
  }
  std::string body;
  for (int w = 0; body.size() < 400; w++) body += "word" + std::to_string(w * 7919 % 1000) + " ";
  bool ok = sqlite3_exec(ombrix_db_handle(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < n; i++) {
    EmailRecord r;
    std::memset(&r, 0, sizeof r);
    r.email_id[0] = 0x53;
    std::memcpy(r.email_id + 8, &i, sizeof i);
    std::snprintf(r.subject, sizeof r.subject, "Message %d about word%d", i, i % 97);
    r.body = body.data();
    r.body_length = body.size();
    r.received_timestamp = 1700000000 + i * 13;
    r.folder = MAIL_FOLDER_INBOX;
    r.is_read = i % 3 == 0;
    r.sender_sn = 1000 + static_cast<uint32_t>(i % 50);
    r.sender_denomination = 2;
    ok = email_insert(&r) == RESULT_SUCCESS;
  }
  ok = sqlite3_exec(ombrix_db_handle(), ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  ombrix_db_close();
  platform_set_data_dir(nullptr);
  return ok;
}

// A data root that opens on the Inbox: the nodes' list, a mailbox identity
// coin in the Mail wallet, the settings a first start leaves (this version's
// disclaimer accepted, "Not now" to a coin-file password) and `n` messages.
// Built once per size and kept for the run.
const std::string& data_root(int n) {
  static std::map<int, std::string> built;
  static struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      for (auto& [size, dir] : built) std::filesystem::remove_all(dir, ec);
    }
  } cleanup;
  static const std::string none;
  auto it = built.find(n);
  if (it != built.end()) return it->second;
  StartNet* net = start_net();
  if (!net->ready) return none;
  // Coin files are written through the wallet gate, open as after a start.
  coins_install_gate_hooks();
  wallet_gate_set_frozen(false);
  const std::string root = bench_fresh_dir("program_start");
  if (root.empty()) return none;
  const std::string client = root + "/Client_Data";
  const std::string bank = client + "/Wallets/Mail/" + wallet_folder_name(WALLET_FOLDER_BANK);
  const uint32_t serial = 71000 + static_cast<uint32_t>(built.size());
  char skip[64];
  bool ok = os_mkdir_p(bank.c_str()) == 0 &&
            testnet_issue_coins(net->net, 1, serial, 1, bank.c_str(), nullptr) == RESULT_SUCCESS &&
            testnet_write_node_list(net->net, (client + "/" NODE_LIST_FILE_NAME).c_str()) == RESULT_SUCCESS;
  if (ok) {
    std::snprintf(skip, sizeof skip, "%016" PRIx32 ":%zu:0", serial, coin_files_under(client + "/Wallets"));
    std::ofstream settings(client + "/settings.txt");
    settings << "disclaimer=" << SKERRO_VERSION_TEXT << "\ncoin_protection_dismissed=" << skip << "\n";
    ok = static_cast<bool>(settings);
  }
  ok = ok && fill_inbox(client, n);
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return none;
  }
  return built.emplace(n, root).first->second;
}

// The monotonic time a "startup: <what> ... (monotonic N ms)" line gives; -1 none.
double logged_at(const std::string& out, const char* what) {
  const size_t at = out.find(std::string("startup: ") + what);
  if (at == std::string::npos) return -1;
  const size_t mono = out.find("(monotonic ", at);
  const size_t line_end = out.find('\n', at);
  if (mono == std::string::npos || (line_end != std::string::npos && mono > line_end)) return -1;
  double ms = -1;
  return std::sscanf(out.c_str() + mono, "(monotonic %lf ms)", &ms) == 1 ? ms : -1;
}

struct StartFigures {
  double first_frame_ms = -1;  // from before fork
  double inbox_ms = -1;
};

// Starts Ombrix on `root`, waits for the Inbox line (or the wait's end),
// then ends it with SIGTERM as a user's close would and reaps it.
StartFigures start_once(const std::string& root) {
  StartFigures figures;
  const std::string data_dir = "--data-dir=" + root;
  const char* args[] = {OMBRIX_GUI_PROGRAM, data_dir.c_str(), nullptr};
  const double started = monotonic_ms();
  int out_fd = -1;
  const pid_t pid = bench_spawn_offscreen(args, &out_fd);
  if (pid < 0) return figures;
  std::string text;
  char buffer[4096];
  bool ended = false, asked = false;
  const double deadline = started + kStartWaitMs;
  while (!ended) {
    if (!asked && (logged_at(text, "Inbox list shown") >= 0 || monotonic_ms() > deadline)) {
      kill(pid, SIGTERM);
      asked = true;
    }
    pollfd p{out_fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(out_fd, buffer, sizeof buffer);
    if (n <= 0) ended = true;
    else text.append(buffer, static_cast<size_t>(n));
  }
  close(out_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  const double first = logged_at(text, "first frame presented");
  const double inbox = logged_at(text, "Inbox list shown");
  if (first >= 0) figures.first_frame_ms = first - started;
  if (inbox >= 0) figures.inbox_ms = inbox - started;
  return figures;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void BM_ProgramStartToInbox(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& root = data_root(n);
  if (root.empty()) {
    state.SkipWithError("data folder not ready");
    return;
  }
  if (start_once(root).inbox_ms < 0) {
    state.SkipWithError("Ombrix showed no Inbox list");
    return;
  }
  std::vector<double> firsts, inboxes;
  for (auto _ : state) {
    const StartFigures f = start_once(root);
    if (f.first_frame_ms < 0 || f.inbox_ms < 0) {
      state.SkipWithError("Ombrix logged no first frame or Inbox list");
      break;
    }
    firsts.push_back(f.first_frame_ms);
    inboxes.push_back(f.inbox_ms);
    state.SetIterationTime(f.inbox_ms / 1e3);
  }
  if (firsts.empty()) return;
  const double first = median(firsts), inbox = median(inboxes);
  state.counters["first_frame_ms"] = first;
  state.counters["inbox_ms"] = inbox;
  state.counters["x_first_frame_from_start"] = kFirstFrameGoalMs / (first > 0 ? first : 1);
  state.counters["x_inbox_from_start"] = kInboxGoalMs / (inbox > 0 ? inbox : 1);
}

}  // namespace

BENCHMARK(BM_ProgramStartToInbox)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kTimedStarts);
