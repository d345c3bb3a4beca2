// The mail database against plain SQLite FTS5 on the same text, in the same
// run: insert throughput (one message per transaction, as received mail is
// stored) and full-text search latency (ranked, 50 hits at most) over 10,000
// and 100,000 messages.
//
// The mail path stores a row, its participants and the external-content
// index through triggers; the baseline is one FTS5 table holding the same
// subject and body (same columns, same default tokenizer) on a connection
// set up like the mail one (write-ahead log, synchronous NORMAL, the same
// page cache). Corpora are synthetic but fixed (seeded), with a Zipf-like
// vocabulary so that common and rare terms both occur.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "bench/bench_net.h"
#include "core/log.h"
#include "core/platform.h"
#include "mail/emails.h"
#include "mail/mail_db.h"

namespace {

// Keeps the database's open and close lines out of the results.
struct Message {
  std::string subject;
  std::string body;
};

constexpr int kVocabulary = 20000;

std::string word(int index) {
  std::string w = "w";
  do {
    w.push_back(static_cast<char>('a' + index % 26));
    index /= 26;
  } while (index > 0);
  return w;
}

// The first n messages of one fixed corpus.
const std::vector<Message>& corpus(int n) {
  static std::vector<Message> messages;
  if (static_cast<int>(messages.size()) >= n) return messages;
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto pick = [&] { return word(static_cast<int>(std::pow(kVocabulary, u(rng))) - 1); };
  while (static_cast<int>(messages.size()) < n) {
    Message m;
    for (int i = 0; i < 6; i++) {
      if (i) m.subject.push_back(' ');
      m.subject.append(pick());
    }
    int length = 40 + static_cast<int>(rng() % 80);
    for (int i = 0; i < length; i++) {
      if (i) m.body.push_back(' ');
      m.body.append(pick());
    }
    if (messages.size() % 997 == 0) m.body += " harborlight";  // a rare term
    messages.push_back(std::move(m));
  }
  return messages;
}

// Seconds per item of the plain runs, by corpus size.
std::map<int, double> g_plain_insert;
std::map<int, double> g_plain_search;

// Prints the mail run's ratio to its plain anchor when the anchor ran.
void anchor_counter(benchmark::State& state, const std::map<int, double>& anchor, int n, double per_item,
                    const char* name, bool speed) {
  auto it = anchor.find(n);
  if (it == anchor.end() || per_item <= 0 || it->second <= 0) return;
  state.counters[name] = benchmark::Counter(speed ? it->second / per_item : per_item / it->second);
}

const char* const kQueries[] = {"wb", "wbc", "harborlight", "wc AND wd", "\"wb wc\"", "wab*"};

std::string scratch_dir(const char* tag) { return bench_fresh_dir(tag); }

void remove_dir(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

EmailRecord record_of(int index, const Message& m) {
  EmailRecord r;
  memset(&r, 0, sizeof r);
  r.email_id[0] = 0x5A;
  memcpy(r.email_id + 8, &index, sizeof index);
  snprintf(r.subject, sizeof r.subject, "%s", m.subject.c_str());
  r.body = const_cast<char*>(m.body.c_str());
  r.body_length = m.body.size();
  r.received_timestamp = 1700000000 + index;
  r.sender_sn = 1000 + static_cast<uint32_t>(index % 50);
  r.sender_denomination = 2;
  r.contact_count = 1;
  r.contacts[0] = {42, 2, 0};
  return r;
}

// Fills the open mail database; `batched` wraps everything in one
// transaction (set-up only), else one transaction per message.
bool fill_mail_db(int n, bool batched) {
  const auto& messages = corpus(n);
  if (batched) sqlite3_exec(ombrix_db_handle(), "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < n; i++) {
    EmailRecord r = record_of(i, messages[i]);
    if (email_insert(&r) != RESULT_SUCCESS) return false;
  }
  if (batched) sqlite3_exec(ombrix_db_handle(), "COMMIT", nullptr, nullptr, nullptr);
  return true;
}

sqlite3* open_plain(const std::string& dir) {
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/plain.db").c_str(), &db);
  std::string setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
  setup += "PRAGMA cache_size=-" + std::to_string(MAIL_DB_CACHE_KIB) + ";";
  setup += "CREATE VIRTUAL TABLE IF NOT EXISTS docs USING fts5(subject, body);";
  sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
  return db;
}

bool fill_plain(sqlite3* db, int n, bool batched) {
  const auto& messages = corpus(n);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, subject, body) VALUES (?, ?, ?)", -1, &stmt, nullptr) !=
      SQLITE_OK)
    return false;
  if (batched) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  bool ok = true;
  for (int i = 0; i < n && ok; i++) {
    sqlite3_reset(stmt);
    sqlite3_bind_int(stmt, 1, i + 1);
    sqlite3_bind_text(stmt, 2, messages[i].subject.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, messages[i].body.c_str(), -1, SQLITE_STATIC);
    ok = sqlite3_step(stmt) == SQLITE_DONE;
  }
  if (batched) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(stmt);
  return ok;
}

// Inserts of the corpus's first `n` messages into a fresh store per
// iteration, in a scratch folder named by `tag`: `open` makes the store there
// and `close` ends it, both outside the timing; only `fill` is timed. Answers
// the seconds per message.
template <typename Open, typename Fill, typename Close>
double run_inserts(benchmark::State& state, int n, const char* tag, Open open, Fill fill, Close close) {
  double spent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = scratch_dir(tag);
    open(dir);
    state.ResumeTiming();
    double start = bench_anchor::wall_seconds();
    if (!fill()) state.SkipWithError("insert failed");
    spent += bench_anchor::wall_seconds() - start;
    state.PauseTiming();
    close();
    remove_dir(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  return spent / static_cast<double>(state.iterations() * n);
}

void BM_MailDbInsert(benchmark::State& state) {
  BenchWarnLog quiet;
  int n = static_cast<int>(state.range(0));
  corpus(n);
  const double per_message = run_inserts(
      state, n, "maildb",
      [](const std::string& dir) {
        platform_set_data_dir(dir.c_str());
        ombrix_db_open(dir.c_str(), nullptr, 0);
      },
      [n] { return fill_mail_db(n, false); },
      [] {
        ombrix_db_close();
        platform_set_data_dir(nullptr);
      });
  anchor_counter(state, g_plain_insert, n, per_message, "speed_vs_plain", true);
}

void BM_PlainFts5Insert(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  corpus(n);
  sqlite3* db = nullptr;
  g_plain_insert[n] = run_inserts(
      state, n, "plainfts", [&db](const std::string& dir) { db = open_plain(dir); },
      [&db, n] { return fill_plain(db, n, false); }, [&db] { sqlite3_close(db); });
}

// Search corpora are built once per size and kept for the run.
struct SearchCorpus {
  std::string mail_dir;
  std::string plain_dir;
};

SearchCorpus& search_corpus(int n) {
  static std::map<int, SearchCorpus> built;
  static struct Cleanup {
    ~Cleanup() {
      for (auto& entry : built) {
        remove_dir(entry.second.mail_dir);
        remove_dir(entry.second.plain_dir);
      }
    }
  } cleanup;
  auto it = built.find(n);
  if (it != built.end()) return it->second;
  SearchCorpus c;
  c.mail_dir = scratch_dir("maildb-search");
  platform_set_data_dir(c.mail_dir.c_str());
  ombrix_db_open(c.mail_dir.c_str(), nullptr, 0);
  fill_mail_db(n, true);
  ombrix_db_close();
  platform_set_data_dir(nullptr);
  c.plain_dir = scratch_dir("plainfts-search");
  sqlite3* db = open_plain(c.plain_dir);
  fill_plain(db, n, true);
  sqlite3_close(db);
  return built.emplace(n, c).first->second;
}

void BM_MailDbSearch(benchmark::State& state) {
  BenchWarnLog quiet;
  int n = static_cast<int>(state.range(0));
  SearchCorpus& c = search_corpus(n);
  platform_set_data_dir(c.mail_dir.c_str());
  ombrix_db_open(c.mail_dir.c_str(), nullptr, 0);
  size_t q = 0;
  int64_t hits = 0;
  double start = bench_anchor::wall_seconds();
  for (auto _ : state) {
    EmailRecord* list = nullptr;
    int count = 0;
    if (email_search(kQueries[q++ % std::size(kQueries)], 50, &list, &count) != RESULT_SUCCESS)
      state.SkipWithError("search failed");
    hits += count;
    email_list_free(list, count);
  }
  double per_query = (bench_anchor::wall_seconds() - start) / static_cast<double>(state.iterations());
  state.counters["hits_per_query"] = benchmark::Counter(static_cast<double>(hits) / state.iterations());
  anchor_counter(state, g_plain_search, n, per_query, "time_vs_plain", false);
  ombrix_db_close();
  platform_set_data_dir(nullptr);
}

void BM_PlainFts5Search(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  SearchCorpus& c = search_corpus(n);
  sqlite3* db = open_plain(c.plain_dir);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid, subject, body FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 50", -1, &stmt,
                     nullptr);
  size_t q = 0;
  int64_t hits = 0;
  double start = bench_anchor::wall_seconds();
  for (auto _ : state) {
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, kQueries[q++ % std::size(kQueries)], -1, SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Copy what a reader would copy, as the mail path does.
      std::string subject(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
      std::string body(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)));
      benchmark::DoNotOptimize(body.data());
      hits++;
    }
  }
  g_plain_search[n] = (bench_anchor::wall_seconds() - start) / static_cast<double>(state.iterations());
  state.counters["hits_per_query"] = benchmark::Counter(static_cast<double>(hits) / state.iterations());
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// Anchors first: each mail run reads the time its plain run left.
BENCHMARK(BM_PlainFts5Insert)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MailDbInsert)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFts5Search)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MailDbSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
