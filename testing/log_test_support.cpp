/*
 * Redirects the process's log to a sink that drops records or to a LogCapture that stores them.
 * The capture passes itself as the sink's context, and its queries and the sink share one mutex,
 * so records may arrive from other threads while a test looks.
 */
#include "testing/log_test_support.h"

#include "core/log.h"

void test_quiet_log() {
  log_set_sink([](const LogRecord*, void*) {}, nullptr);
}

LogCapture::LogCapture() { log_set_sink(&LogCapture::sink, this); }

// Sets no sink at all; one installed before the capture, such as the quiet one, does not come
// back.
LogCapture::~LogCapture() { log_set_sink(nullptr, nullptr); }

void LogCapture::sink(const LogRecord* record, void* context) {
  auto* self = static_cast<LogCapture*>(context);
  std::lock_guard<std::mutex> guard(self->mutex_);
  self->lines_.emplace_back(record->level, record->message ? record->message : "");
}

// Takes no lock here: count() locks the mutex, which is not recursive.
bool LogCapture::contains(const std::string& needle, int level) { return count(needle, level) > 0; }

int LogCapture::count(const std::string& needle, int level) {
  std::lock_guard<std::mutex> guard(mutex_);
  int n = 0;
  for (const auto& line : lines_)
    if ((level < 0 || line.first == level) && line.second.find(needle) != std::string::npos) n++;
  return n;
}

std::vector<std::string> LogCapture::all() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(line.second);
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.clear();
}
