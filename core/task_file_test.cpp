/*
 * Exercises task records, kept as JSON files under a Tasks folder, from creation through progress,
 * merged data and a final outcome to the sweep run at start. A typical test creates a task, drives
 * it through the writers, then checks what the readers return, what nlohmann's parser makes of the
 * file, or its raw bytes against an earlier copy. Order matters within a test: a record must exist
 * before a writer can change it, and each call starts from what the last one left. Some tests
 * write files directly to stand for damage, strays or interrupted writes.
 */
#include "core/task_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core_test_support.h"
#include "core/file_io.h"
#include "core/platform.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

// The helpers turn calls that fill caller buffers into values gtest can compare. They keep no
// state between calls: status_of and data_of go back to the record each time, so a result taken
// before a write has to be fetched again after it.
class TaskFile : public DataDirTest {
 protected:
  TaskFile() : DataDirTest("task_file") {}
  void TearDown() override {
    DataDirTest::TearDown();
    chmod((dir_ + "/Tasks").c_str(), 0700);
  }

  // Spells the path out instead of asking task_file_path, so a change in where records are stored
  // fails the tests rather than moving along with them.
  std::string task_path(const std::string& id) const { return dir_ + "/Tasks/" + id + ".json"; }

  struct Status {
    std::string status;
    // Starts at -1 because a record without a usable progress reads as 0; a reader that never
    // stored the value would therefore stand out.
    int progress = -1;
    std::string message;
  };
  // A failed read is reported with EXPECT_EQ, since gtest's ASSERT macros need a function that
  // returns void. The buffers are copied into strings so that later comparisons look at text, not
  // at addresses.
  static Status status_of(const char* id) {
    char status[TASK_STATUS_SIZE], message[TASK_MESSAGE_SIZE];
    Status s;
    EXPECT_EQ(task_read_status(id, status, sizeof status, &s.progress, message, sizeof message), RESULT_SUCCESS);
    s.status = status;
    s.message = message;
    return s;
  }
  static std::string data_of(const char* id) {
    // Has to hold the largest object these tests read back whole, one of about 4096 bytes.
    // task_read_data cuts the text and still answers success when the buffer is short, so a
    // smaller array would show up as a puzzling mismatch, not as an error.
    char data[8192];
    EXPECT_EQ(task_read_data(id, data, sizeof data), RESULT_SUCCESS);
    return data;
  }
};

TEST_F(TaskFile, CreateWritesTheRecordLayoutPrivately) {
  ASSERT_EQ(task_create("t1", "Depositing coins"), RESULT_SUCCESS);
  // Comparing the whole text pins the key order, the two-space indent, the empty data object and
  // the final line break, which a parsed comparison would let slip.
  EXPECT_EQ(test_read_file(task_path("t1")),
            "{\n"
            "  \"status\": \"running\",\n"
            "  \"task_id\": \"t1\",\n"
            "  \"progress\": 0,\n"
            "  \"message\": \"Depositing coins\",\n"
            "  \"data\": {}\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(stat(task_path("t1").c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type, which stat returns in the
  // same field. Owner-only access is expected on the record and on the folder that task_create
  // made for it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/Tasks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(test_list_dir(dir_ + "/Tasks"), std::vector<std::string>{"t1.json"});  // no temporary left

  // A null message is allowed and is replaced by a default text; each kind of writer has its own,
  // as the lifecycle test shows.
  ASSERT_EQ(task_create("t2", nullptr), RESULT_SUCCESS);
  EXPECT_EQ(status_of("t2").message, "Starting task...");
}

TEST_F(TaskFile, LifecycleThroughTheWriters) {
  ASSERT_EQ(task_create("job", "Starting"), RESULT_SUCCESS);
  // With a null message task_progress writes its default, here replacing "Starting".
  // task_update_running treats null differently and keeps the message that is there.
  ASSERT_EQ(task_progress("job", 40, nullptr), RESULT_SUCCESS);
  Status s = status_of("job");
  EXPECT_EQ(s.status, "running");
  EXPECT_EQ(s.progress, 40);
  EXPECT_EQ(s.message, "Processing...");

  ASSERT_EQ(task_add_counts("job", 3, 1, 0, 2, 0, 1), RESULT_SUCCESS);
  // Completion takes a whole JSON object and merges its members into the data, so the counts added
  // one line earlier stay in front of phase. Progress jumps from 40 to 100 without being passed.
  ASSERT_EQ(task_complete("job", nullptr, "{\"phase\": \"done\"}"), RESULT_SUCCESS);
  s = status_of("job");
  EXPECT_EQ(s.status, "success");
  EXPECT_EQ(s.progress, 100);
  EXPECT_EQ(s.message, "Task complete");
  EXPECT_EQ(data_of("job"),
            "{ \"counts\": {\"bank\":3,\"fracked\":1,\"counterfeit\":0,\"limbo\":2,\"duplicate\":0,\"error\":1}, "
            "\"phase\": \"done\" }");

  // A late progress report leaves the finished task as it was.
  const std::string finished = test_read_file(task_path("job"));
  // The late writers answer success although they change nothing, so a worker that reports after
  // the end sees no error. The byte comparison below is what proves that the write was dropped.
  EXPECT_EQ(task_progress("job", 50, "late"), RESULT_SUCCESS);
  EXPECT_EQ(task_update_running("job", 60, "late", "\"x\": 1"), RESULT_SUCCESS);
  EXPECT_EQ(test_read_file(task_path("job")), finished);

  // Nor does a late end of another kind: the outcome is written once.
  EXPECT_EQ(task_fail("job", "Node quorum lost"), RESULT_SUCCESS);
  EXPECT_EQ(task_cancel("job", nullptr), RESULT_SUCCESS);
  EXPECT_EQ(test_read_file(task_path("job")), finished);

  // Only a forced write revives it; data stays.
  ASSERT_EQ(task_force_running("job", 5, "Again"), RESULT_SUCCESS);
  // The force overrides even a success, and it sets progress back from 100 to 5: progress is not
  // required to grow.
  s = status_of("job");
  EXPECT_EQ(s.status, "running");
  EXPECT_EQ(s.progress, 5);
  EXPECT_EQ(s.message, "Again");
  EXPECT_NE(data_of("job").find("\"phase\": \"done\""), std::string::npos);

  // Failing keeps progress.
  ASSERT_EQ(task_fail("job", "Node quorum lost"), RESULT_SUCCESS);
  s = status_of("job");
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.progress, 5);
  EXPECT_EQ(s.message, "Node quorum lost");
  // Puts the failed record back to running, so that the cancel below starts from a live task.
  ASSERT_EQ(task_force_running("job", 5, nullptr), RESULT_SUCCESS);

  ASSERT_EQ(task_cancel("job", nullptr), RESULT_SUCCESS);
  EXPECT_EQ(status_of("job").status, "cancelled");
  EXPECT_EQ(status_of("job").message, "Background task stopped");
  // A cancelled task may run again.
  ASSERT_EQ(task_progress("job", 7, "again"), RESULT_SUCCESS);
  EXPECT_EQ(status_of("job").status, "running");

  // The detail is bare member text without braces, unlike the whole object that task_complete
  // takes.
  ASSERT_EQ(task_fail_with_data("job", nullptr, "\"reason\": \"disk\""), RESULT_SUCCESS);
  s = status_of("job");
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.message, "Task failed");
  EXPECT_NE(data_of("job").find("\"reason\": \"disk\""), std::string::npos);

  // The file stays valid JSON throughout.
  auto doc = nlohmann::json::parse(test_read_file(task_path("job")), nullptr, false);
  // parse is called with exceptions off, so bad text comes back as a discarded value and has to be
  // tested for before a member is looked up.
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["task_id"], "job");
}

// A task's outcome is written once: an end of another kind that comes later
// (a send's run completing what its publishing failed) leaves the record as
// it was; an end of the same kind may say more, and the plain rewrite may
// change anything.
TEST_F(TaskFile, ASuccessKeepsItsOutcomeAgainstALaterFailureOrCancel) {
  using Writer = CoreResult (*)(const char*);
  // One row per writer that ends a task, with the status it should leave. The lambdas capture
  // nothing and so convert to the plain function pointer type Writer, which gives the different
  // signatures one shape.
  struct End {
    const char* name;
    const char* status;
    Writer write;
  };
  const End ends[] = {
      {"complete", "success", [](const char* id) { return task_complete(id, "late", "{\"x\": 1}"); }},
      {"complete_plain", "success", [](const char* id) { return task_complete_plain(id, "late"); }},
      {"fail", "failed", [](const char* id) { return task_fail(id, "late"); }},
      {"fail_with_data", "failed", [](const char* id) { return task_fail_with_data(id, "late", "\"x\": 1"); }},
      {"fail_quiet", "failed", [](const char* id) { return task_fail_quiet(id, "late"); }},
      {"cancel", "cancelled", [](const char* id) { return task_cancel(id, "late"); }},
  };
  // Gives each pair a task of its own: task_create refuses an id that already has a record. Five
  // first writers times six second ones use end0 to end29.
  int n = 0;
  // Declared outside the loops because the rewrite after them works on the last id used.
  std::string id;
  for (const End& first : ends) {
    if (std::string(first.status) == "cancelled") continue;  // a cancelled task may run again
    for (const End& second : ends) {
      SCOPED_TRACE(std::string(first.name) + " then " + second.name);
      id = "end" + std::to_string(n++);
      ASSERT_EQ(task_create(id.c_str(), "Sending"), RESULT_SUCCESS);
      ASSERT_EQ(first.write(id.c_str()), RESULT_SUCCESS);
      // Taken after the first end and before the second, so the comparison below covers the whole
      // record, data and progress included, and not just its status.
      const std::string ended = test_read_file(task_path(id));
      EXPECT_EQ(second.write(id.c_str()), RESULT_SUCCESS);
      // Kinds are compared by status, not by writer: complete followed by complete_plain is the
      // same kind, while fail followed by cancel is not. Wrapping one side in std::string makes
      // this a comparison of text instead of pointers.
      if (std::string(first.status) == second.status) {
        EXPECT_EQ(status_of(id.c_str()).message, "late");
        EXPECT_EQ(status_of(id.c_str()).status, first.status);
      } else if (std::string(first.status) == "success") {
        EXPECT_EQ(test_read_file(task_path(id)), ended);
        EXPECT_EQ(status_of(id.c_str()).status, first.status);
      } else {
        // A failure may end otherwise later: a recovery that finished the
        // work, or the user's cancel.
        EXPECT_EQ(status_of(id.c_str()).status, second.status);
      }
    }
  }
  ASSERT_EQ(task_file_update(id.c_str(), "cancelled", -1, "rewritten", nullptr), RESULT_SUCCESS);
  EXPECT_EQ(status_of(id.c_str()).status, "cancelled");
}

TEST_F(TaskFile, MembersReplaceByKeyAndKeepOrder) {
  ASSERT_EQ(task_create("m", "x"), RESULT_SUCCESS);
  // The separators around the member text are tolerated: a leading comma, a trailing comma and
  // white space are dropped before the members are merged.
  ASSERT_EQ(task_add_data("m", " , \"a\": 1, \"b\": [1, 2], \"c\": {\"d\": null} ,\n"), RESULT_SUCCESS);
  ASSERT_EQ(task_add_string("m", "a", "replaced"), RESULT_SUCCESS);
  // A replaced key moves to the end instead of keeping its place, while b and c stay in their
  // order. Values are stored in compact form, so [1, 2] reads back as [1,2].
  EXPECT_EQ(data_of("m"), "{ \"b\": [1,2], \"c\": {\"d\":null}, \"a\": \"replaced\" }");
  ASSERT_EQ(task_add_string("m", "phase", "grading"), RESULT_SUCCESS);
  EXPECT_EQ(data_of("m"), "{ \"b\": [1,2], \"c\": {\"d\":null}, \"a\": \"replaced\", \"phase\": \"grading\" }");

  // Data read into a small buffer is cut, not overrun.
  char small[8];
  ASSERT_EQ(task_read_data("m", small, sizeof small), RESULT_SUCCESS);
  // Eight bytes leave room for seven characters and the terminator. The cut answers success and
  // may fall in the middle of the JSON, so a caller that means to parse the data needs a large
  // enough buffer.
  EXPECT_EQ(std::string(small), "{ \"b\": ");
}

TEST_F(TaskFile, BadMemberTextIsRefusedAndCannotForgeFields) {
  ASSERT_EQ(task_create("m", "x"), RESULT_SUCCESS);
  const std::string before = test_read_file(task_path("m"));
  // In turn: text that closes the object and opens another, a key without a value, an unquoted
  // key, two members without a comma, a lone brace, and a raw control byte inside a string. Pasted
  // into the record unchecked, the first and the fifth would end the data object early.
  for (const char* bad : {"\"a\": 1}, {\"b\": 2", "\"a\": ", "a: 1", "\"a\": 1 \"b\": 2", "}", "\"a\": \"\x01\""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(task_add_data("m", bad), RESULT_INVALID_PARAM);
    // The general update must refuse the same texts as task_add_data. Here null and -1 mean "leave
    // as it is", so the member text is the one thing that can cause the refusal.
    EXPECT_EQ(task_file_update("m", nullptr, -1, nullptr, bad), RESULT_INVALID_PARAM);
    EXPECT_EQ(test_read_file(task_path("m")), before);
  }
  // A status outside the known set is refused too; the ones these tests see accepted are running,
  // success, failed and cancelled.
  EXPECT_EQ(task_file_update("m", "done", -1, nullptr, nullptr), RESULT_INVALID_PARAM);

  // A key or value that looks like JSON stays a string.
  ASSERT_EQ(task_add_string("m", "k\", \"status\": \"success", "v\" }\n, \"progress\": 99"), RESULT_SUCCESS);
  // If the quotes in the key or value were written unescaped, the record would now show success or
  // a progress of 99.
  Status s = status_of("m");
  EXPECT_EQ(s.status, "running");
  EXPECT_EQ(s.progress, 0);
  auto doc = nlohmann::json::parse(test_read_file(task_path("m")), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["data"]["k\", \"status\": \"success"], "v\" }\n, \"progress\": 99");

  // A failure with malformed detail still fails the task.
  ASSERT_EQ(task_fail_with_data("m", "broke", "\"a\": }"), RESULT_SUCCESS);
  // Unlike task_add_data, which refuses bad member text, the failure goes through: recording that
  // the task ended matters more than its detail.
  EXPECT_EQ(status_of("m").status, "failed");
}

TEST_F(TaskFile, CompleteWithMalformedDataKeepsExistingData) {
  // In turn: an array, an unclosed object, plain text, a missing value, an empty string, and an
  // object whose one closing brace lies inside a string and so does not count. The task must still
  // succeed, with the data it had before.
  for (const char* bad : {"[1, 2]", "{\"a\": 1", "nope", "{\"a\": }", "", "{\"a\": \"}\""}) {
    SCOPED_TRACE(bad);
    ASSERT_EQ(task_create("c", "x"), RESULT_SUCCESS);
    ASSERT_EQ(task_add_string("c", "kept", "yes"), RESULT_SUCCESS);
    ASSERT_EQ(task_complete("c", "ok", bad), RESULT_SUCCESS);
    EXPECT_EQ(status_of("c").status, "success");
    EXPECT_EQ(data_of("c"), "{ \"kept\": \"yes\" }");
    // The record has to go before the next round, or task_create would find the id taken and
    // refuse it.
    ASSERT_EQ(unlink(task_path("c").c_str()), 0);
  }
  // Leading line breaks are allowed, text after the object is ignored, a
  // brace inside a string does not close it; 4097 bytes is too large.
  ASSERT_EQ(task_create("c", "x"), RESULT_SUCCESS);
  ASSERT_EQ(task_complete("c", "ok", " \n {\"s\": \"}{\\\"\", \"n\": 3} trailing"), RESULT_SUCCESS);
  EXPECT_EQ(data_of("c"), "{ \"s\": \"}{\\\"\", \"n\": 3 }");
  // The wrapping takes 9 bytes, 7 before the value and 2 after it, so 4087 letters bring the
  // object to exactly 4096, the largest size accepted.
  std::string big = "{\"v\": \"" + std::string(4096 - 9, 'a') + "\"}";
  ASSERT_EQ(big.size(), 4096u);
  ASSERT_EQ(task_complete("c", "ok", big.c_str()), RESULT_SUCCESS);
  EXPECT_NE(data_of("c").find("\"v\""), std::string::npos);
  // Offset 7 is the first byte of the value, so the text grows to 4097 bytes and stays valid JSON;
  // size is then the sole reason for dropping it. Task d ends with the empty data it was created
  // with.
  big.insert(7, "a");
  ASSERT_EQ(task_create("d", "x"), RESULT_SUCCESS);
  ASSERT_EQ(task_complete("d", "ok", big.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(data_of("d"), "{}");
}

TEST_F(TaskFile, MessagesRoundTripWithProperEscaping) {
  const std::string tricky = "say \"hi\" \\ path C:\\x\ttab\nline\rret \x01\x1f caf\xc3\xa9";
  ASSERT_EQ(task_create("e", tricky.c_str()), RESULT_SUCCESS);
  // Each round reads the record, unescapes the message and writes it again, so an error in either
  // direction, such as doubled backslashes, would grow with the rounds and show in the comparison
  // below.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(task_add_data("e", "\"n\": 1"), RESULT_SUCCESS);
    ASSERT_EQ(task_update_running("e", i, nullptr, nullptr), RESULT_SUCCESS);
  }
  EXPECT_EQ(status_of("e").message, tricky);
  const std::string text = test_read_file(task_path("e"));
  EXPECT_NE(text.find("\\u0001"), std::string::npos);
  auto doc = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["message"], tricky);

  // Invalid UTF-8 is replaced, so the file still parses; long messages are
  // cut at a character boundary.
  ASSERT_EQ(task_progress("e", 1, "bad \xff\xfe bytes"), RESULT_SUCCESS);
  // Each bad byte becomes one U+FFFD, which is the three bytes EF BF BD, so two bad bytes give six
  // bytes of text.
  EXPECT_EQ(status_of("e").message, "bad \xef\xbf\xbd\xef\xbf\xbd bytes");
  std::string long_message;
  for (int i = 0; i < 1500; i++) long_message += "\xc3\xa9";  // 3000 bytes of 2-byte characters
  ASSERT_EQ(task_progress("e", 2, long_message.c_str()), RESULT_SUCCESS);
  std::string got = status_of("e").message;
  // 2046 bytes are 1023 whole characters of the 1500 given. A cut at an odd length would leave
  // half a character, which the next read or write would have to replace.
  EXPECT_EQ(got.size(), 2046u);
  EXPECT_EQ(got, long_message.substr(0, 2046));
  EXPECT_FALSE(nlohmann::json::parse(test_read_file(task_path("e")), nullptr, false).is_discarded());

  // Replacements count against the limit, so what is kept is what reads back.
  const std::string near = std::string(2040, 'a') + "\xff\xff\xff";
  // Two replacements bring 2040 letters to 2046 bytes; a third would make 2049 and is left out.
  // Measuring the input instead, just 2043 bytes, would have let it in.
  ASSERT_EQ(task_progress("e", 3, near.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(status_of("e").message, std::string(2040, 'a') + "\xef\xbf\xbd\xef\xbf\xbd");
  // Overlong forms and surrogates are not characters either.
  ASSERT_EQ(task_add_string("e", "v", "\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|ok\xf0\x9f\x98\x80"), RESULT_SUCCESS);
  auto doc2 = nlohmann::json::parse(test_read_file(task_path("e")), nullptr, false);
  ASSERT_FALSE(doc2.is_discarded());
  // Replacement goes byte by byte: the overlong pair gives two marks, the surrogate three, and the
  // code point above U+10FFFF four. The last character is a valid four-byte one and is kept.
  EXPECT_EQ(doc2["data"]["v"],
            "\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|"
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|ok\xf0\x9f\x98\x80");
}

// Adding a member reads the file, changes it and writes it back. Two threads doing that without
// mutual exclusion would start from the same text and one member would vanish, so the test counts
// what is left.
TEST_F(TaskFile, ConcurrentWritersLoseNoMember) {
  ASSERT_EQ(task_create("par", "x"), RESULT_SUCCESS);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // The thread number is captured by value, because the loop variable changes while the thread
    // is still running.
    threads.emplace_back([t] {
      for (int i = 0; i < 5; i++) {
        std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(task_add_string("par", key.c_str(), "v"), RESULT_SUCCESS);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto doc = nlohmann::json::parse(test_read_file(task_path("par")), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  // Four threads with five distinct keys each make 20 members; no key repeats, so replacement
  // cannot lower the count. The folder check after it shows that no temporary file was left among
  // the records.
  EXPECT_EQ(doc["data"].size(), 20u);
  EXPECT_EQ(test_list_dir(dir_ + "/Tasks").size(), 1u);
}

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
TEST_F(TaskFile, CreateIsExclusive) {
  ASSERT_EQ(task_create("same", "first"), RESULT_SUCCESS);
  ASSERT_EQ(task_progress("same", 30, "half"), RESULT_SUCCESS);
  const std::string before = test_read_file(task_path("same"));
  // The second create must leave message, progress and file untouched, so two starters that pick
  // one id cannot wipe each other's record.
  EXPECT_EQ(task_create("same", "second"), RESULT_BUSY);
  EXPECT_EQ(test_read_file(task_path("same")), before);
  EXPECT_EQ(test_list_dir(dir_ + "/Tasks").size(), 1u);

  // A generated id that clashes is drawn again.
  const char* script[] = {"Jan-01-26_01-00-00-am-abcd", "Jan-01-26_01-00-00-am-abcd", "Jan-01-26_01-00-00-am-1234"};
  // The first creation takes the first id. The second draws the same id, finds it taken, and draws
  // again to get the one ending in 1234, so the three scripted ids serve two creations.
  task_test_script_ids(script, 3);
  char id[TASK_ID_SIZE];
  ASSERT_EQ(task_create_new(id, sizeof id, "one"), RESULT_SUCCESS);
  EXPECT_STREQ(id, "Jan-01-26_01-00-00-am-abcd");
  ASSERT_EQ(task_create_new(id, sizeof id, "two"), RESULT_SUCCESS);
  EXPECT_STREQ(id, "Jan-01-26_01-00-00-am-1234");
  EXPECT_EQ(status_of("Jan-01-26_01-00-00-am-abcd").message, "one");
  EXPECT_EQ(status_of("Jan-01-26_01-00-00-am-1234").message, "two");
}
#endif  // OMBRIX_FAILPOINTS

TEST_F(TaskFile, GeneratedIdsHaveTheClockFormat) {
  // The hour runs from 01 to 12 with am or pm, the seconds field leaves room for a leap second,
  // and the four hex digits at the end are lower case.
  const std::regex shape(
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-(0[1-9]|[12][0-9]|3[01])-[0-9]{2}_"
      "(0[1-9]|1[0-2])-[0-5][0-9]-[0-6][0-9]-(am|pm)-[0-9a-f]{4}");
  char id[TASK_ID_SIZE];
  std::vector<std::string> seen;
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(task_id_generate(id, sizeof id), RESULT_SUCCESS);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_EQ(strlen(id), size_t{TASK_ID_GENERATED_LENGTH});
    EXPECT_TRUE(task_id_is_valid(id));
    seen.push_back(id);
  }
  // std::unique merges neighbours only, hence the sort. The test asks for more than one distinct
  // id, not twenty: ids made within the same second differ in four hex digits alone, so a repeat
  // is possible.
  std::sort(seen.begin(), seen.end());
  EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 1);  // the suffix varies
  // A buffer of exactly the id's length has no room for the terminator and is refused instead of
  // being given a shortened id.
  EXPECT_EQ(task_id_generate(id, TASK_ID_GENERATED_LENGTH), RESULT_INVALID_PARAM);

  ASSERT_EQ(task_create_new(id, sizeof id, nullptr), RESULT_SUCCESS);
  EXPECT_TRUE(std::regex_match(id, shape)) << id;
  EXPECT_EQ(status_of(id).status, "running");
}

TEST_F(TaskFile, InvalidIdsAreRefusedBeforeAnyPath) {
  // One id at the limit and one a single character past it: the first must work down to creating a
  // file, the second must be refused.
  const std::string longest(TASK_ID_MAX_LENGTH, 'a');
  const std::string too_long(TASK_ID_MAX_LENGTH + 1, 'a');
  // The literal with the accented letter is split in two because a hex escape runs on through
  // following hex digits, and the c of "che" would otherwise be read as part of it.
  const char* bad[] = {"../x",
                       "a/b",
                       "",
                       too_long.c_str(),
                       "t\xc3\xa2"
                       "che",
                       "a.b",
                       "a b",
                       ".",
                       "..",
                       nullptr};
  for (const char* id : bad) {
    SCOPED_TRACE(id ? id : "(null)");
    EXPECT_FALSE(task_id_is_valid(id));
    char path[512];
    EXPECT_EQ(task_file_path(id, path, sizeof path), RESULT_INVALID_PARAM);
    // The path starts uninitialised, so reading it back as empty shows that the refusal itself
    // stores the empty string, and a caller that ignores the result has no stale path to open.
    EXPECT_STREQ(path, "");
    EXPECT_EQ(task_create(id, "x"), RESULT_INVALID_PARAM);
    EXPECT_EQ(task_progress(id, 1, "x"), RESULT_INVALID_PARAM);
    EXPECT_EQ(task_complete(id, "x", "{}"), RESULT_INVALID_PARAM);
    EXPECT_EQ(task_fail(id, "x"), RESULT_INVALID_PARAM);
    EXPECT_EQ(task_add_string(id, "k", "v"), RESULT_INVALID_PARAM);
    EXPECT_FALSE(task_recover_interrupted(id));
    char* text = nullptr;
    EXPECT_EQ(task_file_read(id, &text, nullptr), RESULT_INVALID_PARAM);
    EXPECT_EQ(text, nullptr);
  }
  // Nothing was made: not even the Tasks folder.
  EXPECT_TRUE(test_list_dir(dir_).empty());
  EXPECT_TRUE(task_id_is_valid(longest.c_str()));
  ASSERT_EQ(task_create(longest.c_str(), "x"), RESULT_SUCCESS);
}

TEST_F(TaskFile, MissingTaskIsNotFoundAndNothingIsCreated) {
  ASSERT_EQ(task_create("other", "x"), RESULT_SUCCESS);
  EXPECT_EQ(task_progress("ghost", 10, "x"), RESULT_NOT_FOUND);
  EXPECT_EQ(task_complete_plain("ghost", nullptr), RESULT_NOT_FOUND);
  EXPECT_EQ(task_add_counts("ghost", 1, 1, 1, 1, 1, 1), RESULT_NOT_FOUND);
  char status[TASK_STATUS_SIZE];
  // The outputs a caller does not want may be null, here progress and message, the latter with
  // size 0.
  EXPECT_EQ(task_read_status("ghost", status, sizeof status, nullptr, nullptr, 0), RESULT_NOT_FOUND);
  char* text = nullptr;
  EXPECT_EQ(task_file_read("ghost", &text, nullptr), RESULT_NOT_FOUND);
  EXPECT_EQ(test_list_dir(dir_ + "/Tasks"), std::vector<std::string>{"other.json"});

  size_t length = 0;
  ASSERT_EQ(task_file_read("other", &text, &length), RESULT_SUCCESS);
  // The length does not count the terminating zero that follows the text. The buffer belongs to
  // the caller, who releases it with free.
  EXPECT_EQ(std::string(text, length), test_read_file(task_path("other")));
  EXPECT_EQ(text[length], '\0');
  free(text);
}

TEST_F(TaskFile, DamagedAndOversizedFilesAreRefusedAndKept) {
  ASSERT_EQ(task_create("bad", "x"), RESULT_SUCCESS);
  // A truncated object, valid JSON that is not an object, an empty file, and brackets nested 200
  // deep. Each must be reported as corrupt and left byte for byte as it was, so that what remains
  // can still be examined.
  for (const std::string& junk : {std::string("{\"status\": \"running\""), std::string("[1]"), std::string(""),
                                  std::string(200, '[') + std::string(200, ']')}) {
    test_write_file(task_path("bad"), junk);
    EXPECT_EQ(task_progress("bad", 1, "x"), RESULT_CORRUPT_FILE);
    char status[TASK_STATUS_SIZE];
    EXPECT_EQ(task_read_status("bad", status, sizeof status, nullptr, nullptr, 0), RESULT_CORRUPT_FILE);
    EXPECT_FALSE(task_recover_interrupted("bad"));
    EXPECT_EQ(test_read_file(task_path("bad")), junk);
  }

  // Over 4 MiB: refused on reading, so never rewritten.
  std::string huge = "{\"status\": \"running\", \"message\": \"" + std::string(TASK_FILE_MAX_BYTES, 'a') + "\"}";
  test_write_file(task_path("bad"), huge);
  char* text = nullptr;
  // Size is reported as a file error, not as corruption. The text is well-formed JSON whose
  // message alone fills the limit, so the wrapping around it takes the file over.
  EXPECT_EQ(task_file_read("bad", &text, nullptr), RESULT_FILE_ERROR);
  EXPECT_EQ(task_progress("bad", 1, "x"), RESULT_FILE_ERROR);
  EXPECT_EQ(test_read_file(task_path("bad")).size(), huge.size());

  // Wrong member types read as missing.
  test_write_file(task_path("bad"), "{\"status\": 3, \"progress\": \"7\", \"message\": [], \"data\": 1}");
  Status s = status_of("bad");
  EXPECT_EQ(s.status, "");
  // The string "7" is not converted to a number. A member of the wrong type gives the same result
  // as one that is absent, and the read as a whole still succeeds.
  EXPECT_EQ(s.progress, 0);
  EXPECT_EQ(s.message, "");
  EXPECT_EQ(data_of("bad"), "");
  // Missing status counts as running.
  ASSERT_EQ(task_progress("bad", 9, "on"), RESULT_SUCCESS);
  EXPECT_EQ(status_of("bad").status, "running");
}

TEST_F(TaskFile, MergedDataStaysReadable) {
  ASSERT_EQ(task_create("big", "x"), RESULT_SUCCESS);
  // Too many members in one text are refused outright.
  std::string many;
  for (int i = 0; i < TASK_MAX_MEMBERS + 1; i++) many += "\"k" + std::to_string(i) + "\": 1, ";
  // The trailing comma in this text is allowed, as the member tests show, so the refusal comes
  // from the count, one past TASK_MAX_MEMBERS.
  EXPECT_EQ(task_add_data("big", many.c_str()), RESULT_INVALID_PARAM);

  // Two members that together pass 4 MiB: the second is dropped, the record
  // is written and still readable.
  std::string value(3 * 1024 * 1024, 'v');
  ASSERT_EQ(task_add_data("big", ("\"first\": \"" + value + "\"").c_str()), RESULT_SUCCESS);
  // With 3 MiB already stored, another 3 MiB would pass the limit. The call still answers success,
  // so a caller cannot tell from the result that members were left out.
  ASSERT_EQ(task_add_data("big", ("\"second\": \"" + value + "\", \"third\": 3").c_str()), RESULT_SUCCESS);
  EXPECT_LE(test_read_file(task_path("big")).size(), size_t{TASK_FILE_MAX_BYTES});
  auto doc = nlohmann::json::parse(test_read_file(task_path("big")), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_TRUE(doc["data"].contains("first"));
  EXPECT_FALSE(doc["data"].contains("second"));
  EXPECT_FALSE(doc["data"].contains("third"));  // merging stops at the first that does not fit
  ASSERT_EQ(task_progress("big", 50, "still works"), RESULT_SUCCESS);
}

TEST_F(TaskFile, MergedMembersStayWithinTheReadableCount) {
  ASSERT_EQ(task_create("wide", "x"), RESULT_SUCCESS);
  std::string half;
  for (int i = 0; i < 3000; i++) half += "\"a" + std::to_string(i) + "\": 1, ";
  ASSERT_EQ(task_add_data("wide", half.c_str()), RESULT_SUCCESS);
  for (char& c : half)
    if (c == 'a') c = 'b';
  // The letter a occurs in the keys alone, so swapping it for b gives 3000 new keys. Each batch is
  // accepted by itself; together they would make 6000 members, and the record has to remain one
  // that the next writer can read.
  ASSERT_EQ(task_add_data("wide", half.c_str()), RESULT_SUCCESS);
  ASSERT_EQ(task_progress("wide", 1, "readable"), RESULT_SUCCESS);
  EXPECT_EQ(status_of("wide").message, "readable");
}

TEST_F(TaskFile, SweepFailsInterruptedTasksAndSparesResumedOnes) {
  EXPECT_EQ(task_sweep_at_start(nullptr, 0), 0);  // no Tasks folder yet

  ASSERT_EQ(task_create("up", "Uploading attachment"), RESULT_SUCCESS);
  ASSERT_EQ(task_progress("up", 35, "Uploading attachment"), RESULT_SUCCESS);
  ASSERT_EQ(task_add_string("up", "file", "a.txt"), RESULT_SUCCESS);
  ASSERT_EQ(task_create("dep", "Deposit: grading"), RESULT_SUCCESS);
  ASSERT_EQ(task_create("misc", "Working"), RESULT_SUCCESS);
  ASSERT_EQ(task_create("sync", "Refreshing"), RESULT_SUCCESS);
  // This record carries a phase and a shard index, and the next one a full-sync message. Both are
  // expected to end as cancelled, not failed, when the sweep finds them.
  ASSERT_EQ(task_add_data("sync", "\"phase\": \"pull\", \"shard_index\": 4"), RESULT_SUCCESS);
  ASSERT_EQ(task_create("hyl", "HYL full sync: page 3"), RESULT_SUCCESS);
  ASSERT_EQ(task_create("resumed", "Sending mail"), RESULT_SUCCESS);
  ASSERT_EQ(task_create("kept2", "Sending mail"), RESULT_SUCCESS);
  ASSERT_EQ(task_create("ok", "Upload"), RESULT_SUCCESS);
  ASSERT_EQ(task_complete_plain("ok", nullptr), RESULT_SUCCESS);
  // Strays the sweep must pass over.
  test_write_file(dir_ + "/Tasks/notes.txt", "x");
  test_write_file(dir_ + "/Tasks/bad name.json", "{\"status\": \"running\"}");
  test_write_file(dir_ + "/Tasks/" + std::string(60, 'z') + ".json", "{\"status\": \"running\"}");
  // Near misses of a temporary file's name: upper-case hex, too few hex digits, no record name in
  // front, and a record name that is not a valid id. The sweep must delete none of them.
  const char* not_ours[] = {"up.json.0123456789ABCDEF0123456789ABCDEF.tmp", "up.json.0123.tmp", "notes.tmp",
                            "bad name.json.0123456789abcdef0123456789abcdef.tmp"};
  for (const char* name : not_ours) test_write_file(dir_ + "/Tasks/" + name, "x");
  // The temporary file of a write a killed process left.
  const std::string left = dir_ + "/Tasks/up.json.0123456789abcdef0123456789abcdef.tmp";
  test_write_file(left, "{\"status\": \"running\"}");
  const std::string ok_before = test_read_file(task_path("ok"));

  // Empty and null entries are skipped. The id after them must still be honoured, so a null does
  // not end the list; the count argument does.
  const char* keep[] = {"resumed", "", nullptr, "kept2"};
  // The result counts the tasks that were failed. The two that end as cancelled are not in it, nor
  // are the running records whose file names are not accepted as ids.
  EXPECT_EQ(task_sweep_at_start(keep, 4), 3);  // up, dep, misc

  Status s = status_of("up");
  EXPECT_EQ(s.status, "failed");
  // Progress and data survive the sweep, so the user can still see how far the upload got and
  // which file it concerned.
  EXPECT_EQ(s.progress, 35);
  EXPECT_EQ(s.message,
            "Ombrix closed before the upload finished. Nothing was lost; start it again if you still need it.");
  EXPECT_EQ(data_of("up"), "{ \"file\": \"a.txt\" }");
  EXPECT_EQ(status_of("dep").message,
            "Ombrix closed before the deposit finished. Nothing was lost; start it again if you still need it.");
  EXPECT_EQ(status_of("misc").message,
            "Ombrix closed before this task finished. Nothing was lost; start it again if you still need it.");
  for (const char* id : {"sync", "hyl"}) {
    s = status_of(id);
    EXPECT_EQ(s.status, "cancelled") << id;
    EXPECT_EQ(s.message, "Background directory sync stopped when Ombrix closed");
  }
  EXPECT_EQ(status_of("resumed").status, "running");
  EXPECT_EQ(status_of("kept2").status, "running");
  EXPECT_EQ(test_read_file(task_path("ok")), ok_before);
  EXPECT_EQ(test_read_file(dir_ + "/Tasks/bad name.json"), "{\"status\": \"running\"}");
  EXPECT_FALSE(file_io_exists(left.c_str()));
  for (const char* name : not_ours) EXPECT_TRUE(file_io_exists((dir_ + "/Tasks/" + name).c_str())) << name;

  // A second sweep finds nothing left running except the resumed ones.
  EXPECT_EQ(task_sweep_at_start(nullptr, 0), 2);
}

#ifdef OMBRIX_FAILPOINTS
// A rewrite of the task args[1] in the data folder args[0], stopped once its
// temporary file is synced and not yet renamed.
TEST_CHILD(TaskWriteStoppedBeforeRename) {
  if (args.size() != 2 || platform_set_data_dir(args[0].c_str()) != RESULT_SUCCESS) return 2;
  test_child_stop_at(task_test_set_failpoint, TASK_FAILPOINT_TEMP_WRITTEN);
  const CoreResult rc = task_progress(args[1].c_str(), 60, "Uploading attachment, more");
  // Reached when the write returned without stopping at the failpoint; the parent prints this
  // output beside its failed assertion on the child's result.
  printf("the write ended (%d) without reaching its failpoint\n", int(rc));
  return 0;
}

// A process killed in the middle of a task write leaves the record as it was
// and a temporary file beside it; the next start's sweep removes that file
// (and fails the task, as for any task left running).
TEST_F(TaskFile, TheSweepRemovesTheTemporaryFileOfAKilledWrite) {
  ASSERT_EQ(task_create("up", "Uploading attachment"), RESULT_SUCCESS);
  ASSERT_EQ(task_progress("up", 35, "Uploading attachment"), RESULT_SUCCESS);
  std::string output;
  constexpr int kLimitMs = 60000;  // a hang bound
  const int rc = test_child_run("TaskWriteStoppedBeforeRename", {dir_, "up"}, kLimitMs, &output);
  ASSERT_EQ(rc, TEST_CHILD_STOPPED) << test_child_result_text(rc, kLimitMs) << "\n" << output;
  // Counts names containing .tmp. If the folder cannot be opened the loop never starts and the
  // count is 0, which the first check, expecting 1, would catch.
  auto temporaries = [this] {
    int n = 0;
    DIR* d = opendir((dir_ + "/Tasks").c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) n += strstr(e->d_name, ".tmp") != nullptr;
    if (d != nullptr) closedir(d);
    return n;
  };
  ASSERT_EQ(temporaries(), 1);
  // Still 35, not 60: the new text reaches the record's own name with the rename, so up to that
  // step readers get the old version whole.
  EXPECT_EQ(status_of("up").progress, 35);  // the cut write changed nothing

  EXPECT_EQ(task_sweep_at_start(nullptr, 0), 1);
  EXPECT_EQ(temporaries(), 0);
  Status s = status_of("up");
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.progress, 35);
}
#endif

TEST_F(TaskFile, SweepOfAnUnreadableFolderAnswersMinusOne) {
  // Something that is not a folder stands where Tasks should be.
  test_write_file(dir_ + "/Tasks", "not a folder");
  EXPECT_EQ(task_sweep_at_start(nullptr, 0), -1);
  EXPECT_EQ(task_create("a", "x"), RESULT_FILE_ERROR);
  // The plain file has to go before a real Tasks folder can be created under the same name.
  ASSERT_EQ(unlink((dir_ + "/Tasks").c_str()), 0);

  if (geteuid() == 0) return;  // root lists any folder
  ASSERT_EQ(task_create("a", "x"), RESULT_SUCCESS);
  ASSERT_EQ(chmod((dir_ + "/Tasks").c_str(), 0), 0);
  EXPECT_EQ(task_sweep_at_start(nullptr, 0), -1);
}

TEST_F(TaskFile, RecordTextFunctionsWithoutFiles) {
  const std::string rec =
      "{\n  \"status\": \"success\",\n  \"task_id\": \"r\",\n  \"progress\": 100,\n  \"message\": \"m\"\n}\n";
  char* out = nullptr;
  size_t length = 0;
  // At this level a dropped late update has its own result and no output text, whereas the file
  // writers answer success for it. The two data-free outputs also tell a caller that there is
  // nothing to write or free.
  EXPECT_EQ(task_record_apply("r", rec.data(), rec.size(), "running", 5, "late", nullptr, false, &out, &length),
            RESULT_NO_CHANGE);
  EXPECT_EQ(out, nullptr);
  // The force flag is the one that lets running replace success. The null message keeps "m", and
  // the caller owns the new text and frees it.
  ASSERT_EQ(task_record_apply("r", rec.data(), rec.size(), "running", 5, nullptr, nullptr, true, &out, &length),
            RESULT_SUCCESS);
  // No data object before and none given: none written.
  EXPECT_EQ(std::string(out, length),
            "{\n  \"status\": \"running\",\n  \"task_id\": \"r\",\n  \"progress\": 5,\n  \"message\": \"m\"\n}\n");
  TaskRecordFields f;
  ASSERT_EQ(task_record_parse(out, length, &f), RESULT_SUCCESS);
  EXPECT_STREQ(f.status, "running");
  EXPECT_EQ(f.progress, 5);
  EXPECT_FALSE(f.has_data);
  free(out);

  // Empty member text still gives the record a data object.
  ASSERT_EQ(task_record_apply("r", rec.data(), rec.size(), nullptr, -1, nullptr, "", false, &out, &length),
            RESULT_SUCCESS);
  // Null member text leaves the record without a data object, as above, while an empty string adds
  // an empty one; the two are not interchangeable.
  EXPECT_NE(std::string(out, length).find("\"data\": {}\n}"), std::string::npos);
  free(out);
  EXPECT_EQ(task_record_apply("r", "nope", 4, nullptr, -1, nullptr, nullptr, false, &out, &length),
            RESULT_CORRUPT_FILE);
}

}  // namespace
