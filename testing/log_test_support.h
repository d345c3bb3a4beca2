// Test support: log sinks for tests. A capture keeps every record (masked
// message text and level) while it is alive; the quiet sink drops all
// records so a test or fuzz target prints nothing.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Installs a sink that drops every record (until another sink is set).
void test_quiet_log();

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Whether a record (of `level`, or any level with -1) contains `needle`.
  bool contains(const std::string& needle, int level = -1);
  // How many records (of `level`, or any with -1) contain `needle`.
  int count(const std::string& needle, int level = -1);
  std::vector<std::string> all();
  void clear();

 private:
  static void sink(const struct LogRecord* record, void* context);
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};
