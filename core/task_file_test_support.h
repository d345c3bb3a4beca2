// Test support for task files: a task as its files read back. Header-only,
// so any module's tests can use it.
#pragma once

#include <string>

#include "core/result.h"
#include "core/task_file.h"

struct TestTaskState {
  std::string status;
  std::string message;
  std::string data;  // the "data" object as the file shows it, "" when none
  int progress = 0;
};

// Reads the task's status file and its data into `out`; false (and `out`
// left alone) when the status cannot be read.
inline bool test_task_read(const std::string& id, TestTaskState* out) {
  char status[TASK_STATUS_SIZE] = "", message[TASK_MESSAGE_SIZE] = "";
  int progress = 0;
  if (task_read_status(id.c_str(), status, sizeof status, &progress, message, sizeof message) != RESULT_SUCCESS)
    return false;
  char data[2 * TASK_DATA_OBJECT_MAX] = "";
  task_read_data(id.c_str(), data, sizeof data);
  out->status = status;
  out->message = message;
  out->data = data;
  out->progress = progress;
  return true;
}
