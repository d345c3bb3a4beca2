/*
 * Tests the record code on real files in a temporary data folder. The fixture writes two server
 * programs; a test then builds a record in memory or a text by hand, stores or reads it, and
 * checks the return value together with the record's contents. Several cases bypass the store with
 * component_record_write or a raw file, because the reader must refuse by itself what the store
 * would not have written. Records are reused between reads, which works because a read with valid
 * arguments zeroes its target first.
 */
#include "updates/component_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/log.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"
#include "updates/platform_file.h"
#include "updates/version.h"

namespace {

// An expected digest computed from the bytes in memory, independent of the file hooks under test.
std::string hex_of(const std::string& bytes) {
  char out[65];
  EXPECT_EQ(RESULT_SUCCESS, sha256_hex(bytes.data(), bytes.size(), out));
  return out;
}

// Held on the heap and zeroed, as the record type asks for.
std::unique_ptr<ComponentRecord> new_record(uint32_t kind) {
  std::unique_ptr<ComponentRecord> r(new ComponentRecord);
  memset(r.get(), 0, sizeof *r);
  r->kind = kind;
  return r;
}

// Describes the bytes it is given and not a file on disk, so a test can make an entry that
// disagrees with the installed file. It does not check the count: the caller must keep file_count
// below COMPONENT_MAX_FILES.
void add_file(ComponentRecord* r, const char* relative_path, const std::string& bytes) {
  InstalledFile* f = &r->files[r->file_count++];
  snprintf(f->relative_path, sizeof f->relative_path, "%s", relative_path);
  snprintf(f->sha256, sizeof f->sha256, "%s", hex_of(bytes).c_str());
  f->size = bytes.size();
}

// What a read of the server record and the maintenance check saw.
struct AgeSeen {
  int read_rc;
  uint32_t state;
  int active;
};

// Sets the file's modification time to `age` seconds ago, then observes; observes again
// when the clock's second changed meanwhile, so what is returned saw the exact age.
// Nothing is asserted inside, so a retried observation leaves no failure behind.
AgeSeen at_age(const std::string& path, time_t age, const std::function<AgeSeen()>& observe) {
  // A retry is needed only when the clock ticks during an observation, so twenty attempts leave
  // ample room.
  for (int attempt = 0; attempt < 20; attempt++) {
    time_t now = time(nullptr);
    // Sets access and modification time to whole seconds, the unit in which the maintenance test
    // measures age.
    struct timespec times[2] = {{now - age, 0}, {now - age, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) break;
    AgeSeen seen = observe();
    // The same second before and after proves that the age was exact throughout the observation.
    // Otherwise 600 could have been seen as 601, just across the limit.
    if (time(nullptr) == now) return seen;
  }
  ADD_FAILURE() << "could not set the age of " << path << " with a still clock";
  // Values that neither a read nor the maintenance check returns, so the caller's expectations
  // fail as well.
  return AgeSeen{-1, 0, -1};
}

// Gives each test its own data folder with two programs that match server_record(), so an
// unchanged server record can be stored at once.
class ComponentRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_quiet_log();
    // The record writer creates no folders, so they have to exist before a record or marker file
    // is written.
    for (const char* folder : {"Server", "Themes", "Updates", "bin"})
      ASSERT_EQ(0, mkdir(tmp_.file(folder).c_str(), 0700));
    ASSERT_TRUE(test_write_file(server_path(0), kServerBytes));
    ASSERT_TRUE(test_write_file(server_path(1), kSupervisorBytes));
  }
  // Runs even when a test stops at a failed ASSERT, so refusing hooks do not carry over into the
  // next test.
  void TearDown() override { platform_file_test_refuse(false); }

  std::string server_path(int slot) const {
    return tmp_.file(std::string("Server/") + (slot == 0 ? COMPONENT_SERVER_PROGRAM : COMPONENT_SUPERVISOR_PROGRAM));
  }
  // A valid starting point: its entries describe exactly what SetUp wrote. Tests spoil one
  // property of it to show which rule refuses.
  std::unique_ptr<ComponentRecord> server_record() const {
    auto r = new_record(COMPONENT_SERVER);
    r->state = COMPONENT_STATE_READY;
    snprintf(r->installed_version, sizeof r->installed_version, "2026.11.01");
    add_file(r.get(), COMPONENT_SERVER_PROGRAM, kServerBytes);
    add_file(r.get(), COMPONENT_SUPERVISOR_PROGRAM, kSupervisorBytes);
    return r;
  }
  // The null default is enough for server and themes records; a client record that lists a file
  // needs the program's path.
  int read(uint32_t kind, ComponentRecord* r, const char* client = nullptr) {
    return component_record_read(data(), client, kind, r);
  }
  const char* data() const { return tmp_.path().c_str(); }
  std::string record_file(uint32_t kind) const {
    char path[4096];
    EXPECT_TRUE(component_record_path(data(), kind, path, sizeof path));
    return path;
  }

  // 17 + 9000 = 9017 bytes, more than one 8192-byte block, so the byte count has to read this
  // program in two steps.
  const std::string kServerBytes = std::string("server program \x01\x02", 17) + std::string(9000, 's');
  // 18 bytes long, a size that the test of the older record form writes out as a literal.
  const std::string kSupervisorBytes = "supervisor program";
  TestDir tmp_{"component_record"};
};

TEST_F(ComponentRecordTest, MissingRecordReadsAbsent) {
  auto r = new_record(COMPONENT_CLIENT);
  // Filled with a nonzero pattern, so the zero fields expected below prove that the read cleared
  // them.
  memset(r.get(), 0x5a, sizeof *r);
  for (uint32_t kind = 0; kind < COMPONENT_KIND_COUNT; kind++) {
    ASSERT_EQ(1, read(kind, r.get()));
    EXPECT_EQ(kind, r->kind);
    EXPECT_EQ(COMPONENT_STATE_ABSENT, r->state);
    EXPECT_EQ(0u, r->file_count);
    EXPECT_STREQ("", r->installed_version);
  }
  // 3 is the first number past the last kind.
  EXPECT_EQ(0, read(3, r.get()));
  EXPECT_EQ(0, component_record_read(nullptr, nullptr, COMPONENT_SERVER, r.get()));
}

TEST_F(ComponentRecordTest, RecordFileSizeLimit) {
  const std::string body =
      "{\"schema\":1,\"id\":\"themes\",\"state\":\"ready\",\"installed_version\":\"2026.11.01\","
      "\"candidate_version\":\"\",\"transaction_id\":\"\",\"last_error\":\"\",\"installed_files\":[]}";
  auto r = new_record(COMPONENT_THEMES);
  // Spaces after the closing brace are legal JSON, so padding brings the file to exactly 131072
  // bytes without changing its meaning.
  ASSERT_TRUE(test_write_file(record_file(COMPONENT_THEMES), body + std::string(131072 - body.size(), ' ')));
  ASSERT_EQ(1, read(COMPONENT_THEMES, r.get()));
  EXPECT_EQ(COMPONENT_STATE_READY, r->state);
  // One byte more, with the same valid content: the size alone makes the difference.
  ASSERT_TRUE(test_write_file(record_file(COMPONENT_THEMES), body + std::string(131073 - body.size(), ' ')));
  EXPECT_EQ(0, read(COMPONENT_THEMES, r.get()));
  EXPECT_EQ(COMPONENT_STATE_ABSENT, r->state);  // never parsed
  EXPECT_STREQ("", r->last_error);
}

struct RecordCase {
  const char* name;
  std::string text;
  // The return value expected from the read; it also selects which set of expectations follows.
  int ok;
};

// Takes the members between id and installed_files as raw text, so a case can add, repeat or drop
// some. The first 11 characters are {"schema":1, which the schema cases cut off with substr(11)
// and replace.
std::string themes_json(const std::string& members_after_id, const std::string& files) {
  return "{\"schema\":1,\"id\":\"themes\"," + members_after_id + ",\"installed_files\":" + files + "}";
}

// Four of the eight required members. It must be defined before kReady, which is built from it
// when the file's objects are initialised in order.
const std::string kStrings =
    "\"installed_version\":\"2026.11.01\",\"candidate_version\":\"\",\"transaction_id\":\"t1\",\"last_error\":\"\"";
const std::string kReady = "\"state\":\"ready\"," + kStrings;
// The right length, but the digest of no file here. That suffices for themes records, whose files
// are not hashed on reading.
const std::string kSha = std::string(64, 'd');
std::string file_entry(const std::string& path) {
  return "{\"relative_path\":\"" + path + "\",\"sha256\":\"" + kSha + "\",\"size\":3}";
}

TEST_F(ComponentRecordTest, JsonRulesTable) {
  // Most refused cases differ from an accepted one in a single point. "unverified" makes nine
  // members and passes; "note" also makes nine but is refused for its name, and both together make
  // ten. The 32-character version would leave no room for the NUL in its field.
  const RecordCase cases[] = {
      {"plain", themes_json(kReady, "[" + file_entry("dark/theme.txt") + "]"), 1},
      {"unverified true", themes_json(kReady + ",\"unverified\":true", "[]"), 1},
      {"unverified false", themes_json(kReady + ",\"unverified\":false", "[]"), 1},
      {"unverified 1", themes_json(kReady + ",\"unverified\":1", "[]"), 0},
      {"an unknown ninth member", themes_json(kReady + ",\"note\":true", "[]"), 0},
      {"a tenth member", themes_json(kReady + ",\"unverified\":true,\"note\":1", "[]"), 0},
      {"schema 2", "{\"schema\":2" + themes_json(kReady, "[]").substr(11), 0},
      {"schema 1.0", "{\"schema\":1.0" + themes_json(kReady, "[]").substr(11), 0},
      {"another id", "{\"schema\":1,\"id\":\"server\"," + kReady + ",\"installed_files\":[]}", 0},
      {"unknown state", themes_json("\"state\":\"done\"," + kStrings, "[]"), 0},
      {"a.png beside A.PNG", themes_json(kReady, "[" + file_entry("a.png") + "," + file_entry("A.PNG") + "]"), 0},
      {"a.png beside b.png", themes_json(kReady, "[" + file_entry("a.png") + "," + file_entry("b.png") + "]"), 1},
      {"ready without files", themes_json(kReady, "[]"), 1},
      {"ready without a version",
       themes_json("\"state\":\"ready\",\"installed_version\":\"\",\"candidate_version\":\"\",\"transaction_id\":\"\","
                   "\"last_error\":\"\"",
                   "[]"),
       0},
      {"a version of 32 characters",
       themes_json("\"state\":\"ready\",\"installed_version\":\"" + std::string(32, '1') +
                       "\",\"candidate_version\":\"\",\"transaction_id\":\"\",\"last_error\":\"\"",
                   "[]"),
       0},
      {"a NUL inside a string",
       themes_json("\"state\":\"ready\",\"installed_version\":\"a\\u0000b\",\"candidate_version\":\"\","
                   "\"transaction_id\":\"\",\"last_error\":\"\"",
                   "[]"),
       0},
      {"a path with ..", themes_json(kReady, "[" + file_entry("../x.png") + "]"), 0},
      {"a sha256 of 63 characters",
       themes_json(kReady, "[{\"relative_path\":\"a\",\"sha256\":\"" + kSha.substr(1) + "\",\"size\":3}]"), 0},
      {"a size of -1", themes_json(kReady, "[{\"relative_path\":\"a\",\"sha256\":\"" + kSha + "\",\"size\":-1}]"), 0},
      {"a repeated key", themes_json(kReady + ",\"last_error\":\"\"", "[]"), 0},
  };
  auto r = new_record(COMPONENT_THEMES);
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test_write_file(record_file(COMPONENT_THEMES), c.text));
    ASSERT_EQ(c.ok, read(COMPONENT_THEMES, r.get()));
    if (c.ok) {
      EXPECT_EQ(COMPONENT_STATE_READY, r->state);
      // The accepted cases are all built on kReady, so one pair of fixed values fits them.
      EXPECT_STREQ("2026.11.01", r->installed_version);
      EXPECT_STREQ("t1", r->transaction_id);
    } else {
      EXPECT_EQ(COMPONENT_STATE_FAILED, r->state);
      EXPECT_STREQ(COMPONENT_VERIFY_FAILED_ERROR, r->last_error);
      // Holds even for the case of two names that differ by letter case, where both entries had
      // been filled in before the refusal: mark_failed clears them.
      EXPECT_EQ(0u, r->file_count);
    }
  }
  // Not JSON at all: the record stays zeroed.
  ASSERT_TRUE(test_write_file(record_file(COMPONENT_THEMES), "{\"schema\":1,"));
  // The text ends in the middle of the object, a syntax error, so neither the failed state nor the
  // error text is set.
  EXPECT_EQ(0, read(COMPONENT_THEMES, r.get()));
  EXPECT_EQ(COMPONENT_STATE_ABSENT, r->state);
  EXPECT_STREQ("", r->last_error);
  // Nested twelve levels deep: parsed, then refused by the tree rule.
  std::string deep = themes_json(kReady + ",\"unverified\":" + std::string(12, '[') + "1" + std::string(12, ']'), "[]");
  ASSERT_TRUE(test_write_file(record_file(COMPONENT_THEMES), deep));
  EXPECT_EQ(0, read(COMPONENT_THEMES, r.get()));
  // "failed" and not "absent" shows that the nesting was not taken for a syntax error.
  EXPECT_EQ(COMPONENT_STATE_FAILED, r->state);
}

TEST_F(ComponentRecordTest, ServerRecordRoundTripAndChangedByte) {
  auto r = server_record();
  ASSERT_EQ(1, component_record_store(data(), nullptr, r.get()));
  // The pending file was renamed, not copied, so nothing remains under its name.
  EXPECT_FALSE(file_io_exists((record_file(COMPONENT_SERVER) + COMPONENT_RECORD_PENDING_SUFFIX).c_str()));
  // A fresh record, so what is compared below can have come from the file alone.
  auto back = new_record(COMPONENT_SERVER);
  ASSERT_EQ(1, read(COMPONENT_SERVER, back.get()));
  EXPECT_EQ(COMPONENT_STATE_READY, back->state);
  EXPECT_STREQ("2026.11.01", back->installed_version);
  ASSERT_EQ(2u, back->file_count);
  EXPECT_STREQ(COMPONENT_SERVER_PROGRAM, back->files[0].relative_path);
  EXPECT_EQ(kServerBytes.size(), back->files[0].size);
  EXPECT_EQ(hex_of(kSupervisorBytes), back->files[1].sha256);
  EXPECT_EQ(0u, back->unverified);

  // One byte of the server program changes: the record no longer holds.
  std::string changed = kServerBytes;
  // Flips one bit and keeps the length, so the size check cannot notice it and the digest has to.
  changed[5000] ^= 1;
  ASSERT_TRUE(test_write_file(server_path(0), changed));
  ASSERT_EQ(0, read(COMPONENT_SERVER, back.get()));
  EXPECT_EQ(COMPONENT_STATE_FAILED, back->state);
  EXPECT_STREQ(COMPONENT_VERIFY_FAILED_ERROR, back->last_error);
  // And it can no longer be stored either.
  EXPECT_EQ(0, component_record_store(data(), nullptr, r.get()));
}

TEST_F(ComponentRecordTest, FileCountsPerKind) {
  // Server records with one or three files, or naming a ".exe" program.
  auto one = server_record();
  // Lowers the count and leaves the second entry in place; entries past file_count are ignored.
  one->file_count = 1;
  auto three = server_record();
  add_file(three.get(), "ombrix-server-control", "x");
  auto exe = server_record();
  // Only the recorded name changes; the digest and size still fit the file written next.
  snprintf(exe->files[0].relative_path, sizeof exe->files[0].relative_path, "ombrix-server.exe");
  // The files exist with matching bytes, so a refusal can come from the name or count rule and not
  // from a missing file.
  ASSERT_TRUE(test_write_file(tmp_.file("Server/ombrix-server.exe"), kServerBytes));
  ASSERT_TRUE(test_write_file(tmp_.file("Server/ombrix-server-control"), "x"));
  auto back = new_record(COMPONENT_SERVER);
  // Each record is tried twice: the store must refuse it, and the reader must refuse it again once
  // it has been forced onto the disk.
  for (ComponentRecord* bad : {one.get(), three.get(), exe.get()}) {
    EXPECT_EQ(0, component_record_store(data(), nullptr, bad));
    // Written past the store's checks, the reader refuses it.
    ASSERT_EQ(1, component_record_write(record_file(COMPONENT_SERVER).c_str(), bad));
    EXPECT_EQ(0, read(COMPONENT_SERVER, back.get()));
    EXPECT_EQ(COMPONENT_STATE_FAILED, back->state);
  }

  // The client: its one file is the program at the caller's path.
  const std::string program = tmp_.file("bin/Ombrix");
  ASSERT_TRUE(test_write_file(program, "client program"));
  auto client = new_record(COMPONENT_CLIENT);
  client->state = COMPONENT_STATE_READY;
  snprintf(client->installed_version, sizeof client->installed_version, OMBRIX_CLIENT_VERSION);
  // The recorded name is the fixed logical one, although the program on disk is called "Ombrix".
  add_file(client.get(), "Ombrix.exe", "client program");
  ASSERT_EQ(1, component_record_store(data(), program.c_str(), client.get()));
  // The record last held a failed server read; the read replaces its kind along with the rest.
  ASSERT_EQ(1, read(COMPONENT_CLIENT, back.get(), program.c_str()));
  EXPECT_EQ(1u, back->file_count);
  // The same file that just read well is refused without a program path, because the entry cannot
  // be resolved to a file.
  EXPECT_EQ(0, read(COMPONENT_CLIENT, back.get(), nullptr));  // nowhere to check it
  // A second entry breaks the client's limit of one file, which is tested before any path is
  // formed.
  add_file(client.get(), "Other.exe", "client program");
  EXPECT_EQ(0, component_record_store(data(), program.c_str(), client.get()));
  ASSERT_EQ(1, component_record_write(record_file(COMPONENT_CLIENT).c_str(), client.get()));
  EXPECT_EQ(0, read(COMPONENT_CLIENT, back.get(), program.c_str()));
}

TEST_F(ComponentRecordTest, StoreRefusals) {
  auto r = server_record();
  // Everything else in the record is valid, so the empty version alone causes the refusal.
  r->installed_version[0] = '\0';
  EXPECT_EQ(0, component_record_store(data(), nullptr, r.get()));
  r = server_record();
  r->file_count = 0;
  EXPECT_EQ(0, component_record_store(data(), nullptr, r.get()));
  // With no files and the same version, another state is accepted: the rule belongs to "ready".
  r->state = COMPONENT_STATE_UPDATE_AVAILABLE;
  EXPECT_EQ(1, component_record_store(data(), nullptr, r.get()));
  r = server_record();
  // The digest still matches, so the refusal comes from comparing the recorded size with the bytes
  // counted.
  r->files[1].size += 1;
  EXPECT_EQ(0, component_record_store(data(), nullptr, r.get()));
  auto themes = new_record(COMPONENT_THEMES);
  themes->state = COMPONENT_STATE_DOWNLOADING;
  // 257, one past the array. Both entry points must refuse before they touch files[256].
  themes->file_count = COMPONENT_MAX_FILES + 1;
  EXPECT_EQ(0, component_record_store(data(), nullptr, themes.get()));
  EXPECT_EQ(0, component_record_write(record_file(COMPONENT_THEMES).c_str(), themes.get()));
  themes->file_count = 0;
  // One past COMPONENT_STATE_FAILED, a number without a name in the writer's table.
  themes->state = 5;
  EXPECT_EQ(0, component_record_write(record_file(COMPONENT_THEMES).c_str(), themes.get()));
  themes->state = COMPONENT_STATE_FAILED;
  // The state is valid again, so the kind is now the one thing wrong.
  themes->kind = 3;
  EXPECT_EQ(0, component_record_write(record_file(COMPONENT_THEMES).c_str(), themes.get()));
  // None of the refused writes above got as far as creating the record.
  EXPECT_FALSE(file_io_exists(record_file(COMPONENT_THEMES).c_str()));
  // Names equal but for letter case could never be read back.
  ASSERT_TRUE(test_write_file(tmp_.file("Themes/a.png"), "1"));
  // Relies on a file system that tells letter case apart. Both files match their entries, which
  // leaves the name rule to refuse them.
  ASSERT_TRUE(test_write_file(tmp_.file("Themes/A.PNG"), "1"));
  themes->kind = COMPONENT_THEMES;
  add_file(themes.get(), "a.png", "1");
  add_file(themes.get(), "A.PNG", "1");
  EXPECT_EQ(0, component_record_store(data(), nullptr, themes.get()));
  // Dropping the second entry is enough to make the same record storable.
  themes->file_count = 1;
  EXPECT_EQ(1, component_record_store(data(), nullptr, themes.get()));
}

// Pins the text byte for byte: member order, no blanks, escaped quotes, and no "unverified" while
// the flag is clear.
TEST_F(ComponentRecordTest, WrittenForm) {
  auto r = new_record(COMPONENT_THEMES);
  r->state = COMPONENT_STATE_UPDATE_AVAILABLE;
  snprintf(r->installed_version, sizeof r->installed_version, "2026.10.01");
  snprintf(r->candidate_version, sizeof r->candidate_version, "2026.11.01");
  snprintf(r->transaction_id, sizeof r->transaction_id, "tx-7");
  snprintf(r->last_error, sizeof r->last_error, "said \"no\"");
  ASSERT_TRUE(test_write_file(tmp_.file("Themes/a.png"), "png"));
  add_file(r.get(), "a.png", "png");
  ASSERT_EQ(1, component_record_store(data(), nullptr, r.get()));
  EXPECT_EQ(
      "{\"schema\":1,\"id\":\"themes\",\"state\":\"update_available\",\"installed_version\":\"2026.10.01\","
      "\"candidate_version\":\"2026.11.01\",\"transaction_id\":\"tx-7\",\"last_error\":\"said \\\"no\\\"\","
      "\"installed_files\":[{\"relative_path\":\"a.png\",\"sha256\":\"" +
          hex_of("png") + "\",\"size\":3}]}",
      test_read_file(record_file(COMPONENT_THEMES)));
  r->unverified = 1;
  // Allowed because the state is "update_available"; a ready record would need its files.
  r->file_count = 0;
  ASSERT_EQ(1, component_record_store(data(), nullptr, r.get()));
  // Looks for the flag between last_error and the file list, which fixes its place in the member
  // order.
  EXPECT_NE(
      std::string::npos,
      test_read_file(record_file(COMPONENT_THEMES)).find("\"last_error\":\"said \\\"no\\\"\",\"unverified\":true,"));
  auto back = new_record(COMPONENT_THEMES);
  ASSERT_EQ(1, read(COMPONENT_THEMES, back.get()));
  EXPECT_EQ(1u, back->unverified);
  EXPECT_STREQ("said \"no\"", back->last_error);
  EXPECT_STREQ("2026.11.01", back->candidate_version);
}

TEST_F(ComponentRecordTest, MaintenanceReportsDownloading) {
  auto r = server_record();
  ASSERT_EQ(1, component_record_store(data(), nullptr, r.get()));
  const std::string maintenance = tmp_.file(COMPONENT_MAINTENANCE_FILE);
  ASSERT_TRUE(test_write_file(maintenance, ""));
  auto back = new_record(COMPONENT_SERVER);
  // Reads the record and asks for the maintenance state in one go, so both answers belong to the
  // same file age.
  auto observe = [&] {
    int rc = read(COMPONENT_SERVER, back.get());
    return AgeSeen{rc, back->state, update_maintenance_active(data())};
  };
  // 600 seconds is the last age inside the window.
  AgeSeen seen = at_age(maintenance, 600, observe);
  EXPECT_EQ(1, seen.read_rc);
  EXPECT_EQ(COMPONENT_STATE_DOWNLOADING, seen.state);
  EXPECT_EQ(1, seen.active);
  // One second older, and the stored "ready" shows through again: the earlier "downloading" was
  // not written to the file.
  seen = at_age(maintenance, 601, observe);
  EXPECT_EQ(1, seen.read_rc);
  EXPECT_EQ(COMPONENT_STATE_READY, seen.state);
  EXPECT_EQ(0, seen.active);
  // An unfinished transaction's journal keeps it active however old.
  ASSERT_TRUE(test_write_file(tmp_.file(COMPONENT_MAINTENANCE_JOURNAL), "step 1"));
  // The same age that counted as over a moment ago is active now, which the journal alone
  // explains.
  seen = at_age(maintenance, 601, observe);
  EXPECT_EQ(1, seen.read_rc);
  EXPECT_EQ(COMPONENT_STATE_DOWNLOADING, seen.state);
  EXPECT_EQ(1, seen.active);
  // The themes record reads "downloading" as well, and accepting is refused.
  auto themes = new_record(COMPONENT_THEMES);
  // Maintenance is still active at this point, yet no record file exists: the read returns before
  // the overlay is applied.
  ASSERT_EQ(1, read(COMPONENT_THEMES, themes.get()));
  EXPECT_EQ(COMPONENT_STATE_ABSENT, themes->state);  // a missing record stays absent
  ASSERT_TRUE(test_write_file(record_file(COMPONENT_THEMES), themes_json(kReady, "[]")));
  ASSERT_EQ(1, read(COMPONENT_THEMES, themes.get()));
  EXPECT_EQ(COMPONENT_STATE_DOWNLOADING, themes->state);
  char message[256];
  // Both programs are present and intact, so maintenance is the reason for the refusal.
  EXPECT_EQ(-1, component_server_accept_current(data(), message, sizeof message));
  EXPECT_STREQ(COMPONENT_ACCEPT_FAILED_MESSAGE, message);
  // The journal stays behind on purpose, to show that it has no weight by itself.
  ASSERT_EQ(0, unlink(maintenance.c_str()));
  EXPECT_EQ(0, update_maintenance_active(data()));  // without the maintenance file a journal does not count
}

TEST_F(ComponentRecordTest, AcceptCurrentServerPrograms) {
  LogCapture log;
  // Starts with text in it, so the empty string expected below shows that success clears the
  // buffer.
  char message[256] = "x";
  ASSERT_EQ(0, component_server_accept_current(data(), message, sizeof message));
  EXPECT_STREQ("", message);
  auto back = new_record(COMPONENT_SERVER);
  ASSERT_EQ(1, read(COMPONENT_SERVER, back.get()));
  EXPECT_EQ(COMPONENT_STATE_READY, back->state);
  EXPECT_STREQ(COMPONENT_VERSION_ACCEPTED_CURRENT, back->installed_version);
  // Accepted bytes were not compared with a manifest, and the flag must survive the way through
  // the JSON form.
  EXPECT_EQ(1u, back->unverified);
  ASSERT_EQ(2u, back->file_count);
  EXPECT_EQ(hex_of(kServerBytes), back->files[0].sha256);
  EXPECT_EQ(kSupervisorBytes.size(), back->files[1].size);
  // One warning per program.
  EXPECT_EQ(2, log.count("User accepted unverified server component", LOG_WARN));

  // Removes the supervisor: a single remaining program cannot be accepted.
  ASSERT_EQ(0, unlink(server_path(1).c_str()));
  EXPECT_EQ(-1, component_server_accept_current(data(), message, sizeof message));
  EXPECT_STREQ(COMPONENT_ACCEPT_FAILED_MESSAGE, message);
  ASSERT_TRUE(test_write_file(server_path(1), ""));  // present but empty
  // An empty file can be hashed, so it is the size check that refuses it. The null message with
  // size 0 shows that the text is optional.
  EXPECT_EQ(-1, component_server_accept_current(data(), nullptr, 0));
  // Still the two lines of the first accept; the failed attempts added none.
  EXPECT_EQ(2, log.count("User accepted unverified server component"));
}

// Uses CRLF line ends and begins with a line that is neither marker nor file entry, which the
// reader has to pass over.
std::string legacy_record(const std::string& server_line, const std::string& supervisor_line) {
  return "# written by the layout migration\r\ncomponent=server\r\nsource=migration\r\n" + server_line + "\r\n" +
         supervisor_line + "\r\n";
}

TEST_F(ComponentRecordTest, OlderServerRecordForm) {
  const std::string server_line =
      "file=ombrix-server;" + std::to_string(kServerBytes.size()) + ";" + hex_of(kServerBytes);
  const std::string supervisor_line =
      "file=ombrix-host-supervisor;" + std::to_string(kSupervisorBytes.size()) + ";" + hex_of(kSupervisorBytes);
  auto back = new_record(COMPONENT_SERVER);
  // In order: one program missing, one named twice, a name that matches neither prefix, a wrong
  // size, an empty size, a digest of 65 characters, the right size with another digest, and no
  // source line.
  const std::string refused[] = {
      legacy_record(server_line, ""),
      legacy_record(server_line, server_line),
      legacy_record("file=ombrix-server.exe;" + std::to_string(kServerBytes.size()) + ";" + hex_of(kServerBytes),
                    supervisor_line),
      legacy_record("file=ombrix-server;1;" + hex_of(kServerBytes), supervisor_line),
      legacy_record("file=ombrix-server;;" + hex_of(kServerBytes), supervisor_line),
      legacy_record(server_line + "0", supervisor_line),
      legacy_record(server_line, "file=ombrix-host-supervisor;18;" + hex_of("other bytes.......")),
      "component=server\n" + server_line + "\n" + supervisor_line + "\n",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(test_write_file(record_file(COMPONENT_SERVER), text));
    EXPECT_EQ(0, read(COMPONENT_SERVER, back.get()));
    // Rewriting happens after every check has passed, so a refused text must stay byte for byte
    // the same.
    EXPECT_EQ(text, test_read_file(record_file(COMPONENT_SERVER)));  // left as it was
  }

  ASSERT_TRUE(test_write_file(record_file(COMPONENT_SERVER), legacy_record(server_line, supervisor_line)));
  // This read also writes: it replaces the text with JSON before it returns.
  ASSERT_EQ(1, read(COMPONENT_SERVER, back.get()));
  EXPECT_STREQ(COMPONENT_VERSION_LEGACY, back->installed_version);
  EXPECT_EQ(COMPONENT_STATE_READY, back->state);
  ASSERT_EQ(2u, back->file_count);
  EXPECT_EQ(kServerBytes.size(), back->files[0].size);
  EXPECT_STREQ(COMPONENT_SUPERVISOR_PROGRAM, back->files[1].relative_path);
  // Rewritten as JSON, which reads back the same.
  EXPECT_EQ('{', test_read_file(record_file(COMPONENT_SERVER))[0]);
  // The second read starts with "{" and takes the JSON path, so it checks the rewritten file and
  // not the older form.
  auto again = new_record(COMPONENT_SERVER);
  ASSERT_EQ(1, read(COMPONENT_SERVER, again.get()));
  EXPECT_STREQ(COMPONENT_VERSION_LEGACY, again->installed_version);
  EXPECT_EQ(std::string(back->files[0].sha256), again->files[0].sha256);
}

TEST_F(ComponentRecordTest, RefusingHooks) {
  auto r = server_record();
  // Stored while the hooks still work, so a valid record is on disk before they start to refuse.
  ASSERT_EQ(1, component_record_store(data(), nullptr, r.get()));
  platform_file_test_refuse(true);
  char hex[65] = "x";
  EXPECT_EQ(PLATFORM_FILE_NOT_AVAILABLE, platform_file_sha256_hex(server_path(0).c_str(), hex, sizeof hex));
  // The buffer held "x": a refusing hook must leave an empty string and not an old value.
  EXPECT_STREQ("", hex);
  auto back = new_record(COMPONENT_SERVER);
  // The record and programs are unchanged; a hook that cannot verify is treated like a mismatch.
  EXPECT_EQ(0, read(COMPONENT_SERVER, back.get()));
  EXPECT_EQ(0, component_record_store(data(), nullptr, r.get()));
  char message[256];
  EXPECT_EQ(-1, component_server_accept_current(data(), message, sizeof message));
  // Records without installed files, and themes records, still read.
  ASSERT_TRUE(test_write_file(record_file(COMPONENT_THEMES), themes_json(kReady, "[" + file_entry("a") + "]")));
  // The entry names a file "a" that does not exist, and it still reads: themes files are not
  // passed to the hook.
  EXPECT_EQ(1, read(COMPONENT_THEMES, back.get()));
  platform_file_test_refuse(false);
  // Neither refused write touched the stored record, so it reads again once the hooks answer.
  EXPECT_EQ(1, read(COMPONENT_SERVER, back.get()));
}

TEST_F(ComponentRecordTest, DigestHooks) {
  const std::string abc = tmp_.file("abc");
  ASSERT_TRUE(test_write_file(abc, "abc"));
  // The SHA-256 of the three bytes "abc" as a literal, so the hook is held against a fixed value
  // and not against the library call used elsewhere here.
  const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  char hex[65];
  ASSERT_EQ(PLATFORM_FILE_OK, platform_file_sha256_hex(abc.c_str(), hex, sizeof hex));
  EXPECT_STREQ(kAbc, hex);
  // 64 bytes hold the digits but not the NUL, so the buffer is refused.
  EXPECT_EQ(PLATFORM_FILE_BAD, platform_file_sha256_hex(abc.c_str(), hex, 64));
  EXPECT_EQ(PLATFORM_FILE_BAD, platform_file_sha256_hex(nullptr, hex, sizeof hex));
  EXPECT_EQ(PLATFORM_FILE_MISSING, platform_file_sha256_hex(tmp_.file("none").c_str(), hex, sizeof hex));
  // A folder exists but cannot be hashed, which makes it bad and not missing.
  EXPECT_EQ(PLATFORM_FILE_BAD, platform_file_sha256_hex(tmp_.file("Server").c_str(), hex, sizeof hex));

  std::string upper = kAbc;
  // Upper-case digits must verify like lower-case ones.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(PLATFORM_FILE_OK, platform_file_verify(abc.c_str(), kAbc));
  EXPECT_EQ(PLATFORM_FILE_OK, platform_file_verify(abc.c_str(), upper.c_str()));
  EXPECT_EQ(PLATFORM_FILE_BAD, platform_file_verify(abc.c_str(), std::string(64, '0').c_str()));
  // 63 digits here and 65 below: a digest must have its exact length, so a matching part is not
  // enough.
  EXPECT_EQ(PLATFORM_FILE_BAD, platform_file_verify(abc.c_str(), upper.substr(1).c_str()));
  EXPECT_EQ(PLATFORM_FILE_BAD, platform_file_verify(abc.c_str(), (upper + "0").c_str()));
  EXPECT_EQ(PLATFORM_FILE_BAD, platform_file_verify(abc.c_str(), nullptr));
  // Missing is reported apart from bad, even though the expected digest is well formed.
  EXPECT_EQ(PLATFORM_FILE_MISSING, platform_file_verify(tmp_.file("none").c_str(), kAbc));
}

TEST_F(ComponentRecordTest, LinksAndInstalledPaths) {
  const std::string real = tmp_.file("real");
  ASSERT_EQ(0, mkdir(real.c_str(), 0700));
  ASSERT_TRUE(test_write_file(real + "/f", "x"));
  // One link to a folder and one to a file, to cover a link in the middle of a path and one at its
  // end.
  ASSERT_EQ(0, symlink(real.c_str(), tmp_.file("link").c_str()));
  ASSERT_EQ(0, symlink((real + "/f").c_str(), tmp_.file("flink").c_str()));
  EXPECT_TRUE(path_free_of_links((real + "/f").c_str()));
  // Parts that do not exist are no links, so the path of a file still to be written passes.
  EXPECT_TRUE(path_free_of_links((real + "/missing/x").c_str()));
  EXPECT_FALSE(path_free_of_links(tmp_.file("link/f").c_str()));
  EXPECT_FALSE(path_free_of_links(tmp_.file("flink").c_str()));
  // The slash and 4095 letters make 4096 characters, one over the limit.
  EXPECT_FALSE(path_free_of_links(("/" + std::string(4095, 'a')).c_str()));
  EXPECT_FALSE(path_free_of_links(""));

  char out[4096];
  const std::string program = tmp_.file("bin/Ombrix");
  EXPECT_TRUE(component_installed_path(data(), program.c_str(), COMPONENT_CLIENT, "Ombrix.exe", out, sizeof out));
  EXPECT_EQ(program, out);
  // The name of the file on disk is refused; an entry has to use the logical name "Ombrix.exe".
  EXPECT_FALSE(component_installed_path(data(), program.c_str(), COMPONENT_CLIENT, "Ombrix", out, sizeof out));
  EXPECT_TRUE(component_installed_path(data(), nullptr, COMPONENT_SERVER, "ombrix-host-supervisor", out, sizeof out));
  EXPECT_EQ(server_path(1), out);
  EXPECT_FALSE(component_installed_path(data(), nullptr, COMPONENT_SERVER, "ombrix-server.exe", out, sizeof out));
  // Neither the folder "dark" nor the file exists yet: the function forms and checks a path but
  // does not ask for a file.
  EXPECT_TRUE(component_installed_path(data(), nullptr, COMPONENT_THEMES, "dark/a.png", out, sizeof out));
  EXPECT_EQ(tmp_.file("Themes/dark/a.png"), out);
  EXPECT_FALSE(component_installed_path(data(), nullptr, COMPONENT_THEMES, "../a.png", out, sizeof out));
  // Now "dark" is a link, and the same call that succeeded above must fail.
  ASSERT_EQ(0, symlink(real.c_str(), tmp_.file("Themes/dark").c_str()));
  EXPECT_FALSE(component_installed_path(data(), nullptr, COMPONENT_THEMES, "dark/a.png", out, sizeof out));
  // The path had been formed before the link was found, so this shows that it is wiped again.
  EXPECT_STREQ("", out);

  // A server program reached through a link does not count.
  ASSERT_EQ(0, rename(server_path(1).c_str(), (real + "/sup").c_str()));
  ASSERT_EQ(0, symlink((real + "/sup").c_str(), server_path(1).c_str()));
  char message[256];
  EXPECT_EQ(-1, component_server_accept_current(data(), message, sizeof message));
  // So does a record file that is a link.
  ASSERT_TRUE(test_write_file(real + "/component.txt", themes_json(kReady, "[]")));
  ASSERT_EQ(0, symlink((real + "/component.txt").c_str(), record_file(COMPONENT_THEMES).c_str()));
  auto back = new_record(COMPONENT_THEMES);
  // The text behind the link is a valid themes record, but the link test comes before the file is
  // opened.
  EXPECT_EQ(0, read(COMPONENT_THEMES, back.get()));
}

}  // namespace
