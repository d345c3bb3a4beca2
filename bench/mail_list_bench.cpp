// The message list's calls on the job thread at 100,000 messages beside the
// same calls at 1,000: folder counts, the first page and a middle page of the
// Inbox in the order the list shows (the desktop program's query path), and
// the plain newest-first page. Goal: every call at 100,000 within 16 ms; the
// ratio x_1k_mailbox is the call's time over the same call at 1,000
// messages in the same run (1 would mean the mailbox size costs nothing).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "bench/bench_net.h"
#include "core/platform.h"
#include "mail/emails.h"
#include "mail/mail_db.h"

namespace {

constexpr int kPageRows = 16;  // rows of one list page

std::string list_scratch_dir() { return bench_fresh_dir("maillist"); }

// A mailbox of n messages: nine in ten in the Inbox, the rest Sent and
// Drafts, one in twenty starred, one in three read, bodies of a few hundred
// bytes. Built once per size and kept for the run.
const std::string& mailbox(int n) {
  static std::map<int, std::string> built;
  static struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      for (auto& [size, dir] : built) std::filesystem::remove_all(dir, ec);
    }
  } cleanup;
  auto it = built.find(n);
  if (it != built.end()) return it->second;
  std::string dir = list_scratch_dir();
  platform_set_data_dir(dir.c_str());
  if (ombrix_db_open(dir.c_str(), nullptr, 0) == RESULT_SUCCESS) {
    std::string body;
    for (int w = 0; body.size() < 400; w++) body += "word" + std::to_string(w * 7919 % 1000) + " ";
    sqlite3_exec(ombrix_db_handle(), "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < n; i++) {
      EmailRecord r;
      memset(&r, 0, sizeof r);
      r.email_id[0] = 0x4C;
      memcpy(r.email_id + 8, &i, sizeof i);
      snprintf(r.subject, sizeof r.subject, "Message %d about word%d", i, i % 97);
      r.body = body.data();
      r.body_length = body.size();
      r.received_timestamp = 1700000000 + i * 13;
      r.folder = i % 10 == 9 ? MAIL_FOLDER_SENT : i % 20 == 8 ? MAIL_FOLDER_DRAFTS : MAIL_FOLDER_INBOX;
      r.sent_timestamp = r.folder == MAIL_FOLDER_SENT ? r.received_timestamp : 0;
      r.is_read = i % 3 == 0;
      r.is_starred = i % 20 == 0;
      r.sender_sn = 1000 + static_cast<uint32_t>(i % 50);
      r.sender_denomination = 2;
      r.contact_count = 1;
      r.contacts[0] = {42, 2, 0};
      email_insert(&r);
    }
    sqlite3_exec(ombrix_db_handle(), "COMMIT", nullptr, nullptr, nullptr);
    ombrix_db_close();
  }
  platform_set_data_dir(nullptr);
  return built.emplace(n, dir).first->second;
}

// Seconds per call of each call kind at 1,000 messages, the ratio's anchor.
std::map<std::string, double> g_small;

template <typename Call>
void run_list_call(benchmark::State& state, const char* kind, Call call) {
  BenchWarnLog quiet;
  const int n = static_cast<int>(state.range(0));
  const std::string& dir = mailbox(n);
  platform_set_data_dir(dir.c_str());
  if (ombrix_db_open(dir.c_str(), nullptr, 0) != RESULT_SUCCESS) {
    platform_set_data_dir(nullptr);
    state.SkipWithError("mail database did not open");
    return;
  }
  bool ok = call(n);  // warm: pages in the cache, as after the first list
  const double start = bench_anchor::wall_seconds();
  for (auto _ : state) ok = ok && call(n);
  const double per_call = (bench_anchor::wall_seconds() - start) / static_cast<double>(state.iterations());
  ombrix_db_close();
  platform_set_data_dir(nullptr);
  if (!ok) {
    state.SkipWithError("list call failed");
    return;
  }
  if (n == 1000) g_small[kind] = per_call;
  auto anchor = g_small.find(kind);
  if (anchor != g_small.end() && anchor->second > 0)
    state.counters["x_1k_mailbox"] = benchmark::Counter(per_call / anchor->second);
  state.counters["ms_per_call"] = benchmark::Counter(per_call * 1e3);
}

// One Inbox page in the order the list shows it, with the total the list
// prints, as the desktop program asks for it.
bool query_page(int offset) {
  EmailQuery query;
  email_query_init(&query);
  query.folder = MAIL_FOLDER_INBOX;
  query.limit = kPageRows;
  query.offset = offset;
  EmailRecord* list = nullptr;
  int count = 0, total = 0;
  const bool ok = ombrix_db_email_query(&query, &list, &count, &total) == RESULT_SUCCESS && count == kPageRows;
  email_list_free(list, count);
  return ok;
}

void BM_MailListFolderCounts(benchmark::State& state) {
  run_list_call(state, "counts", [](int) {
    FolderCounts counts;
    return folder_counts(&counts) == RESULT_SUCCESS && counts.counts[0] > 0;
  });
}

void BM_MailListFirstPage(benchmark::State& state) {
  run_list_call(state, "first", [](int) { return query_page(0); });
}

void BM_MailListMiddlePage(benchmark::State& state) {
  run_list_call(state, "middle", [](int n) { return query_page(n * 9 / 20); });
}

void BM_MailListNewestPage(benchmark::State& state) {
  run_list_call(state, "newest", [](int n) {
    EmailRecord* list = nullptr;
    int count = 0;
    const bool ok =
        email_list_sorted(MAIL_FOLDER_INBOX, kPageRows, n / 4, EMAIL_SORT_NEWEST, &list, &count) == RESULT_SUCCESS &&
        count == kPageRows && email_count_folder(MAIL_FOLDER_INBOX) > 0 && email_count_unread() > 0;
    email_list_free(list, count);
    return ok;
  });
}

}  // namespace

BENCHMARK(BM_MailListFolderCounts)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailListFirstPage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailListMiddlePage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailListNewestPage)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
