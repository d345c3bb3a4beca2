/*
 * Runs the facade's four small requests against a test data folder and checks the code, the
 * message and the output that come back. Task statuses are read from real task files, which the
 * tests create and finish through the core's task functions, and the support bundle is compared
 * with log files written just before the call. The update check and download are tested for their
 * refusals alone, as the world is offline. The calls of a test share result_, so a message has to
 * be checked before the next call.
 */
#include "desktop_api/update_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "core/task_file.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"
#include "testing/file_test_support.h"

namespace {

// No network: these requests need only the data folder and the task files.
class UpdateRequests : public DesktopApiTest {
 protected:
  DesktopTestWorldOptions options() const override { return desktop_test_offline_options(); }
  DesktopApiResult result_{};
};

// A 32-digit id has the form of an object transfer's operation id, here in mixed case. One that
// matches nothing must get the same answer as an unknown task name, while a null id is an argument
// error.
TEST_F(UpdateRequests, UnknownIdOfThirtyTwoHexDigitsIsNotFound) {
  ApiTaskStatus status;
  EXPECT_EQ(DESKTOP_API_NOT_FOUND,
            desktop_api_task_status(ctx(), "0123456789abcdef0123456789ABCDEF", &status, &result_));
  EXPECT_STREQ("task not found", result_.message);
  EXPECT_EQ(DESKTOP_API_NOT_FOUND, desktop_api_task_status(ctx(), "no-such-task", &status, &result_));
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_task_status(ctx(), nullptr, &status, &result_));
  EXPECT_STREQ("task status args", result_.message);
}

TEST_F(UpdateRequests, TaskStatusTable) {
  struct Case {
    const char* id;
    // Null leaves the task as task_create made it, which is the running case.
    CoreResult (*finish)(const char* id);
    int32_t status;
  } cases[] = {
      {"Dec-14-26_10-00-00-am-run0", nullptr, API_TASK_RUNNING},
      {"Dec-14-26_10-00-00-am-done", [](const char* id) { return task_complete(id, "Sent", "{\"n\":1}"); },
       API_TASK_SUCCESS},
      {"Dec-14-26_10-00-00-am-fail", [](const char* id) { return task_fail(id, "no"); }, API_TASK_FAILED},
      {"Dec-14-26_10-00-00-am-stop", [](const char* id) { return task_cancel(id, "Send cancelled"); },
       API_TASK_FAILED},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RESULT_SUCCESS, task_create(c.id, "Sending")) << c.id;
    if (c.finish) {
      ASSERT_EQ(RESULT_SUCCESS, c.finish(c.id)) << c.id;
    }
    ApiTaskStatus status;
    ASSERT_EQ(DESKTOP_API_OK, desktop_api_task_status(ctx(), c.id, &status, &result_)) << c.id;
    EXPECT_EQ(c.status, status.status) << c.id;
  }
  // The loop compares the status alone, so the finished task is read once more for its message and
  // data.
  ApiTaskStatus status;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_task_status(ctx(), "Dec-14-26_10-00-00-am-done", &status, &result_));
  EXPECT_STREQ("Sent", status.message);
  // Looks for the key and not the whole text, so the layout of the data object does not matter.
  EXPECT_NE(std::string::npos, std::string(status.data).find("\"n\"")) << status.data;
}

TEST_F(UpdateRequests, LockedAndNotReadyRefuseEveryRequest) {
  ApiTaskStatus status;
  UpdateStatus update;
  char path[512], text[256];
  context_flag_store(ctx()->locked, 1);
  // No task is called "x", so NOT_READY instead of "not found" shows that the lock is tested
  // before the lookup.
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_task_status(ctx(), "x", &status, &result_));
  EXPECT_STREQ("Ombrix is locked", result_.message);
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_update_check(ctx(), &update, &result_));
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_update_download(ctx(), path, sizeof path, text, sizeof text, &result_));
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_support_bundle(ctx(), path, sizeof path, &result_));
  EXPECT_STREQ("Ombrix is locked", result_.message);
  // With the lock cleared, the missing output is the one thing left to refuse in the calls below.
  context_flag_store(ctx()->locked, 0);
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_update_check(ctx(), nullptr, &result_));
  EXPECT_STREQ("update status args", result_.message);
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_support_bundle(ctx(), nullptr, 0, &result_));
  EXPECT_STREQ("support zip args", result_.message);
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_update_download(ctx(), path, sizeof path, nullptr, 0, &result_));
  EXPECT_STREQ("update download args", result_.message);
}

TEST_F(UpdateRequests, SupportBundleNamesTheMissingGuiLog) {
  const std::string data = world_.client_data();
  ASSERT_TRUE(test_write_file(data + "/main.log", "core started\nline two\n"));
  char path[1024];
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_support_bundle(ctx(), path, sizeof path, &result_)) << result_.message;
  // Position 0 means the path starts with this prefix; the date and time that follow differ from
  // run to run.
  EXPECT_EQ(0u, std::string(path).find(data + "/ZippedLogs/ForSupport."));
  EXPECT_EQ("Ombrix support bundle\nclient_data=" + data +
                "\nmain.log: included\nskerro.log: NOT FOUND\n\n===== main.log =====\ncore started\nline two\n"
                "\n===== skerro.log: not found =====\n",
            test_read_file(path));
}

TEST_F(UpdateRequests, SupportBundleCopiesBothLogsWhole) {
  const std::string data = world_.client_data();
  // 12,305 bytes: three blocks of 4,096 and a remainder of 17, so a copy that stopped early or
  // dropped a partial block would show.
  const std::string big(3 * 4096 + 17, 'g');
  ASSERT_TRUE(test_write_file(data + "/main.log", "m"));
  ASSERT_TRUE(test_write_file(data + "/skerro.log", big));
  char path[1024];
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_support_bundle(ctx(), path, sizeof path, &result_));
  const std::string bundle = test_read_file(path);
  EXPECT_NE(std::string::npos, bundle.find("main.log: included\nskerro.log: included\n"));
  EXPECT_NE(std::string::npos, bundle.find("\n===== skerro.log =====\n" + big));
}

}  // namespace
