/*
 * Keeps a simulated network's coins in a file between runs and hands out serial numbers the state
 * has not issued before. Open locks the folder, reads the file and, for a fresh state, claims a
 * block of serial numbers; attach then moves the loaded coins into a network and hooks its
 * changes, after which save and issue work. A write replaces the file with the network's whole
 * coin table; save_mu keeps writers apart, and a generation number tells whether a write is
 * needed. The hook holds a bare pointer to the state, so close belongs after its last call.
 */
#include "testnet/node_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/wire_codec.h"
#include "testnet/coin_service.h"

namespace {

// On disk (big-endian): magic, version, next serial, entry count, the entries
// (node, denomination, serial number, number), SHA-256 of all before it.
constexpr char kMagic[8] = {'O', 'M', 'B', 'R', 'I', 'X', 'T', 'N'};
// read_state accepts this exact number alone, so a change of the layout needs a new one.
constexpr uint32_t kVersion = 1;
constexpr size_t kHeader = 8 + 4 + 4 + 4;
// An entry takes 22 bytes, so a file with two entries is 20 + 44 + 32 = 96 bytes long.
constexpr size_t kEntry = 1 + 1 + 4 + 16;
constexpr size_t kDigest = 32;
// 25 nodes with ten million coins each is far beyond any demonstration.
constexpr uint64_t kMaxFile = kHeader + 25ull * 10000000ull * kEntry + kDigest;

}  // namespace

// Holds the folder's lock from open to close. `net` stays null until attach succeeds: save and
// issue are refused before that, and a second attach after it.
struct TestnetState {
  std::string dir;
  std::string path;
  int lock_fd = -1;
  Testnet* net = nullptr;
  std::mutex save_mu;  // one save or issue at a time; guards the fields below
  // 0 means that no state file was found, which makes open claim a block; a file that holds 0 is
  // rejected as damaged.
  uint32_t next_serial = 0;  // from the state file or the claimed block
  // Atomic because save_to compares it once before taking the lock.
  std::atomic<uint64_t> saved_generation{0};  // written under save_mu
  // Keeps a run of failed saves to one report; the next good save clears it.
  bool save_failed_logged = false;
  std::vector<TestnetCoinEntry> loaded;  // read at open, wiped at attach
  // Survives the clearing of `loaded` at attach, so it stays the number read from the file and not
  // the number the network holds now.
  size_t loaded_count = 0;
};

namespace {

// Reads and checks the state file into `s`. The file is never changed here.
CoreResult read_state(TestnetState* s, char* message) {
  int fd = open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return RESULT_SUCCESS;  // a fresh state
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE, "cannot read %s: %s", s->path.c_str(), strerror(errno));
    return RESULT_FILE_ERROR;
  }
  struct stat st;
  // Opening a directory for reading can succeed, and st_size is the length of the content only for
  // a regular file.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE, "%s is not a regular file", s->path.c_str());
    return RESULT_FILE_ERROR;
  }
  const uint64_t size = (uint64_t)st.st_size;
  // The lower bound lets the fixed header offsets be read before the content is checked; the upper
  // one limits the memory that an odd file size can ask for.
  if (size < kHeader + kDigest || size > kMaxFile) {
    close(fd);
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE,
                     "%s is damaged (%llu bytes is not a state file); it was left as it is", s->path.c_str(),
                     (unsigned long long)size);
    return RESULT_CORRUPT_FILE;
  }
  std::vector<uint8_t> data;
  try {
    data.resize((size_t)size);
  } catch (const std::bad_alloc&) {
    close(fd);
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE, "no memory to read %s", s->path.c_str());
    return RESULT_MEMORY_ERROR;
  }
  const bool whole = file_io_read_exact(fd, data.data(), data.size());
  close(fd);
  // Damage is the default answer, so the branches below set rc only for another result.
  CoreResult rc = RESULT_CORRUPT_FILE;
  uint8_t digest[kDigest];
  const uint8_t* p = data.data();
  // In bounds even after a short read, since the buffer has at least 52 bytes, zeroed by resize.
  // The value is used only once `whole` is known to hold.
  const uint32_t count = be_get32(p + 16);
  // Magic and version are judged before size and checksum, so a file of another kind or version is
  // reported as that and not as damaged.
  if (!whole) {
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE, "cannot read %s whole", s->path.c_str());
    rc = RESULT_FILE_ERROR;
  } else if (memcmp(p, kMagic, sizeof kMagic) != 0) {
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE, "%s is not a node state file; it was left as it is",
                     s->path.c_str());
  } else if (be_get32(p + 8) != kVersion) {
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE,
                     "%s has version %u, this program reads version %u; it was left as it is", s->path.c_str(),
                     be_get32(p + 8), kVersion);
  } else if (size != kHeader + (uint64_t)count * kEntry + kDigest) {
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE, "%s is damaged (cut short or too long); it was left as it is",
                     s->path.c_str());
  } else if (crypto_sha256(p, (size_t)size - kDigest, digest) != RESULT_SUCCESS ||
             memcmp(digest, p + size - kDigest, kDigest) != 0) {
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE,
                     "%s is damaged (checksum does not match); it was left as it is", s->path.c_str());
  } else if (be_get32(p + 12) == 0) {
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE, "%s is damaged (no next serial number); it was left as it is",
                     s->path.c_str());
  } else {
    rc = RESULT_SUCCESS;
    s->next_serial = be_get32(p + 12);
    s->loaded.resize(count);
    const uint8_t* e = p + kHeader;
    for (uint32_t i = 0; i < count && rc == RESULT_SUCCESS; ++i, e += kEntry) {
      TestnetCoinEntry& c = s->loaded[i];
      c.node = e[0];
      // Stored as one two's complement byte: FF reads back as -1.
      c.denomination = (int8_t)e[1];
      c.serial_number = be_get32(e + 2);
      memcpy(c.an, e + 6, 16);
      // Checked although the digest matched, because the digest shows only that the bytes are as
      // written, not that they name a coin.
      if (c.node >= TESTNET_NODE_COUNT || c.denomination < -8 || c.denomination > 11) {
        str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE,
                         "%s is damaged (entry %u names no coin of a node); it was left as it is", s->path.c_str(),
                         (unsigned)i);
        rc = RESULT_CORRUPT_FILE;
      }
    }
    // One bad entry drops them all, so a partly read table never reaches attach.
    if (rc != RESULT_SUCCESS) {
      crypto_wipe(s->loaded.data(), s->loaded.size() * sizeof(TestnetCoinEntry));
      s->loaded.clear();
    }
    s->loaded_count = s->loaded.size();
  }
  // The buffer holds coin numbers, so it is wiped before the vector gives its memory back.
  crypto_wipe(data.data(), data.size());
  return rc;
}

// Writes the network's table and the next serial. Caller holds save_mu.
CoreResult write_state(TestnetState* s) {
  TestnetCoinEntry* entries = nullptr;
  size_t count = 0;
  uint64_t generation = 0;
  // The generation comes with the copy, and it is this one that is recorded after the write. A
  // change made while the file is being written therefore still counts as unsaved.
  CoreResult rc = testnet_coin_table_copy(s->net, &entries, &count, &generation);
  if (rc != RESULT_SUCCESS) return rc;
  std::vector<uint8_t> data;
  try {
    data.resize(kHeader + count * kEntry + kDigest);
  } catch (const std::bad_alloc&) {
    testnet_coin_table_free(entries, count);
    return RESULT_MEMORY_ERROR;
  }
  uint8_t* p = data.data();
  memcpy(p, kMagic, sizeof kMagic);
  be_put32(p + 8, kVersion);
  be_put32(p + 12, s->next_serial);
  be_put32(p + 16, (uint32_t)count);
  uint8_t* e = p + kHeader;
  for (size_t i = 0; i < count; ++i, e += kEntry) {
    e[0] = entries[i].node;
    e[1] = (uint8_t)entries[i].denomination;
    be_put32(e + 2, entries[i].serial_number);
    memcpy(e + 6, entries[i].an, 16);
  }
  testnet_coin_table_free(entries, count);
  const size_t body = data.size() - kDigest;
  // The digest goes right behind the bytes it covers, so `body` leaves out the last 32.
  rc = crypto_sha256(p, body, p + body);
  char why[256] = {0};
  // Mode 0600 keeps the coin numbers readable by the owner alone.
  if (rc == RESULT_SUCCESS) rc = atomic_file_write(s->path.c_str(), p, data.size(), 0600, why, sizeof why);
  crypto_wipe(data.data(), data.size());
  if (rc == RESULT_SUCCESS) {
    // Only a finished write moves this number, so after a failure the next save_to tries again.
    s->saved_generation = generation;
    s->save_failed_logged = false;
  } else if (!s->save_failed_logged) {
    s->save_failed_logged = true;
    log_error(LOG_GEN, "Testnet: cannot save the node state to %s: %s", s->path.c_str(), why);
    fprintf(stderr, "ombrix-testnet: cannot save the node state to %s: %s\n", s->path.c_str(), why);
  }
  return rc == RESULT_SUCCESS ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

// Saves unless a save since `target` already covers it.
CoreResult save_to(TestnetState* s, uint64_t target) {
  if (s->saved_generation.load() >= target) return RESULT_SUCCESS;  // most requests change nothing
  std::lock_guard<std::mutex> lock(s->save_mu);
  // Asked again under the lock, because another thread may have saved while this one waited. If
  // the target is 7 and that save recorded 9, nothing is left to write.
  if (s->saved_generation >= target) return RESULT_SUCCESS;
  return write_state(s);
}

// Called through the network's change hook; the answer tells whether the change is on disk. It
// must not run on a thread that holds save_mu, since save_to takes that mutex and std::mutex is
// not recursive.
bool on_change(Testnet* net, void* user) {
  TestnetState* s = static_cast<TestnetState*>(user);
  return save_to(s, testnet_coin_generation(net)) == RESULT_SUCCESS;
}

// One node that knows the coin is enough to make the number taken, as the nodes' tables need not
// agree. The number itself is of no interest here and is wiped at once.
bool serial_taken(Testnet* net, int8_t dn, uint32_t sn) {
  uint8_t an[16];
  for (int node = 0; node < TESTNET_NODE_COUNT; ++node) {
    if (testnet_node_coin_an(net, node, dn, sn, an)) {
      crypto_wipe(an, sizeof an);
      return true;
    }
  }
  return false;
}

// The last serial number a state whose next one is `next` may issue: one
// short of its block's end, so the next one never enters the block after.
uint64_t block_last_issuable(uint32_t next) {
  if (next < TESTNET_SERIAL_BLOCK_BASE) return TESTNET_SERIAL_BLOCK_BASE - 2;
  // Blocks count from 0 here and from 1 in claim_block. With base B and size S, a next serial of B
  // + S lies in block 1 and the answer is B + 2S - 2; the next serial can then reach B + 2S - 1 at
  // most, the last number of that block.
  const uint64_t block = (next - TESTNET_SERIAL_BLOCK_BASE) / TESTNET_SERIAL_BLOCK_SIZE;
  return TESTNET_SERIAL_BLOCK_BASE + (block + 1) * TESTNET_SERIAL_BLOCK_SIZE - 2;
}

// Reads the state folder a claim file names ("" for none).
std::string claim_holder(int fd) {
  char text[PATH_MAX + 2];
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return "";
  std::string holder(text, (size_t)n);
  const size_t end = holder.find('\n');
  // A name without its newline counts as no holder, so a claim whose writing was cut short can be
  // taken again.
  return end == std::string::npos ? "" : holder.substr(0, end);
}

// Claims the first serial-number block that names `folder` already, is
// unclaimed, or whose folder is gone; each under its file's lock, so two
// states opened at once never get one block. *first_out gets its start.
CoreResult claim_block(const std::string& folder, uint32_t* first_out, char* message) {
  const char* env = getenv(TESTNET_SERIAL_CLAIM_DIR_ENV);
  // An empty variable counts as unset and leaves the default folder.
  const std::string claims = env && env[0] ? env : TESTNET_SERIAL_CLAIM_DIR;
  for (uint32_t block = 1; block <= TESTNET_SERIAL_BLOCK_COUNT; ++block) {
    char path[PATH_MAX];
    str_format_trunc(path, sizeof path, TESTNET_SERIAL_CLAIM_FORMAT, claims.c_str(), (unsigned)block);
    // O_CREAT without O_EXCL opens new and existing claims alike; the content decides later.
    // O_NOFOLLOW makes the open fail on a symbolic link, and the block is then passed over.
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;  // another user's claim, or in the way
    bool mine = false;
    if (flock(fd, LOCK_EX) == 0) {  // held for one read and one write
      const std::string holder = claim_holder(fd);
      struct stat st;
      mine = holder == folder;
      // Only ENOENT frees another folder's claim. A folder that cannot be examined for some other
      // reason, such as missing permission, still counts as existing.
      if (!mine && (holder.empty() || (stat(holder.c_str(), &st) != 0 && errno == ENOENT))) {
        const std::string line = folder + "\n";
        // The old text is cut first, so a shorter name does not keep the tail of a longer one. The
        // block counts as claimed only after fsync has succeeded.
        mine = ftruncate(fd, 0) == 0 && pwrite(fd, line.data(), line.size(), 0) == (ssize_t)line.size() &&
               fsync(fd) == 0;
      }
    }
    close(fd);  // releases the lock
    if (mine) {
      *first_out = TESTNET_SERIAL_BLOCK_BASE + (block - 1) * TESTNET_SERIAL_BLOCK_SIZE;
      return RESULT_SUCCESS;
    }
  }
  str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE,
                   "every serial-number block in %s is claimed by a state folder that still exists; remove the "
                   "state folders no longer used (their names are in %s/ombrix-testnet-serials-*)",
                   claims.c_str(), claims.c_str());
  return RESULT_BUSY;
}

}  // namespace

CoreResult testnet_state_open(const char* dir, TestnetState** out, char message[TESTNET_STATE_MESSAGE_SIZE]) {
  if (message != nullptr) message[0] = '\0';
  if (dir == nullptr || dir[0] == '\0' || out == nullptr) {
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE, "no state folder given");
    return RESULT_INVALID_PARAM;
  }
  *out = nullptr;
  if (file_io_make_dir(dir, true) != RESULT_SUCCESS) {
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE, "cannot create the state folder %s: %s", dir,
                     strerror(errno));
    return RESULT_FILE_ERROR;
  }
  TestnetState* s = new (std::nothrow) TestnetState;
  if (s == nullptr) return RESULT_MEMORY_ERROR;
  s->dir = dir;
  s->path = s->dir + "/" TESTNET_STATE_FILE_NAME;
  const std::string lock_path = s->dir + "/" TESTNET_STATE_LOCK_NAME;
  s->lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (s->lock_fd < 0) {
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE, "cannot open %s: %s", lock_path.c_str(), strerror(errno));
    delete s;
    return RESULT_FILE_ERROR;
  }
  // Taken before the file is read, so two states cannot work from the same content. The lock does
  // not wait, and the kernel drops it when the process ends, so a lock file left behind blocks
  // nobody.
  if (flock(s->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE, "another simulated network is using the state folder %s",
                     dir);
    testnet_state_close(s);
    return RESULT_LOCKED;
  }
  CoreResult rc = read_state(s, message);
  if (rc == RESULT_SUCCESS && s->next_serial == 0) {
    // realpath gives the folder one spelling, so `states/a` and `./states/a` find the same claim
    // again.
    char* real = realpath(dir, nullptr);
    rc = real ? claim_block(real, &s->next_serial, message) : RESULT_FILE_ERROR;
    if (!real) str_format_trunc(message, TESTNET_STATE_MESSAGE_SIZE, "cannot resolve %s: %s", dir, strerror(errno));
    free(real);
  }
  if (rc != RESULT_SUCCESS) {
    testnet_state_close(s);
    return rc;
  }
  *out = s;
  return RESULT_SUCCESS;
}

CoreResult testnet_state_attach(TestnetState* state, Testnet* net) {
  if (state == nullptr || net == nullptr || state->net != nullptr) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(state->save_mu);
  // On a failure the coins set so far stay in the network, while `loaded` and `net` keep their
  // values.
  for (const TestnetCoinEntry& c : state->loaded) {
    CoreResult rc = testnet_node_set_coin_an(net, c.node, c.denomination, c.serial_number, c.an);
    if (rc != RESULT_SUCCESS) return rc;
  }
  crypto_wipe(state->loaded.data(), state->loaded.size() * sizeof(TestnetCoinEntry));
  state->loaded.clear();
  state->loaded.shrink_to_fit();
  state->net = net;
  // What the network holds now is what the file says.
  state->saved_generation = testnet_coin_generation(net);
  // Installed last, so that setting the loaded coins above does not call on_change, which would
  // wait for the save_mu held here.
  testnet_set_change_hook(net, on_change, state);
  return RESULT_SUCCESS;
}

CoreResult testnet_state_save(TestnetState* state) {
  if (state == nullptr || state->net == nullptr) return RESULT_INVALID_PARAM;
  return save_to(state, testnet_coin_generation(state->net));
}

CoreResult testnet_state_issue(TestnetState* state, int8_t denomination, size_t count, const char* folder,
                               uint32_t* first_out) {
  if (state == nullptr || state->net == nullptr || folder == nullptr || count == 0 || count > UINT32_MAX)
    return RESULT_INVALID_PARAM;
  uint32_t first;
  {
    std::lock_guard<std::mutex> lock(state->save_mu);
    // From the next serial up, the first run of `count` the network does not
    // know (coins made by change may already sit there).
    const uint64_t last = block_last_issuable(state->next_serial);
    // 64 bits wide, so that the sums with `count` below are not cut to the 32 bits of a serial
    // number.
    uint64_t candidate = state->next_serial;
    // k counts the free numbers in a row from candidate. With next serial 100, count 3 and 101
    // taken, 100 is free, then 101 moves candidate to 102 and k back to 0; if 102 to 104 are free,
    // the first is 102 and the next serial becomes 105.
    for (uint64_t k = 0; k < count && candidate + count - 1 <= last;) {
      if (serial_taken(state->net, denomination, (uint32_t)(candidate + k))) {
        candidate += k + 1;
        k = 0;
      } else {
        ++k;
      }
    }
    // The loop also ends when the run no longer fits in the block. This tells that end from a
    // found run, and at this point nothing has been changed.
    if (candidate + count - 1 > last) return RESULT_INVALID_PARAM;
    first = (uint32_t)candidate;
    // Reserved on disk before any coin exists: a kill from here on can only
    // leave a gap, never a serial number issued twice.
    const uint32_t before = state->next_serial;
    state->next_serial = (uint32_t)(candidate + count);
    if (write_state(state) != RESULT_SUCCESS) {
      // Nothing was issued, so the old number is put back and a later call may offer the same
      // range.
      state->next_serial = before;
      return RESULT_FILE_ERROR;
    }
  }
  // save_mu has been released by now, because on_change takes it if issuing the coins calls the
  // hook.
  CoreResult rc = testnet_issue_coins(state->net, denomination, first, count, folder, nullptr);
  // The reservation is not undone, so a failed issue costs `count` serial numbers.
  if (rc != RESULT_SUCCESS) return rc;
  // Writes the new coins if the hook has not done so yet; otherwise save_to returns without a
  // write.
  if (testnet_state_save(state) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  if (first_out != nullptr) *first_out = first;
  return RESULT_SUCCESS;
}

uint32_t testnet_state_next_serial(TestnetState* state) {
  if (state == nullptr) return 0;
  std::lock_guard<std::mutex> lock(state->save_mu);
  return state->next_serial;
}

size_t testnet_state_coin_count(TestnetState* state) {
  if (state == nullptr) return 0;
  std::lock_guard<std::mutex> lock(state->save_mu);
  return state->loaded_count;
}

void testnet_state_close(TestnetState* state) {
  if (state == nullptr) return;
  if (state->lock_fd >= 0) close(state->lock_fd);  // releases the lock
  // Entries are left here only if attach did not complete, and they hold coin numbers.
  if (!state->loaded.empty()) crypto_wipe(state->loaded.data(), state->loaded.size() * sizeof(TestnetCoinEntry));
  delete state;
}
