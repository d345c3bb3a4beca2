// Test support for the checkpoint policy (core/sql_checkpoint.h): the
// helper threads the system shows, the size of a file's log, and a reader
// that never pauses (at every moment one of its read transactions is open).
#pragma once

#include <dirent.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/sql_checkpoint.h"

namespace checkpointtest {

// Threads of this process named as the helper.
inline int helper_threads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == SQL_CHECKPOINT_THREAD_NAME) count++;
  }
  closedir(tasks);
  return count;
}

// Bytes of the database's log file (0 when there is none).
inline uintmax_t log_bytes(const std::string& database) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(database + "-wal", ec);
  return ec ? 0 : size;
}

// Bytes of a log of `pages` frames of `page_size` bytes (header 32 bytes,
// each frame 24 bytes before its page).
inline uintmax_t log_bytes_for(int pages, int page_size) {
  return 32 + static_cast<uintmax_t>(pages) * (24 + static_cast<uintmax_t>(page_size));
}

// Two connections that take turns: the next read transaction begins before
// the previous one ends, so a reader is always inside one. Between turns it
// notes the size of the log file. Stops on stop() or by itself after `limit`.
class NeverPausingReader {
 public:
  NeverPausingReader(std::string path, std::string query, std::chrono::seconds limit = std::chrono::seconds(300))
      : path_(std::move(path)), query_(std::move(query)), limit_(limit) {}
  ~NeverPausingReader() { stop(); }
  NeverPausingReader(const NeverPausingReader&) = delete;
  NeverPausingReader& operator=(const NeverPausingReader&) = delete;

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Read transactions that began and saw their query's row.
  int64_t transactions() const { return transactions_.load(); }
  // The largest log file seen between turns, in bytes.
  uintmax_t largest_log() const { return largest_log_.load(); }

 private:
  bool begin(sqlite3* db) {
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    sqlite3_stmt* stmt = nullptr;
    bool read =
        sqlite3_prepare_v2(db, query_.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    if (read) transactions_++;
    return read;
  }
  static void end(sqlite3* db) { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }

  void run() {
    sqlite3* db[2] = {nullptr, nullptr};
    for (auto& each : db) {
      sqlite3_open_v2(path_.c_str(), &each, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_busy_timeout(each, 5000);
    }
    const auto give_up = std::chrono::steady_clock::now() + limit_;
    int current = 0;
    begin(db[current]);
    while (!stop_ && std::chrono::steady_clock::now() < give_up) {
      begin(db[1 - current]);
      end(db[current]);
      current = 1 - current;
      largest_log_ = std::max(largest_log_.load(), log_bytes(path_));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    end(db[current]);
    for (auto& each : db) sqlite3_close(each);
  }

  std::string path_;
  std::string query_;
  std::chrono::seconds limit_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> transactions_{0};
  std::atomic<uintmax_t> largest_log_{0};
  std::thread thread_;
};

}  // namespace checkpointtest
