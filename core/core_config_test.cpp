/*
 * Checks how the desktop configuration file is written, read and applied, and how the data folders
 * are made. Tests that need a real file write it into the fixture's folder and go through
 * core_config_load, which can install a timing policy and call the time-out hook. Tests of line
 * syntax and single desktop keys go through the parse helper, which works on text and a private
 * policy copy. The installed policy, the hook and its two counters are shared by the whole
 * process, so the fixture resets them around each test. The tests are compiled only when
 * OMBRIX_FAILPOINTS is defined.
 */
#include "core/core_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/core_settings.h"
#include "core/log.h"
#include "testing/fs_test_support.h"

// Every test here drives a test-only hook.
#ifdef OMBRIX_FAILPOINTS
namespace {

// The first-start file, written out here by hand so the writer is checked
// against the text users get, not against itself.
const char* const kDefaultText = R"CONF(
# Ombrix configuration file (vivu_roda.conf)
# Generated with built-in defaults on first start. Edit a value and
# restart Ombrix to apply it. Lines starting with # are comments.
# Server-only keys (http_port, node_role, identity_*) are not used by
# the desktop and are ignored if present.

# ===========================================================================
# KALDU TIMING POLICY
# ===========================================================================
# All values are in milliseconds (ms) unless the key name says otherwise.
# These control how long the program waits when talking to the 25 KALDU
# servers.
#
# Most users never need to touch these. If KALDU calls are timing out on a
# slow connection, raise kaldu_default_attempt_timeout_ms first; every
# command that has no explicit value of its own inherits that default.
#
# "attempt timeout"  = how long ONE call to a single KALDU may wait.
# "boot deadline"    = hard ceiling for the whole boot health check.
# "early finish"     = return once this many of 25 KALDUs answer, then
#                      wait "grace" ms for stragglers before cancelling.
#
# On startup the whole policy is validated. If any value is out of range
# the program logs 'vivu_roda.conf:<line>: <reason>' and keeps the built-in
# policy; a bad edit will not silently take effect. The accepted range for
# each key is shown in the comment beside it.
# ---------------------------------------------------------------------------
policy_schema_version=1

# Per-command attempt timeouts. kaldu_default_* is the fallback for any
# command without its own value. health_* apply only to the background
# health checker.
kaldu_default_attempt_timeout_ms=5000    # range 50..120000
kaldu_echo_attempt_timeout_ms=2000    # range 50..120000
kaldu_count_attempt_timeout_ms=2000    # range 50..120000
kaldu_version_attempt_timeout_ms=3000    # range 50..120000
kaldu_join_attempt_timeout_ms=3000    # range 50..120000
kaldu_get_sns_attempt_timeout_ms=3000    # range 50..120000
kaldu_detect_attempt_timeout_ms=5000    # range 50..120000
kaldu_find_attempt_timeout_ms=5000    # range 50..120000
kaldu_pown_attempt_timeout_ms=5000    # range 50..120000
kaldu_fix_attempt_timeout_ms=5000    # range 50..120000
kaldu_fix_encryption_attempt_timeout_ms=5000    # range 50..120000
kaldu_fix2_attempt_timeout_ms=5000    # range 50..120000
kaldu_get_ticket_attempt_timeout_ms=5000    # range 50..120000
kaldu_heal_attempt_timeout_ms=5000    # range 50..120000
kaldu_locker_attempt_timeout_ms=3000    # range 50..120000
kaldu_make_change_attempt_timeout_ms=5000    # range 50..120000
ombrix_ping_attempt_timeout_ms=600000    # range 50..900000
ombrix_peek_attempt_timeout_ms=10000    # range 50..120000
ombrix_tell_attempt_timeout_ms=15000    # range 50..120000
ombrix_upload_attempt_timeout_ms=30000    # range 50..120000
ombrix_download_attempt_timeout_ms=30000    # range 50..120000
ombrix_transfer_attempt_timeout_ms=60000    # range 50..120000
health_detect_attempt_timeout_ms=2000    # range 50..120000
health_fix_encryption_attempt_timeout_ms=3000    # range 50..120000
health_fix_attempt_timeout_ms=5000    # range 50..120000
health_heal_detect_attempt_timeout_ms=2000    # range 50..120000
health_get_ticket_attempt_timeout_ms=2000    # range 50..120000
health_fix2_attempt_timeout_ms=7000    # range 50..120000
authenticate_detect_attempt_timeout_ms=10000    # range 50..120000
hyl_attempt_timeout_ms=5000    # range 50..120000
jkx_attempt_timeout_ms=5000    # range 50..120000

# Boot health check total deadline (range 1000..300000).
health_boot_deadline_ms=10000

# Executor early-finish: return after this many of 25 KALDUs reply
# (range 0..25; 0 disables early finish), then wait 'grace' ms.
executor_early_finish_count=23
executor_early_finish_grace_ms=500    # range 0..30000
make_change_early_finish_grace_ms=2000    # range 0..30000
ombrix_upload_early_finish_grace_ms=3000    # range 0..30000

# How long recently failed KALDUs are treated as unavailable
# before being probed again (range 0..300000; 0 disables).
kaldu_unavailable_cooldown_ms=60000

# Let this many still-running stripes finish in the BACKGROUND
# after the send is already deliverable, instead of cancelling
# them. A send needs 8 of 9 stripes; the 9th is redundancy that
# protects against later losing one. 1 = finish the 9th quietly
# (recommended). 0 = cancel stragglers. Range 0..8.
ombrix_upload_background_stripes=1

# Object-transfer upload chunk size in BYTES (one PUT_RANGE).
# 0 = use the size the server advertises (recommended).
# A low-latency LAN does best with a large chunk (16777216); a
# high-RTT or NAT-traversing link needs a smaller one (1048576).
# Range 0, or 65536..67108864. Clamped to the server max.
ombrix_upload_chunk_bytes=0

# Ombrix stripe upload: give up on a file when NO stripe has made
# progress for this long (inactivity, not total time; range 5000..3600000).
ombrix_send_object_deadline_ms=900000

# Ombrix durable receive-claim lease. An expired lease lets another
# worker reclaim an interrupted download (range 60000..3600000).
ombrix_receive_lease_ms=600000

# How often the executor polls for completion (range 1..1000).
executor_poll_interval_ms=50

# Convert command timeout = base + (per-coin * legacy coin count),
# capped at convert_timeout_cap_ms. base/cap range 50..120000;
# per-coin range 0..1000.
convert_base_timeout_ms=5000
convert_tk1_per_coin_ms=3
convert_tk2_per_coin_ms=4
convert_timeout_cap_ms=15000

# ===========================================================================
# WALLETS, FEES AND LIMITS
# ===========================================================================
# Wallet shown by default in the Wallet pane.
default_wallet=Default

# Wallet that pays Ombrix fees. The desktop always pays from Default;
# any other value is rejected at start. Mail holds only the identity coin.
payment_wallet=Default

# Ombrix size-based upload fees. Rate is decimal TK per MiB of
# per-server stripe data; welfare is free MiB per server.
ombrix_upload_fee_per_mb=0.01
ombrix_upload_welfare_mb=1

# Number of 1-TK and 2-TK coins the fee pre-break keeps on hand.
ombrix_prebreak_dn1_target=20
ombrix_prebreak_dn2_target=20

# Largest single attachment in bytes. 0 = built-in limit.
ombrix_max_attachment_bytes=0

# Inbox fee this mailbox asks senders to pay, in decimal TK (0 = free).
ombrix_default_inbox_fee=0

# Per-send diagnostic log (Client_Data/send.log). Keeps a record of
# every send that survives main.log rotation. true/false.
ombrix_send_log_enabled=true

# HYL local directory differential sync: a background worker downloads
# the user directory into hyl_local.db.
hyl_sync_enabled=true
hyl_sync_interval_minutes=60    # range 5..1440
)CONF";

// The hook is a plain function pointer with no context argument, so what it receives has to land
// in globals. The count tells "called once" from "called again with the same value", which
// g_hook_ms alone cannot show.
uint32_t g_hook_calls = 0;
uint32_t g_hook_ms = 0;
void record_timeout(uint32_t ms) {
  g_hook_calls++;
  g_hook_ms = ms;
}

// GoogleTest builds a new fixture object for each test, so tmp_ and dir_ are made anew each time.
// The policy and the hook outlive the object and need the explicit resets in SetUp and TearDown.
class CoreConfigTest : public ::testing::Test {
 protected:
  // The policy is reset first so that policy_installed() and the time-outs start from the built-in
  // state whatever ran before. A failed ASSERT here keeps the test body from running, so no test
  // builds paths from an empty folder name, which would point at the root folder.
  void SetUp() override {
    policy_test_reset();
    g_hook_calls = 0;
    g_hook_ms = 0;
    core_config_set_timeout_hook(record_timeout);
    ASSERT_FALSE(dir_.empty());
  }
  // Takes the recorder and any policy the test installed out of the process again, so that later
  // tests in the same program do not inherit them.
  void TearDown() override {
    core_config_set_timeout_hook(nullptr);
    policy_test_reset();
  }

  std::string conf_path() const { return dir_ + "/" CORE_CONFIG_FILE_NAME; }
  // Replaces the whole file, so a test can call it again to load a second version. Binary mode
  // keeps line ends as given, and the stream closes on return, so the text is complete before
  // core_config_load opens it.
  void write_conf(const std::string& text) const {
    std::ofstream out(conf_path(), std::ios::binary);
    out << text;
  }
  // A file that cannot be opened reads as an empty string, so compare the result with non-empty
  // text when the file's existence matters.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
  // its value from tmp_.
  TestDir tmp_{"core_config"};
  const std::string dir_ = tmp_.path();
};

// The text as core_config_parse sees it: the built-in config plus `text`.
CoreConfig parse(const std::string& text, TimingPolicy* policy_out = nullptr) {
  // Starts from the built-in policy on each call, not from the installed one, so calls do not
  // influence each other and a policy test_reset is not needed between them. The record needs no
  // preparation because core_config_parse fills the defaults first.
  TimingPolicy p;
  policy_defaults(&p);
  CoreConfig c;
  core_config_parse(text.data(), text.size(), &c, &p);
  if (policy_out) *policy_out = p;
  return c;
}

TEST_F(CoreConfigTest, FirstStartWritesTheExactDefaultText) {
  ASSERT_EQ(RESULT_SUCCESS, bootstrap_wallets_dir(dir_.c_str()));
  // Starts at -1, a value the writer never reports, so the checks below also prove that the output
  // was set.
  int created = -1;
  ASSERT_EQ(RESULT_SUCCESS, core_config_write_default(dir_.c_str(), &created));
  EXPECT_EQ(1, created);
  // The raw string opens with a line break right after its delimiter, which the file does not
  // have; substr(1) drops it. Any change to a default value, a range note or a comment in the
  // written file must be repeated in kDefaultText.
  EXPECT_EQ(std::string(kDefaultText).substr(1), read(conf_path()));
  struct stat st;
  ASSERT_EQ(0, stat(conf_path().c_str(), &st));
  // Only the owner may read or write the file. The mask removes the file-type bits that st_mode
  // also carries.
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // A second start leaves the user's edits alone.
  write_conf("default_wallet=Savings\n");
  // created still holds 1 from the first call, so the 0 expected next shows that the writer clears
  // it when it finds a file.
  ASSERT_EQ(RESULT_SUCCESS, core_config_write_default(dir_.c_str(), &created));
  EXPECT_EQ(0, created);
  EXPECT_EQ("default_wallet=Savings\n", read(conf_path()));
}

TEST_F(CoreConfigTest, DefaultFileLoadsBackToTheBuiltIns) {
  ASSERT_EQ(RESULT_SUCCESS, core_config_write_default(dir_.c_str(), nullptr));
  CoreConfig c;
  ASSERT_EQ(RESULT_SUCCESS, core_config_load(dir_.c_str(), &c));
  EXPECT_EQ(1, c.loaded);
  EXPECT_EQ(1, c.policy_published);
  // The default text has 47 policy lines, counting policy_schema_version, and 11 desktop lines. A
  // key added to or removed from the file changes one of these counts, here and in the expected
  // record below.
  EXPECT_EQ(47, c.policy_keys);
  EXPECT_EQ(11u, c.desktop_keys);
  EXPECT_EQ(0u, c.ignored_keys);
  EXPECT_STREQ("", c.error_text);

  // Builds the expected record from the defaults plus the four fields a successful load sets. The
  // comparison is of raw bytes, so unused space behind the strings and padding between fields must
  // match as well; both records have to be filled completely, not just field by field.
  CoreConfig builtin;
  core_config_defaults(&builtin);
  builtin.loaded = 1;
  builtin.policy_published = 1;
  builtin.policy_keys = 47;
  builtin.desktop_keys = 11;
  EXPECT_EQ(0, memcmp(&builtin, &c, sizeof c));

  // Compares the installed policy with the built-ins byte for byte, generation included. Together
  // with the check above, this ties each number in the written file to the value the code uses
  // when there is no file.
  TimingPolicy d, now;
  policy_defaults(&d);
  policy_get(&now);
  EXPECT_EQ(0, memcmp(&d, &now, sizeof d));
  EXPECT_TRUE(policy_installed());
  EXPECT_EQ(1u, g_hook_calls);
  EXPECT_EQ(5000u, g_hook_ms);
}

TEST_F(CoreConfigTest, MissingFileGivesDefaults) {
  CoreConfig c;
  // Fills the record with a non-zero pattern first, so a byte that core_config_load leaves
  // untouched on the "no file" path shows up in the memcmp.
  memset(&c, 0x5a, sizeof c);
  EXPECT_EQ(RESULT_NOT_FOUND, core_config_load(dir_.c_str(), &c));
  CoreConfig builtin;
  core_config_defaults(&builtin);
  EXPECT_EQ(0, memcmp(&builtin, &c, sizeof c));
  EXPECT_FALSE(policy_installed());
  // A null and an empty path both count as missing arguments, which is a different result from a
  // valid folder that has no file.
  EXPECT_EQ(RESULT_INVALID_PARAM, core_config_load(nullptr, &c));
  EXPECT_EQ(RESULT_INVALID_PARAM, core_config_load("", &c));
  EXPECT_EQ(RESULT_INVALID_PARAM, core_config_load(dir_.c_str(), nullptr));
  EXPECT_EQ(RESULT_INVALID_PARAM, core_config_write_default("", nullptr));
}

TEST_F(CoreConfigTest, OneBadPolicyLineRefusesThePolicyButDesktopKeysApply) {
  write_conf(
      "# edited\n"
      "kaldu_echo_attempt_timeout_ms=3000\n"
      "kaldu_default_attempt_timeout_ms=20\n"
      "default_wallet=Savings\n"
      "ombrix_prebreak_dn1_target=7\n");
  CoreConfig c;
  EXPECT_EQ(RESULT_INVALID_PARAM, core_config_load(dir_.c_str(), &c));
  EXPECT_STREQ("line 3: invalid kaldu_default_attempt_timeout_ms=20 (expected 50..120000)", c.error_text);
  EXPECT_EQ(1, c.loaded);
  EXPECT_EQ(0, c.policy_published);
  // The echo line was accepted into the working copy and is counted, although that copy is then
  // dropped as a whole.
  EXPECT_EQ(1, c.policy_keys);
  EXPECT_STREQ("Savings", c.default_wallet);
  EXPECT_EQ(7u, c.prebreak_dn1_target);
  EXPECT_FALSE(policy_installed());
  EXPECT_EQ(2000u, policy_timeout_ms(POLICY_OP_ECHO));  // the valid policy line did not apply either
  EXPECT_EQ(0u, g_hook_calls);
}

// context must be the very vector type named in the cast, as passed to log_set_sink. The message
// is copied into a std::string, so the list does not depend on the record after the call returns.
void capture(const LogRecord* record, void* context) {
  static_cast<std::vector<std::pair<int, std::string>>*>(context)->emplace_back(record->level, record->message);
}

TEST_F(CoreConfigTest, RefusalsAreLogged) {
  std::vector<std::pair<int, std::string>> records;
  // The sink writes into a local vector, so the log is shut down before the list is compared and
  // the vector goes out of scope.
  log_set_sink(capture, &records);
  write_conf("payment_wallet=Mail\nkaldu_default_attempt_timeout_ms=20\nombrix_upload_fee_per_mb=x\n");
  CoreConfig c;
  EXPECT_EQ(RESULT_INVALID_PARAM, core_config_load(dir_.c_str(), &c));
  log_shutdown();
  // String arguments reach the log only as "[TEXT]".
  const std::vector<std::pair<int, std::string>> want = {
      {LOG_WARN, "[TEXT]: payment_wallet=Mail is not allowed; keeping [TEXT]"},
      {LOG_ERROR, "Config: [TEXT]:2: [TEXT]"},
      {LOG_WARN, "[TEXT]: invalid ombrix_upload_fee_per_mb=[TEXT]; keeping default"},
      {LOG_ERROR, "Config: KALDU timeout policy NOT applied ([TEXT])"},
  };
  // Compares the complete list, so an extra, missing or reordered message fails as well as a
  // changed level or text.
  EXPECT_EQ(want, records);
}

TEST_F(CoreConfigTest, LaterRefusalOverwritesTheErrorText) {
  write_conf("kaldu_echo_attempt_timeout_ms=1\nexecutor_poll_interval_ms=0\n");
  CoreConfig c;
  EXPECT_EQ(RESULT_INVALID_PARAM, core_config_load(dir_.c_str(), &c));
  EXPECT_STREQ("line 2: invalid executor_poll_interval_ms=0 (expected 1..1000)", c.error_text);
}

TEST_F(CoreConfigTest, WholeRecordValidationRefusesThePolicy) {
  // Each of these lines is accepted on its own; the refusal comes from policy_validate on the
  // whole record, so the message has no "line N:" prefix. Two policy values are bad here, and the
  // chunk size is the one reported.
  write_conf("ombrix_upload_chunk_bytes=1000\nconvert_base_timeout_ms=20000\nhyl_sync_enabled=false\n");
  CoreConfig c;
  EXPECT_EQ(RESULT_INVALID_PARAM, core_config_load(dir_.c_str(), &c));
  EXPECT_STREQ("ombrix_upload_chunk_bytes must be 0 (auto) or between 65536 and 67108864", c.error_text);
  EXPECT_EQ(0, c.hyl_sync_enabled);
  EXPECT_FALSE(policy_installed());

  write_conf("convert_base_timeout_ms=20000\n");  // above the 15000 cap
  EXPECT_EQ(RESULT_INVALID_PARAM, core_config_load(dir_.c_str(), &c));
  EXPECT_STREQ("invalid convert timeout policy", c.error_text);
}

TEST_F(CoreConfigTest, AbsentPolicyKeysKeepTheValuesInForce) {
  // Puts a policy in force whose echo time-out, 2500, differs from the built-in 2000. The load
  // below must start from this policy: had it started from the built-ins, echo would read 2000
  // afterwards.
  TimingPolicy p;
  policy_defaults(&p);
  p.attempt_timeout_ms[POLICY_OP_ECHO] = 2500;
  p.generation = 0;  // an install with generation 0 is allowed; the file's record then gets 1
  ASSERT_EQ(RESULT_SUCCESS, policy_install(&p));
  // default_timeout_ms is another accepted name for the default attempt time-out, as the 7000 read
  // back below shows.
  write_conf("default_timeout_ms=7000\n");
  CoreConfig c;
  ASSERT_EQ(RESULT_SUCCESS, core_config_load(dir_.c_str(), &c));
  EXPECT_EQ(1, c.policy_published);
  EXPECT_EQ(7000u, policy_timeout_ms(POLICY_OP_DEFAULT));
  EXPECT_EQ(2500u, policy_timeout_ms(POLICY_OP_ECHO));
  TimingPolicy now;
  policy_get(&now);
  EXPECT_EQ(1u, now.generation);
  EXPECT_EQ(7000u, g_hook_ms);

  // A file without policy lines installs nothing.
  write_conf("default_wallet=Other\n");
  // Cleared so that the count covers only the second load; the first one has already called the
  // hook.
  g_hook_calls = 0;
  ASSERT_EQ(RESULT_SUCCESS, core_config_load(dir_.c_str(), &c));
  EXPECT_EQ(0, c.policy_published);
  EXPECT_EQ(0u, g_hook_calls);
  EXPECT_EQ(7000u, policy_timeout_ms(POLICY_OP_DEFAULT));
}

TEST_F(CoreConfigTest, DesktopKeys) {
  // One row of the table: configuration text and the checks on the record it gives. Each text is
  // parsed onto fresh defaults, so an expected default means the value was refused or never
  // applied.
  struct Case {
    std::string text;
    std::function<void(const CoreConfig&)> check;
  };
  // Limits are tried on both sides: 1048576 MiB is accepted as 2^40 bytes, 1048577 is refused and
  // leaves the default of 1 MiB. A fee of 0.0001 TK gives 10000 units, while 0.00001 is finer than
  // the accepted step and leaves 1000000. The attachment value 18446744073709551616 is 2^64, one
  // more than 64 bits hold, and leaves 0. An overlong wallet name is cut to 63 characters plus the
  // terminator, not refused.
  const std::vector<Case> cases = {
      {"hyl_sync_interval_minutes=0\n", [](const CoreConfig& c) { EXPECT_EQ(60u, c.hyl_sync_interval_minutes); }},
      {"hyl_sync_interval_minutes=10a\n", [](const CoreConfig& c) { EXPECT_EQ(60u, c.hyl_sync_interval_minutes); }},
      {"hyl_sync_interval_minutes=1441\n", [](const CoreConfig& c) { EXPECT_EQ(60u, c.hyl_sync_interval_minutes); }},
      {"hyl_sync_interval_minutes=1\n", [](const CoreConfig& c) { EXPECT_EQ(1u, c.hyl_sync_interval_minutes); }},
      {"ombrix_default_inbox_fee=0.5\nombrix_default_inbox_fee_tk=3\n",
       [](const CoreConfig& c) {
         // 0.5 TK is 50,000,000 units. Once the main key has been accepted, the later _tk form is
         // counted as ignored and cannot replace it.
         EXPECT_EQ(50000000u, c.default_inbox_fee_units);
         EXPECT_EQ(1u, c.desktop_keys);
         EXPECT_EQ(1u, c.ignored_keys);
       }},
      {"ombrix_default_inbox_fee_tk=3\nombrix_default_inbox_fee=0.5\n",
       [](const CoreConfig& c) {
         // In the other order the _tk form is applied first (300,000,000 units) and then
         // overwritten by the main key, so both count as desktop keys. A main key with a bad value
         // does not block the _tk form, as the next row shows.
         EXPECT_EQ(50000000u, c.default_inbox_fee_units);
         EXPECT_EQ(2u, c.desktop_keys);
       }},
      {"ombrix_default_inbox_fee=bad\nombrix_default_inbox_fee_tk=3\n",
       [](const CoreConfig& c) { EXPECT_EQ(300000000u, c.default_inbox_fee_units); }},
      {"ombrix_default_inbox_fee_tk=1000001\n", [](const CoreConfig& c) { EXPECT_EQ(0u, c.default_inbox_fee_units); }},
      {"payment_wallet=mail\n", [](const CoreConfig& c) { EXPECT_STREQ("Default", c.payment_wallet); }},
      {"payment_wallet=Mail\n", [](const CoreConfig& c) { EXPECT_STREQ("Default", c.payment_wallet); }},
      {"payment_wallet=Savings\n", [](const CoreConfig& c) { EXPECT_STREQ("Savings", c.payment_wallet); }},
      {"payment_wallet=\n",
       [](const CoreConfig& c) {
         EXPECT_STREQ("Default", c.payment_wallet);
         EXPECT_EQ(1u, c.desktop_keys);  // recognised though not applied
       }},
      {"default_wallet=" + std::string(70, 'w') + "\n",
       [](const CoreConfig& c) { EXPECT_EQ(std::string(63, 'w'), c.default_wallet); }},
      {"ombrix_send_log_enabled=TRUE\n", [](const CoreConfig& c) { EXPECT_EQ(0, c.send_log_enabled); }},
      {"ombrix_send_log_enabled=yes\nhyl_sync_enabled=0\n",
       [](const CoreConfig& c) {
         // 1 is also the default, so this shows only that "yes" does not switch the log off,
         // whereas "TRUE" in the row above does: the words are case-sensitive.
         EXPECT_EQ(1, c.send_log_enabled);
         EXPECT_EQ(0, c.hyl_sync_enabled);
       }},
      {"ombrix_upload_fee_per_mb=0.0001\n", [](const CoreConfig& c) { EXPECT_EQ(10000u, c.upload_fee_per_mb_units); }},
      {"ombrix_upload_fee_per_mb=0.00001\n",
       [](const CoreConfig& c) { EXPECT_EQ(1000000u, c.upload_fee_per_mb_units); }},
      {"ombrix_upload_fee_per_mb=-1\n", [](const CoreConfig& c) { EXPECT_EQ(1000000u, c.upload_fee_per_mb_units); }},
      {"ombrix_upload_welfare_mb=1048576\n",
       [](const CoreConfig& c) { EXPECT_EQ(uint64_t{1} << 40, c.upload_welfare_bytes); }},
      {"ombrix_upload_welfare_mb=1048577\n", [](const CoreConfig& c) { EXPECT_EQ(1048576u, c.upload_welfare_bytes); }},
      {"ombrix_upload_welfare_mb=0\n", [](const CoreConfig& c) { EXPECT_EQ(0u, c.upload_welfare_bytes); }},
      {"ombrix_prebreak_dn2_target=100000\nombrix_prebreak_dn1_target=100001\n",
       [](const CoreConfig& c) {
         // 100001 is one above the limit and keeps the default of 20; the accepted line before it
         // is not affected.
         EXPECT_EQ(20u, c.prebreak_dn1_target);
         EXPECT_EQ(100000u, c.prebreak_dn2_target);
       }},
      {"ombrix_prebreak_dn1_target=-1\n", [](const CoreConfig& c) { EXPECT_EQ(20u, c.prebreak_dn1_target); }},
      {"ombrix_max_attachment_bytes=0\n", [](const CoreConfig& c) { EXPECT_EQ(0u, c.max_attachment_bytes); }},
      {"ombrix_max_attachment_bytes=123456\n", [](const CoreConfig& c) { EXPECT_EQ(123456u, c.max_attachment_bytes); }},
      {"ombrix_max_attachment_bytes=18446744073709551616\n",
       [](const CoreConfig& c) { EXPECT_EQ(0u, c.max_attachment_bytes); }},
      {"http_port=80\nidentity_sn=5\nnode_keys_url=x\nombrix_locker_funding_enabled=true\nno_such_key=1\n",
       [](const CoreConfig& c) {
         EXPECT_EQ(5u, c.ignored_keys);
         EXPECT_EQ(0u, c.desktop_keys);
       }},
  };
  for (const Case& t : cases) {
    // The checks sit in lambdas shared by one loop, so the trace adds the configuration text to a
    // failure message to tell which row failed.
    SCOPED_TRACE(t.text);
    t.check(parse(t.text));
  }
}

TEST_F(CoreConfigTest, LineSyntax) {
  TimingPolicy p;
  // Blanks around the key and the value are dropped, while the one inside "Savings Two" stays. The
  // comment is cut because a blank comes before its '#'.
  CoreConfig c = parse("  default_wallet \t=  Savings Two   # the second one\n", &p);
  EXPECT_STREQ("Savings Two", c.default_wallet);

  // A '#' directly after '=' has no blank before it either, so it belongs to the value.
  c = parse("default_wallet=#hash\n");
  EXPECT_STREQ("#hash", c.default_wallet);
  c = parse("default_wallet=a#b\n");  // no blank before '#': part of the value
  EXPECT_STREQ("a#b", c.default_wallet);

  // Blanks before '#': not a comment, so an unknown key.
  c = parse("  # default_wallet=X\n");
  EXPECT_STREQ("Default", c.default_wallet);
  EXPECT_EQ(1u, c.ignored_keys);

  // Comments, blank lines, lines without '=', empty keys: skipped silently.
  c = parse("# default_wallet=X\n\n\r\njust words\n=Savings\n \t=x\n");
  EXPECT_EQ(0u, c.ignored_keys + c.desktop_keys);
  EXPECT_STREQ("Default", c.default_wallet);

  // Windows line ends.
  c = parse("default_wallet=Win\r\nkaldu_echo_attempt_timeout_ms=2100\r\n", &p);
  EXPECT_STREQ("Win", c.default_wallet);
  EXPECT_EQ(2100u, p.attempt_timeout_ms[POLICY_OP_ECHO]);
  EXPECT_EQ(1, c.policy_keys);

  // A trailing blank and comment after a policy value are cut; any other
  // trailing character refuses the line.
  c = parse("kaldu_echo_attempt_timeout_ms=2200   # note\nkaldu_find_attempt_timeout_ms=2200ms\n", &p);
  EXPECT_EQ(2200u, p.attempt_timeout_ms[POLICY_OP_ECHO]);
  EXPECT_STREQ("line 2: invalid kaldu_find_attempt_timeout_ms=2200ms (expected 50..120000)", c.error_text);

  // No final line end.
  c = parse("default_wallet=Last");
  EXPECT_STREQ("Last", c.default_wallet);
  EXPECT_EQ(1, c.loaded);
}

TEST_F(CoreConfigTest, LongLinesAreReadInPieces) {
  // 600 characters: one piece of 511, then the rest counted as line 2.
  std::string text = "default_wallet=" + std::string(585, 'w') + "\n";
  text += "kaldu_echo_attempt_timeout_ms=1\n";
  CoreConfig c = parse(text);
  EXPECT_EQ(std::string(63, 'w'), c.default_wallet);
  EXPECT_EQ(1u, c.desktop_keys);
  EXPECT_STREQ("line 3: invalid kaldu_echo_attempt_timeout_ms=1 (expected 50..120000)", c.error_text);

  // A second piece that holds '=' is a line of its own.
  text = "# " + std::string(509, 'c') + "default_wallet=Tail\n";
  c = parse(text);
  EXPECT_STREQ("Tail", c.default_wallet);
}

TEST_F(CoreConfigTest, WriteDefaultNeverReplacesAnExistingFile) {
  // A dangling link cannot be opened for reading but is the user's.
  ASSERT_EQ(0, symlink((dir_ + "/elsewhere.conf").c_str(), conf_path().c_str()));
  int created = -1;
  EXPECT_EQ(RESULT_FILE_ERROR, core_config_write_default(dir_.c_str(), &created));
  EXPECT_EQ(0, created);
  struct stat st;
  // lstat looks at the link itself; stat would follow it to a target that does not exist and fail.
  ASSERT_EQ(0, lstat(conf_path().c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The target must still be absent, which proves that the writer did not create a file through
  // the link.
  EXPECT_NE(0, access((dir_ + "/elsewhere.conf").c_str(), F_OK));
}

TEST_F(CoreConfigTest, WriteDefaultReportsAMissingFolder) {
  int created = -1;
  // The writer does not create the data folder; that is the job of bootstrap_wallets_dir, which
  // has to run first.
  EXPECT_EQ(RESULT_FILE_ERROR, core_config_write_default((dir_ + "/absent").c_str(), &created));
  EXPECT_EQ(0, created);
  CoreConfig c;
  // For the loader, a missing folder is the same as a missing file.
  EXPECT_EQ(RESULT_NOT_FOUND, core_config_load((dir_ + "/absent").c_str(), &c));
}

TEST_F(CoreConfigTest, BootstrapMakesTheDataFolders) {
  const std::string data = dir_ + "/Client_Data";
  ASSERT_EQ(RESULT_SUCCESS, bootstrap_wallets_dir(data.c_str()));
  // The empty suffix stands for the data folder itself, which did not exist before the call
  // either.
  for (const char* sub : {"", "/Wallets", "/Tasks", "/OldLogs"}) {
    struct stat st;
    ASSERT_EQ(0, stat((data + sub).c_str(), &st)) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777) << sub;
  }
  EXPECT_EQ(RESULT_SUCCESS, bootstrap_wallets_dir(data.c_str()));  // already there

  // A data folder that cannot be made: every folder is still tried, result 6.
  std::ofstream(dir_ + "/file") << "x";
  // A path below a regular file cannot become a folder, so this fails whatever the user's rights
  // are.
  EXPECT_EQ(RESULT_FILE_ERROR, bootstrap_wallets_dir((dir_ + "/file/Client_Data").c_str()));
  // One subfolder blocked by a file: the others are still made.
  const std::string partial = dir_ + "/partial";
  ASSERT_EQ(0, mkdir(partial.c_str(), 0700));
  std::ofstream(partial + "/Tasks") << "x";
  EXPECT_EQ(RESULT_SUCCESS, bootstrap_wallets_dir(partial.c_str()));  // an existing entry is not checked for kind
  // OldLogs did not exist before the call, so its presence shows that the blocked name did not
  // stop the work.
  EXPECT_EQ(0, access((partial + "/OldLogs").c_str(), F_OK));
  EXPECT_EQ(RESULT_INVALID_PARAM, bootstrap_wallets_dir(""));
  EXPECT_EQ(RESULT_INVALID_PARAM, bootstrap_wallets_dir(nullptr));
}

TEST_F(CoreConfigTest, LoadedValuesFeedTheCoreSettings) {
  // Read before core_settings_set is called here: with no limit configured, the built-in one
  // applies. The literal on the next line pins the constant's value too.
  EXPECT_EQ(CORE_SETTINGS_DEFAULT_MAX_ATTACHMENT_BYTES, core_settings_max_attachment_bytes());
  EXPECT_EQ(177167400960u, core_settings_max_attachment_bytes());
  CoreConfig c = parse("ombrix_default_inbox_fee=2.5\nombrix_upload_welfare_mb=4\nombrix_prebreak_dn2_target=9\n");
  // The casts lose nothing, because the parser accepts pre-break targets only up to 100000. The
  // fixture does not undo this call, so the settings stay in place after the test.
  core_settings_set(c.default_inbox_fee_units, c.upload_fee_per_mb_units, c.upload_welfare_bytes,
                    static_cast<int32_t>(c.prebreak_dn1_target), static_cast<int32_t>(c.prebreak_dn2_target),
                    c.max_attachment_bytes);
  // 2.5 TK times 100,000,000 units. The upload fee and the first pre-break target are not in the
  // text and arrive as their defaults, 0.01 TK and 20 coins.
  EXPECT_EQ(250000000u, core_settings_inbox_fee());
  EXPECT_EQ(1000000u, core_settings_upload_fee_per_mb());
  EXPECT_EQ(4u * 1048576u, core_settings_upload_welfare());
  EXPECT_EQ(20, core_settings_prebreak_dn1_target());
  EXPECT_EQ(9, core_settings_prebreak_dn2_target());
  EXPECT_EQ(177167400960u, core_settings_max_attachment_bytes());  // 0 reads as the built-in limit
  EXPECT_EQ(0u, core_settings_upload_locker_fee());
  EXPECT_FALSE(core_locker_funding_enabled());
}

}  // namespace
#endif  // OMBRIX_FAILPOINTS
