// The server key vault: the file layout and its refusals, durable saving
// with owner-only modes, the provisioning record, the helpers; provisioning
// with a stand-in push (what reaches the push and what does not), and on 25
// simulated nodes through the real JKX SDK: quorum, reuse, regeneration and
// a failing random source.
#include "hosting/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/wire_codec.h"
#include "hosting/hosting_test_support.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hosting_test::HostingNet;
using hosting_test::node_range;

// Secret bytes count up from the seed, 32 per node, modulo 256: with seed 20, node 0 starts at 20
// and node 1 at 52. Byte [0][0] therefore names the seed. Padding in the struct is not set, so
// compare secrets and created_at rather than whole slots.
VaultKeySlot patterned_slot(uint8_t key_id, uint8_t seed) {
  VaultKeySlot s;
  s.key_id = key_id;
  s.created_at = 1700000000ull + key_id;
  for (int i = 0; i < JKX_NODE_COUNT; i++)
    for (int j = 0; j < JKX_SECRET_LEN; j++) s.secrets[i][j] = (uint8_t)(seed + i * 32 + j);
  return s;
}

// Permission bits without the file type; 0 also stands for a file that cannot be examined.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Gives 0 for a missing file as well as for an empty one.
uint64_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// Gives each test an empty set and a path in its own scratch folder. The hooks are process-wide,
// so TearDown puts both back to keep one test's hook out of the next.
class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_init(&set_);
    // The "store" folder is not created here; the first save has to make it.
    path_ = dir_.file("store/" VAULT_FILE_NAME);
  }
  void TearDown() override {
    // Runs while a test's free hook is still installed, so a hook that uses the test's local
    // variables needs the set released before the test ends.
    vault_release(&set_);
    vault_set_provision_hook(nullptr);
    vault_set_free_hook(nullptr, nullptr);
  }

  // A saved vault of identity DN3.0x1234 with key ids 1 and 2; its bytes.
  Bytes saved_two_slots() {
    VaultKeySet s;
    vault_init(&s);
    // Denomination 3 in byte 0, then the serial in bytes 1 to 4 with the high byte first: 03 00 00
    // 12 34.
    s.identity[0] = 3;
    s.identity[3] = 0x12;
    s.identity[4] = 0x34;
    // Different seeds make a mix-up of the two records visible in the secrets.
    VaultKeySlot a = patterned_slot(1, 10), b = patterned_slot(2, 20);
    EXPECT_EQ(vault_put_key(&s, &a), 0);
    EXPECT_EQ(vault_put_key(&s, &b), 0);
    EXPECT_EQ(vault_save(&s, path_.c_str()), 0);
    vault_release(&s);
    // Read back from disk, so tests can check or damage exactly what the save wrote.
    return test_read_bytes(path_);
  }

  TestDir dir_{"vault"};
  std::string path_;
  VaultKeySet set_;
};

// Pins the on-disk offsets by number, because a round trip alone would still pass if writer and
// reader changed together.
TEST_F(Vault, LayoutRoundTripAndChecksum) {
  const Bytes b = saved_two_slots();
  ASSERT_EQ(b.size(), (size_t)(VAULT_HEADER_SIZE + 2 * VAULT_SLOT_SIZE));
  EXPECT_EQ(0, memcmp(b.data(), "CSV2", 4));
  EXPECT_EQ(b[4], 2);
  EXPECT_EQ(b[5], 0);
  EXPECT_EQ(b[6], 3);  // identity at 6
  EXPECT_EQ(b[22], 2);  // slot count, little-endian
  // The second record starts at 26 + 813 = 839; checking this one also proves the step between
  // records.
  const uint8_t* r = b.data() + VAULT_HEADER_SIZE + VAULT_SLOT_SIZE;  // second record
  EXPECT_EQ(r[0], 2);
  // 1700000002 is 0x6553F102, so the byte stored first is 0x02.
  EXPECT_EQ(r[1], (uint8_t)(1700000002ull & 0xFF));  // created-at, little-endian
  EXPECT_EQ(r[9], 20);  // node 0's secret
  const uint32_t crc = vault_crc32(r, VAULT_SLOT_CRC_AT);
  // The top byte is made unsigned before the shift, since a value above 0x7F moved up by 24 bits
  // does not fit a signed int.
  EXPECT_EQ(r[809] | r[810] << 8 | r[811] << 16 | (uint32_t)r[812] << 24, crc);
  // 0xCBF43926 is the standard check value of CRC-32 for these nine digits.
  EXPECT_EQ(vault_crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(vault_crc32(nullptr, 0), 0u);

  ASSERT_EQ(vault_load(&set_, path_.c_str()), 0);
  EXPECT_EQ(set_.loaded, 1);
  EXPECT_EQ(set_.slot_count, 2u);
  EXPECT_EQ(set_.identity[4], 0x34);
  const VaultKeySlot* s = vault_find_key(&set_, 2);
  ASSERT_NE(s, nullptr);
  const VaultKeySlot want = patterned_slot(2, 20);
  EXPECT_EQ(s->created_at, want.created_at);
  EXPECT_EQ(0, memcmp(s->secrets, want.secrets, sizeof want.secrets));
  EXPECT_EQ(vault_find_key(&set_, 3), nullptr);
  EXPECT_STREQ(set_.path, path_.c_str());
}

// Covers the two forms of an empty vault: no file at all, and a file of just the 26-byte header.
// Both must load successfully with no slots.
TEST_F(Vault, MissingAndEmptyFilesLoadAsEmptySets) {
  ASSERT_EQ(vault_load(&set_, path_.c_str()), 0);
  EXPECT_EQ(set_.loaded, 1);
  EXPECT_EQ(set_.slot_count, 0u);
  ASSERT_EQ(vault_save(&set_, path_.c_str()), 0);  // makes the folder
  EXPECT_EQ(size_of(path_), (uint64_t)VAULT_HEADER_SIZE);
  EXPECT_EQ(mode_of(dir_.file("store")), 0700u);
  ASSERT_EQ(vault_load(&set_, path_.c_str()), 0);
  EXPECT_EQ(set_.slot_count, 0u);
  EXPECT_EQ(set_.loaded, 1);
}

// Each case changes one thing in a valid two-slot file. The set must come back empty even when the
// damage lies in the second record and the first was already decoded.
TEST_F(Vault, DamagedFilesAreRefusedWhole) {
  const Bytes good = saved_two_slots();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"one byte longer", good});
  cases.back().bytes.push_back(0);
  cases.push_back({"one byte shorter", Bytes(good.begin(), good.end() - 1)});
  cases.push_back({"version 3", good});
  cases.back().bytes[4] = 3;
  cases.push_back({"other magic", good});
  cases.back().bytes[3] = '1';
  cases.push_back({"count says three", good});
  // Three slots would need 26 + 3 * 813 = 2465 bytes while the file has 1652, so the size check
  // refuses it before any record is read.
  cases.back().bytes[22] = 3;
  // One byte less than the header.
  cases.push_back({"shorter than a header", Bytes(good.begin(), good.begin() + 25)});
  // The three positions hit the key id of the first record, a byte within its secrets, and the
  // last byte of the file, which belongs to the second record's stored CRC.
  for (size_t at : {(size_t)VAULT_HEADER_SIZE, (size_t)VAULT_HEADER_SIZE + 400,
                    (size_t)VAULT_HEADER_SIZE + VAULT_SLOT_SIZE + 812}) {
    cases.push_back({"flipped bit", good});
    cases.back().bytes[at] ^= 0x10;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test_write_file(path_, c.bytes));
    // The same set is loaded again in each round, which also exercises loading into a set that an
    // earlier failure emptied.
    EXPECT_EQ(vault_load(&set_, path_.c_str()), -1);
    EXPECT_EQ(set_.slot_count, 0u);
    EXPECT_EQ(set_.slots, nullptr);
    EXPECT_EQ(set_.loaded, 0);
  }
  // A folder is not a regular file, so it is an error and not an empty vault.
  EXPECT_EQ(vault_load(&set_, dir_.path().c_str()), -1);  // a folder
}

// Both the leftover temporary file and the vault start out readable by others. The saved file gets
// its mode from the temporary one through the rename, so the tightening must happen there.
TEST_F(Vault, SaveKeepsOwnerOnlyModesOverALooseLeftover) {
  saved_two_slots();
  const std::string tmp = path_ + ".tmp";
  ASSERT_TRUE(test_write_file(tmp, std::string("old secrets")));
  ASSERT_EQ(chmod(tmp.c_str(), 0644), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  EXPECT_EQ(vault_permissions_loose(path_.c_str()), 1);
  // Loading does not look at the mode; the refusal of loose files belongs to provisioning.
  ASSERT_EQ(vault_load(&set_, path_.c_str()), 0);
  VaultKeySlot c = patterned_slot(3, 30);
  ASSERT_EQ(vault_put_key(&set_, &c), 0);
  ASSERT_EQ(vault_save(&set_, path_.c_str()), 0);
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(vault_permissions_loose(path_.c_str()), 0);
  EXPECT_EQ(size_of(path_), (uint64_t)(VAULT_HEADER_SIZE + 3 * VAULT_SLOT_SIZE));
  // The rename used up the temporary file, so nothing of it stays behind.
  EXPECT_FALSE(test_exists(tmp));
  EXPECT_EQ(vault_permissions_loose(dir_.file("none").c_str()), -1);
}

// The first put allocates four slots and the fifth doubles them to eight, so six ids cross one
// move of the array. Ids 1 and 4 are read afterwards to show that the move and the replacement
// kept the right contents.
TEST_F(Vault, PutReplacesByKeyIdAndGrows) {
  // Key id 0 is refused before anything is allocated.
  VaultKeySlot zero = patterned_slot(0, 1);
  EXPECT_EQ(vault_put_key(&set_, &zero), -1);
  for (uint8_t id = 1; id <= 6; id++) {
    VaultKeySlot s = patterned_slot(id, id);
    ASSERT_EQ(vault_put_key(&set_, &s), 0);
  }
  EXPECT_EQ(set_.slot_count, 6u);
  EXPECT_EQ(set_.slot_capacity, 8u);
  // Replacing an existing id must leave the count at six and change that slot alone.
  VaultKeySlot again = patterned_slot(4, 99);
  ASSERT_EQ(vault_put_key(&set_, &again), 0);
  EXPECT_EQ(set_.slot_count, 6u);
  EXPECT_EQ(vault_find_key(&set_, 4)->secrets[0][0], 99);
  EXPECT_EQ(vault_find_key(&set_, 1)->secrets[0][0], 1);
}

// Expects user to point at two ints: index 0 counts buffers that were all zero, index 1 the
// others. Reading the buffer is allowed because the hook runs before the free.
void count_wiped(void* buffer, size_t length, void* user) {
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  bool zero = true;
  for (size_t i = 0; i < length; i++) zero = zero && b[i] == 0;
  int* counts = static_cast<int*>(user);
  counts[zero ? 0 : 1]++;
}

TEST_F(Vault, BuffersAreWipedBeforeTheyAreFreed) {
  int counts[2] = {0, 0};  // wiped, not wiped
  vault_set_free_hook(count_wiped, counts);
  saved_two_slots();
  ASSERT_EQ(vault_load(&set_, path_.c_str()), 0);
  // Released here so that the slot array is counted, and so that TearDown has nothing left to pass
  // to a hook whose counters lived on this test's stack.
  vault_release(&set_);
  EXPECT_GE(counts[0], 3);  // image, read buffer, slot arrays
  EXPECT_EQ(counts[1], 0);
}

// Compares the wrapper with a direct call on the same secrets, which shows that it picks the right
// slot and hands on the set's identity, key id and mask unchanged.
TEST_F(Vault, DerivedKeyMatchesTheNodesSide) {
  VaultKeySlot s = patterned_slot(5, 7);
  ASSERT_EQ(vault_put_key(&set_, &s), 0);
  // Written straight into the set, since vault_put_key does not touch the identity.
  set_.identity[0] = 4;
  set_.identity[4] = 9;
  const uint8_t nonce[16] = {1, 2, 3};
  const uint8_t coin[5] = {2, 0, 0, 3, 9};
  const uint32_t mask = node_range(3, 14);
  uint8_t mine[32], want[32];
  ASSERT_EQ(vault_derive_encryption_key(&set_, 5, coin, 1234, nonce, mask, mine), 0);
  ASSERT_EQ(jkx_server_derive_key(s.secrets, mask, set_.identity, 5, coin, 1234, nonce, want), 0);
  EXPECT_EQ(0, memcmp(mine, want, 32));
  // No slot has key id 6, so the lookup fails before any derivation.
  EXPECT_EQ(vault_derive_encryption_key(&set_, 6, coin, 1234, nonce, mask, mine), -1);
  // Twelve nodes are one short of the thirteen shares the derivation needs.
  EXPECT_EQ(vault_derive_encryption_key(&set_, 5, coin, 1234, nonce, node_range(0, 12), mine), -1);
}

// Seal and open both work in place, so the sealed bytes are copied first: one copy is opened
// properly, the other with a spoiled tag.
TEST_F(Vault, GcmOpenZeroesOnAFailedTag) {
  uint8_t key[32] = {1}, iv[12] = {2}, tag[16];
  uint8_t data[24];
  memset(data, 0x5c, sizeof data);
  ASSERT_EQ(vault_gcm_seal(key, iv, (const uint8_t*)"ad", 2, data, sizeof data, tag), 0);
  uint8_t copy[24];
  memcpy(copy, data, sizeof copy);
  ASSERT_EQ(vault_gcm_open(key, iv, (const uint8_t*)"ad", 2, copy, sizeof copy, tag), 0);
  EXPECT_EQ(copy[23], 0x5c);
  // One flipped bit is enough for the tag to fail.
  tag[0] ^= 1;
  ASSERT_EQ(vault_gcm_open(key, iv, (const uint8_t*)"ad", 2, data, sizeof data, tag), -1);
  // First and last byte stand for the whole 24-byte buffer, which held ciphertext before the
  // failed open.
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[23], 0);
  uint8_t digest[32];
  ASSERT_EQ(vault_sha256("abc", 3, digest), 0);
  // The SHA-256 digest of "abc" begins with 0xba.
  EXPECT_EQ(digest[0], 0xba);
}

// Writes records by hand to fix the text format, independently of the code that produces them.
TEST_F(Vault, ProvisionedVotesNeedTheSameIdentityAndKeyId) {
  // Denomination 03, serial 00001234, then eleven zero bytes: 32 digits for the 16-byte identity.
  const std::string hex = "03000012340000000000000000000000";
  auto write = [&](const std::string& text) { ASSERT_TRUE(test_write_file(dir_.file(VAULT_PROVISIONED_FILE_NAME), text)); };
  struct Case {
    const char* name;
    std::string text;
    int want;
  };
  // Besides mismatches, these cover Windows line ends, counts just outside 0 to 25, a missing
  // votes line, and a repeated key_id whose second value replaces the matching first one.
  const Case cases[] = {
      {"matching", "cs_id=" + hex + "\nkey_id=1\nvotes=17\nbitmap=0001ffff\nat=5\n", 17},
      {"CR LF", "cs_id=" + hex + "\r\nkey_id=1\r\nvotes=25\r\n", 25},
      {"another key id", "cs_id=" + hex + "\nkey_id=2\nvotes=17\n", -1},
      {"another identity", "cs_id=04000012340000000000000000000000\nkey_id=1\nvotes=17\n", -1},
      {"26 votes", "cs_id=" + hex + "\nkey_id=1\nvotes=26\n", -1},
      {"negative votes", "cs_id=" + hex + "\nkey_id=1\nvotes=-1\n", -1},
      {"no votes", "cs_id=" + hex + "\nkey_id=1\n", -1},
      {"later line wins", "cs_id=" + hex + "\nkey_id=1\nvotes=3\nkey_id=7\n", -1},
  };
  EXPECT_EQ(vault_provisioned_votes(dir_.path().c_str(), 3, 0x1234, 1), -1);  // no file
  for (const Case& c : cases) {
    write(c.text);
    EXPECT_EQ(vault_provisioned_votes(dir_.path().c_str(), 3, 0x1234, 1), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Provisioning with a stand-in push

struct PushLog {
  // Tells whether provisioning got as far as the push; most refusals below must leave it
  // unchanged.
  int calls = 0;
  // The secrets handed over by the latest call, for comparison with the file.
  uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN];
  // The number of nodes the next push claims; a test sets it before provisioning.
  int accepted = 25;
};
// A global because the push function type has no user pointer to carry state.
PushLog g_push;

// Reports a finished push whatever the count, so the quorum decision is left to vault_provision.
int stand_in_push(const char*, const uint8_t*, uint8_t, const uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN],
                  int32_t* accepted, int32_t* failed, uint32_t* bitmap) {
  g_push.calls++;
  memcpy(g_push.secrets, secrets, sizeof g_push.secrets);
  *accepted = g_push.accepted;
  *failed = 25 - g_push.accepted;
  *bitmap = node_range(0, g_push.accepted);
  return VAULT_PUSH_DONE;
}

class VaultProvision : public Vault {
 protected:
  void SetUp() override {
    Vault::SetUp();
    g_push = PushLog();
    vault_set_provision_hook(stand_in_push);
    // The folder that path_ lies in, so tests can inspect or damage the provisioned vault through
    // path_.
    storage_ = dir_.file("store");
  }
  int provision(int32_t denomination = 3, uint32_t serial = 0x1234, uint8_t key_id = 1, int regenerate = 0) {
    ProvisionRequest r = {"/wallets", storage_.c_str(), denomination, serial, key_id, regenerate};
    return vault_provision(&r, &result_);
  }
  std::string storage_;
  ProvisionResult result_;
};

// Each request breaks one rule, and the message shows which check stopped it.
TEST_F(VaultProvision, RequestChecks) {
  struct Case {
    const char* name;
    ProvisionRequest request;
    const char* message;
  };
  // 600 characters plus "/cs_vault.bin" make 613, beyond the 600-byte path buffer.
  const std::string long_dir(600, 's');
  const Case cases[] = {
      {"no storage", {"/w", "", 3, 1, 1, 0}, "storage_dir is required for provisioning."},
      {"no wallets", {nullptr, "/s", 3, 1, 1, 0}, "wallets_root is required"},
      {"class 2", {"/w", "/s", 2, 1, 1, 0}, "Provisioning needs a Mega (3), Giga (4) or Epic (5) identity"},
      {"serial 0", {"/w", "/s", 4, 0, 1, 0}, "Provisioning needs"},
      {"key id 0", {"/w", "/s", 5, 1, 0, 0}, "Provisioning needs"},
      {"long path", {"/w", long_dir.c_str(), 3, 1, 1, 0}, "The storage path is too long."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vault_provision(&c.request, &result_), -1) << c.name;
    // rfind with position 0 matches at the start alone, so this is a prefix test.
    EXPECT_EQ(std::string(result_.message).rfind(c.message, 0), 0u) << c.name << ": " << result_.message;
  }
  EXPECT_EQ(g_push.calls, 0);
}

// The two situations in which carrying on would destroy stored keys: a vault of another identity
// and one that cannot be read.
TEST_F(VaultProvision, AnotherIdentitysVaultOrADamagedOneIsNeverReplaced) {
  saved_two_slots();  // DN3.0x1234
  const Bytes before = test_read_bytes(path_);
  // Same serial but denomination 4, so the identities differ in their first byte only.
  EXPECT_EQ(provision(4, 0x1234), -1);
  EXPECT_EQ(std::string(result_.message),
            "This storage folder holds master keys for a different identity. Choose an empty folder for this mailbox.");
  Bytes damaged = before;
  // Byte 100 falls inside the first record's secrets, which begin at 26 + 9 = 35, so its CRC no
  // longer matches.
  damaged[100] ^= 1;
  ASSERT_TRUE(test_write_file(path_, damaged));
  EXPECT_EQ(provision(), -1);
  EXPECT_EQ(std::string(result_.message), "The existing vault could not be read; it will not be replaced.");
  // The damaged file must stay byte for byte as it was, not merely be reported.
  EXPECT_EQ(test_read_bytes(path_), damaged);
  EXPECT_EQ(g_push.calls, 0);
}

// The second run finds its key id and reuses it, so no save tightens the mode and the permission
// check has to stop it. The push count stays at one.
TEST_F(VaultProvision, ALooseVaultIsNotPushed) {
  ASSERT_EQ(provision(), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  EXPECT_EQ(provision(), -1);
  EXPECT_EQ(std::string(result_.message), "The master-key vault needs owner-only access; nothing was sent.");
  EXPECT_EQ(g_push.calls, 1);
}

// Regenerating key id 2 rewrites the whole file, so the test checks that key id 1 came through
// with its secrets and creation time.
TEST_F(VaultProvision, RegenerationTouchesOnlyItsKeyId) {
  ASSERT_EQ(provision(3, 0x1234, 1), 0);
  ASSERT_EQ(provision(3, 0x1234, 2), 0);
  ASSERT_EQ(vault_load(&set_, path_.c_str()), 0);
  // Copied by value, because the later load frees the slots these pointers refer to.
  const VaultKeySlot one = *vault_find_key(&set_, 1);
  const VaultKeySlot two = *vault_find_key(&set_, 2);
  ASSERT_EQ(provision(3, 0x1234, 2, 1), 0);
  EXPECT_EQ(result_.reused, 0);
  EXPECT_NE(0, memcmp(g_push.secrets, two.secrets, sizeof two.secrets));
  ASSERT_EQ(vault_load(&set_, path_.c_str()), 0);
  EXPECT_EQ(0, memcmp(vault_find_key(&set_, 1)->secrets, one.secrets, sizeof one.secrets));
  EXPECT_EQ(vault_find_key(&set_, 1)->created_at, one.created_at);
  // What was pushed must equal what was saved; otherwise the nodes and the server would hold
  // different secrets.
  EXPECT_EQ(0, memcmp(vault_find_key(&set_, 2)->secrets, g_push.secrets, sizeof g_push.secrets));
}

// Takes both sides of the quorum limit, 12 and 13, and the full count of 25.
TEST_F(VaultProvision, PushOutcomesAndTheirMessages) {
  struct Case {
    int accepted;
    int rc;
    const char* message;
  };
  const Case cases[] = {
      {25, 0, "JKX accepted keys on 25/25 nodes. All nodes hold the keys."},
      {13, 0, "JKX accepted keys on 13/25 nodes. Quorum ready; retry to reach remaining nodes."},
      {12, -1, "JKX accepted keys on 12/25 nodes. Below quorum; the same keys are saved for retry."},
  };
  // The rounds share one storage folder: the first makes the keys and the later ones send them
  // again.
  for (const Case& c : cases) {
    g_push.accepted = c.accepted;
    EXPECT_EQ(provision(), c.rc);
    EXPECT_STREQ(result_.message, c.message);
    EXPECT_EQ(result_.quorum, c.rc == 0 ? 1 : 0);
    // The count is recorded below quorum too, although provisioning itself returns -1.
    EXPECT_EQ(vault_provisioned_votes(storage_.c_str(), 3, 0x1234, 1), c.accepted);
  }
}

#ifdef OMBRIX_FAILPOINTS
TEST(VaultRandom, FillFailsClosed) {
  uint8_t b[8];
  // A non-zero fill tells a zeroed buffer from an untouched one.
  memset(b, 0xee, sizeof b);
  platform_test_set_random_unavailable(true);
  EXPECT_EQ(vault_random_fill(b, sizeof b), -1);
  // Switched back before the final fill, which shows that the source works again.
  platform_test_set_random_unavailable(false);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[7], 0);
  EXPECT_EQ(vault_random_fill(b, sizeof b), 0);
}
#endif

// ---------------------------------------------------------------------------
// On 25 simulated nodes through the JKX SDK

class VaultNet : public HostingNet {
 protected:
  // Puts two coins on all nodes, the server's own and one of denomination 1, because the push
  // looks for a usable pair. No hook is set, so provisioning runs the default push against the
  // simulated nodes.
  void SetUp() override {
    HostingNet::SetUp();
    add_coin(server_, JKX_NODE_MASK_ALL);
    add_coin(test_coin(1, 4242, 0x31), JKX_NODE_MASK_ALL);
    identity_of(server_, cs_id_);
    storage_ = root_ + "/Server";
    vault_path_ = storage_ + "/" + VAULT_FILE_NAME;
  }
  int provision(int regenerate = 0) {
    ProvisionRequest r = {root_.c_str(), storage_.c_str(), 3, server_.serial_number, kKeyId, regenerate};
    return vault_provision(&r, &result_);
  }
  // Copied before the release, since the found pointer leads into the set's own memory. A missing
  // slot fails no check here but yields a zeroed one.
  VaultKeySlot stored_slot() {
    VaultKeySet s;
    vault_init(&s);
    EXPECT_EQ(vault_load(&s, vault_path_.c_str()), 0);
    const VaultKeySlot* slot = vault_find_key(&s, kKeyId);
    VaultKeySlot out = slot ? *slot : VaultKeySlot{};
    vault_release(&s);
    return out;
  }
  // Node i holds secrets[i] for the server key.
  int nodes_holding(const VaultKeySlot& slot) {
    int n = 0;
    for (int i = 0; i < JKX_NODE_COUNT; i++) {
      uint8_t held[32];
      if (jkx_service_get_secret(jkx_.svc(), i, cs_id_, kKeyId, held) && memcmp(held, slot.secrets[i], 32) == 0) n++;
    }
    return n;
  }

  static constexpr uint8_t kKeyId = 1;
  CoinRecord server_ = test_coin(3, 0x00beef, 0x21);
  uint8_t cs_id_[16];
  std::string storage_, vault_path_;
  ProvisionResult result_;
};

// Provisions twice. The first run starts with a loose leftover temporary file in the folder; the
// second must send the stored secrets again without making new ones.
TEST_F(VaultNet, ProvisionReachesEveryNodeAndReusesItsSecrets) {
  // Made by hand because the leftover file has to be there before the first save.
  ASSERT_EQ(mkdir(storage_.c_str(), 0700), 0);
  ASSERT_TRUE(test_write_file(vault_path_ + ".tmp", std::string("leftover")));
  ASSERT_EQ(chmod((vault_path_ + ".tmp").c_str(), 0644), 0);
  ASSERT_EQ(provision(), 0) << result_.message;
  EXPECT_STREQ(result_.message, "JKX accepted keys on 25/25 nodes. All nodes hold the keys.");
  EXPECT_EQ(result_.accepted, 25);
  EXPECT_EQ(result_.bitmap, (uint32_t)JKX_NODE_MASK_ALL);
  EXPECT_EQ(result_.reused, 0);
  EXPECT_EQ(size_of(vault_path_), (uint64_t)(VAULT_HEADER_SIZE + VAULT_SLOT_SIZE));
  EXPECT_EQ(mode_of(vault_path_), 0600u);
  EXPECT_FALSE(test_exists(vault_path_ + ".tmp"));
  EXPECT_EQ(vault_provisioned_votes(storage_.c_str(), 3, server_.serial_number, kKeyId), 25);
  // Bits 0 to 24 set give 01ffffff, written with eight digits.
  EXPECT_NE(test_read_file(storage_ + "/" + VAULT_PROVISIONED_FILE_NAME).find("votes=25\nbitmap=01ffffff\n"),
            std::string::npos);
  const VaultKeySlot first = stored_slot();
  EXPECT_EQ(nodes_holding(first), 25);

  ASSERT_EQ(provision(), 0);
  EXPECT_EQ(result_.reused, 1);
  const VaultKeySlot second = stored_slot();
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(0, memcmp(second.secrets, first.secrets, sizeof first.secrets));
  EXPECT_EQ(seen_.not_pair.load(), 0);
  // Two runs of 25 nodes: reuse still pushes to every node.
  EXPECT_EQ(served(JKX_CMD_PRELOAD), 50u);
}

// Nodes 0 to 11 are down, which leaves 25 - 12 = 13, the smallest count that passes.
TEST_F(VaultNet, QuorumNeedsThirteenAcceptingNodes) {
  for (int node = 0; node < 12; node++) knobs(node, [](TestnetNodeKnobs* k) { k->down = 1; });
  ASSERT_EQ(provision(), 0) << result_.message;
  EXPECT_EQ(result_.accepted, 13);
  EXPECT_EQ(result_.quorum, 1);
  EXPECT_STREQ(result_.message, "JKX accepted keys on 13/25 nodes. Quorum ready; retry to reach remaining nodes.");
  EXPECT_EQ(vault_provisioned_votes(storage_.c_str(), 3, server_.serial_number, kKeyId), 13);

  EXPECT_EQ(result_.failed, 0);  // the nodes that are down refused nothing

  // Node 12 now answers with a status that counts as a refusal, so accepted drops from 13 to 12
  // and failed rises to 1.
  knobs(12, [](TestnetNodeKnobs* k) { k->status_override = 198; });
  EXPECT_EQ(provision(), -1);
  EXPECT_EQ(result_.accepted, 12);
  EXPECT_EQ(result_.failed, 1);
  EXPECT_EQ(result_.quorum, 0);
  // The run that succeeded before saved its secrets, so this one sends those.
  EXPECT_EQ(result_.reused, 1);
  // The newer, lower count replaces the 13 recorded by the first run.
  EXPECT_EQ(vault_provisioned_votes(storage_.c_str(), 3, server_.serial_number, kKeyId), 12);
  EXPECT_NE(test_read_file(storage_ + "/" + VAULT_PROVISIONED_FILE_NAME).find("votes=12\n"), std::string::npos);
}

// Asks for the serial after the server coin's, for which no coin was added. The search for a pair
// comes after the save, so the vault exists although no request left.
TEST_F(VaultNet, WithoutTheIdentityCoinNothingIsPushed) {
  ProvisionRequest r = {root_.c_str(), storage_.c_str(), 3, server_.serial_number + 1, kKeyId, 0};
  EXPECT_EQ(vault_provision(&r, &result_), -1);
  EXPECT_EQ(std::string(result_.message).rfind("No quorum-capable operator wallet pair under " + root_, 0), 0u)
      << result_.message;
  EXPECT_EQ(seen_.requests.load(), 0);
  EXPECT_TRUE(test_exists(vault_path_));  // the keys stay saved for a retry
}

#ifdef OMBRIX_FAILPOINTS
// The random source fails before the put and the save, so neither a vault file nor a request to a
// node may result.
TEST_F(VaultNet, AFailingRandomSourceSendsNothing) {
  platform_test_set_random_unavailable(true);
  const int rc = provision();
  // Restored before the checks, so a failed check cannot leave the source switched off.
  platform_test_set_random_unavailable(false);
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(result_.message, "Master keys could not be saved safely; nothing was sent.");
  EXPECT_FALSE(test_exists(vault_path_));
  EXPECT_EQ(seen_.requests.load(), 0);
}
#endif

}  // namespace
