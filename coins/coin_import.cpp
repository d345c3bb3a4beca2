/*
 * Turns the files waiting in a wallet's Import folder into single coin files and reads the two
 * older coin formats. The unpack run indexes the coins the wallet holds, classifies each Import
 * file, moves legacy, encrypted and unrecognised ones aside, and hands the coins of the others to
 * a group. The group writes them in one batch to Suspect or Duplicates and only then moves their
 * source files to Imported, so coins not yet confirmed on disk still have their source in Import.
 * The legacy readers stand apart from that run: they parse a whole file into a LegacyCoin array,
 * which the caller releases with legacy_coins_free.
 */
#include "coins/coin_import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_write.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/units.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"

namespace {

// The extension from the last dot, lower-cased; "" without a dot.
std::string extension_of(const char* name) {
  const char* dot = strrchr(name, '.');
  const char* slash = strrchr(name, '/');
  // A dot before the last slash belongs to a folder name: "a.b/coin" has no extension.
  if (dot == nullptr || (slash != nullptr && dot < slash)) return "";
  std::string e(dot);
  // Only ASCII letters are changed, so the result does not depend on the locale: ".BIN" becomes
  // ".bin".
  for (char& c : e) c = (char)((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return e;
}

// Reads at most `want` bytes from the start of a regular file. A shorter file is still a success
// with a smaller *got, so the caller must check *got before it uses the bytes.
bool read_prefix(const char* path, uint8_t* out, size_t want, size_t* got, uint64_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  struct stat st;
  // The open handle is examined rather than the path, so the test and the read concern the same
  // file. On Linux fopen can open a directory for reading, which this refuses.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    fclose(f);
    return false;
  }
  *size = (uint64_t)st.st_size;
  *got = fread(out, 1, want, f);
  fclose(f);
  return true;
}

// Moves `source` into `folder` under its name, never replacing a file there:
// on a clash "<stem>-<n><ext>" is tried. 0 moved.
CoreResult move_aside(const char* source, const char* folder, const char* name) {
  char target[FS_PATH_SIZE];
  int n = snprintf(target, sizeof target, "%s/%s", folder, name);
  if (n < 0 || (size_t)n >= sizeof target) return RESULT_INVALID_PARAM;
  CoreResult rc = fs_rename_noreplace_guarded(source, target);
  // An unconfirmed rename is returned as it is: the file may already be at its target, so no
  // second name is tried. Any other failure, not only a name clash, goes on to the numbered names.
  if (rc == RESULT_SUCCESS || rc == RESULT_DURABILITY_UNCERTAIN) return rc;
  std::string stem(name), ext;
  const char* dot = strrchr(name, '.');
  // A leading dot does not start an extension: "c.bin" becomes "c-1.bin", while ".bin" becomes
  // ".bin-1".
  if (dot != nullptr && dot != name) {
    stem.assign(name, (size_t)(dot - name));
    ext = dot;
  }
  for (int i = 1; i < 1000; ++i) {
    n = snprintf(target, sizeof target, "%s/%s-%d%s", folder, stem.c_str(), i, ext.c_str());
    if (n < 0 || (size_t)n >= sizeof target) return RESULT_INVALID_PARAM;
    struct stat st;
    // lstat also sees a symbolic link whose target is gone, so such a name counts as taken. The
    // first free number gets the single attempt, and its result is final.
    if (lstat(target, &st) == 0) continue;
    return fs_rename_noreplace_guarded(source, target);
  }
  // The numbers 1 to 999 are all taken; the source stays where it is.
  return RESULT_FILE_ERROR;
}

// (denomination, serial number) pairs; denomination INT8_MIN matches any
// (a file whose header could not be read, known by its name only).
struct DuplicateIndex {
  std::vector<std::pair<int8_t, uint32_t>> coins;
  // The wildcard works only on the stored side. A stored (INT8_MIN, 4242) matches serial number
  // 4242 of any denomination, while a stored (1, 4242) matches denomination 1 alone. The search is
  // linear, so its cost grows with the coins held.
  bool contains(int8_t dn, uint32_t sn) const {
    for (const auto& c : coins)
      if (c.second == sn && (c.first == dn || c.first == INT8_MIN)) return true;
    return false;
  }
};

// Adds the coins of one wallet folder to the index. A folder that has no valid path or cannot be
// opened adds nothing and reports nothing, so the index may be built from folders that do not
// exist yet.
void collect_folder(const char* wallet, int index, DuplicateIndex* out) {
  char folder[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, index, folder, sizeof folder) != RESULT_SUCCESS) return;
  DIR* d = opendir(folder);
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || !coin_file_name_is_bin(e->d_name)) continue;
    char path[FS_PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s/%s", folder, e->d_name);
    if (n < 0 || (size_t)n >= sizeof path) continue;
    CoinFileHeader h;
    uint32_t sn = 0;
    int8_t dn = 0;
    // The header is preferred because it also gives the denomination. A serial number of 0 counts
    // as not read and leads to the file name instead.
    if (coin_file_read_header(path, &h, &sn, &dn) == RESULT_SUCCESS && sn != 0) {
      out->coins.emplace_back(dn, sn);
    } else if (coin_file_name_parse_sn(e->d_name, &sn) == RESULT_SUCCESS && sn != 0) {
      out->coins.emplace_back(INT8_MIN, sn);
    } else {
      log_warn(LOG_CMD, "Cannot read SN from %s (content or filename)", e->d_name);
    }
  }
  closedir(d);
}

// --- TKv1 stack scanner --------------------------------------------------

struct Scanner {
  // Next character to read. The text need not end in a zero byte, so `end` has to be checked
  // before each read.
  const char* p;
  const char* end;
  bool at_end() const { return p >= end; }
  void skip_ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  }
  // Steps over blanks and commas between members: 1 when the closing mark was
  // passed, 0 when a member follows, -1 when the text ends first.
  int next_member(char close) {
    // Commas are stepped over wherever they stand, so leading, doubled, trailing and missing
    // commas are all accepted. On 0 the scanner stays at the member's first character, which the
    // caller may read without another end check.
    for (;;) {
      skip_ws();
      if (at_end()) return -1;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != close) return 0;
      ++p;
      return 1;
    }
  }
  // At a '"': reads the string (backslash takes the next character), at most
  // `cap` characters kept. False when the text ends first.
  bool read_string(std::string* out, size_t cap) {
    if (p >= end || *p != '"') return false;
    ++p;
    out->clear();
    while (p < end && *p != '"') {
      // The backslash is dropped and the next character kept as it is: \" gives a quote that does
      // not end the string, and \n gives the letter n.
      if (*p == '\\') {
        ++p;
        if (p >= end) return false;
      }
      // Characters beyond `cap` are still consumed, so the scanner ends after the closing quote
      // however long the string is. A cap of 0 just skips it.
      if (out->size() < cap) out->push_back(*p);
      ++p;
    }
    if (p >= end) return false;
    ++p;
    return true;
  }
  // Skips one value of any kind. False when the text ends first.
  bool skip_value() {
    skip_ws();
    if (p >= end) return false;
    if (*p == '"') {
      std::string s;
      return read_string(&s, 0);
    }
    if (*p == '[' || *p == '{') {
      // Both kinds of bracket share one count, so their pairing is not checked. In [1,{"a":"]"}]
      // the depth goes 1, 2, 1, 0, and the value ends at the last bracket.
      int depth = 0;
      while (p < end) {
        // Strings are read as a unit, so that a bracket inside one does not change the depth.
        if (*p == '"') {
          std::string s;
          if (!read_string(&s, 0)) return false;
          continue;
        }
        if (*p == '[' || *p == '{') ++depth;
        if (*p == ']' || *p == '}') {
          --depth;
          if (depth == 0) {
            ++p;
            return true;
          }
        }
        ++p;
      }
      return false;
    }
    while (p < end && *p != ',' && *p != '}' && *p != ']') ++p;
    // A bare value leaves the comma or closing mark for next_member. It may be empty, as after the
    // colon in "x":, and then the scanner has not moved.
    return true;
  }
};

// Counts the positions where `needle` matches, inside strings and nested objects too.
// import_parse_stack uses the count as a ceiling for its array.
size_t count_occurrences(const char* from, const char* end, const char* needle) {
  size_t n = 0, len = strlen(needle);
  for (const char* q = from; q + len <= end; ++q)
    if (memcmp(q, needle, len) == 0) ++n;
  return n;
}

// Finds the first match before `end`, or null. strstr would need a terminating zero, which the
// text may lack.
const char* find_text(const char* from, const char* end, const char* needle) {
  size_t len = strlen(needle);
  for (const char* q = from; q + len <= end; ++q)
    if (memcmp(q, needle, len) == 0) return q;
  return nullptr;
}

// Reads one coin object; the scanner stands at '{'. False when the text is
// cut off or malformed inside the object (the walk then ends).
bool read_stack_coin(Scanner* s, LegacyCoin* coin, bool* has_sn, bool* has_an) {
  *has_sn = *has_an = false;
  ++s->p;  // '{'
  for (;;) {
    const int step = s->next_member('}');
    // The closing brace gives true and a cut-off text false. Reaching the brace says nothing about
    // the fields found; the caller checks has_sn and has_an for that.
    if (step != 0) return step > 0;
    std::string key;
    if (*s->p != '"' || !s->read_string(&key, 31)) return false;
    s->skip_ws();
    if (s->at_end() || *s->p != ':') return false;
    ++s->p;
    s->skip_ws();
    if (s->at_end()) return false;
    if (key == "sn") {
      std::string digits;
      if (*s->p == '"') {
        if (!s->read_string(&digits, 16)) return false;
      } else {
        // An unquoted number ends at the first other character. For 1.5 the serial number becomes
        // 1, then the '.' is not the start of a key, so the object is malformed and the walk ends.
        while (!s->at_end() && *s->p >= '0' && *s->p <= '9') {
          if (digits.size() < 16) digits.push_back(*s->p);
          ++s->p;
        }
      }
      // Up to 16 digits are kept but more than 10 refused, so a shortened number is never taken
      // for a real one. The key is passed over and reading goes on with the next member.
      if (digits.empty() || digits.size() > 10) continue;
      uint64_t v = 0;
      bool ok = true;
      for (char c : digits) {
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + (uint64_t)(c - '0');
      }
      // Ten digits can still be too large: 4294967296 fits the 64-bit sum but not the 32-bit
      // serial number, and is refused rather than wrapped.
      if (ok && v <= 0xFFFFFFFFull) {
        coin->serial_number = (uint32_t)v;
        *has_sn = true;
      }
    } else if (key == "an") {
      // An array cut off, or holding a non-string, refuses this coin.
      if (*s->p != '[') {
        if (!s->skip_value()) return false;
        continue;
      }
      ++s->p;
      int index = 0;
      bool good = true;
      for (;;) {
        const int element = s->next_member(']');
        if (element < 0) return false;
        if (element > 0) break;
        if (*s->p == '}') return false;  // the array was never closed
        if (*s->p != '"') {
          // The coin is already lost, but the array is read on to its end so that the coins after
          // this one can still be found.
          good = false;
          // A round that moved nothing would repeat for ever, so an unchanged position ends the
          // walk.
          const char* before = s->p;
          if (!s->skip_value() || s->p == before) return false;
          continue;
        }
        std::string an;
        if (!s->read_string(&an, 64)) return false;
        // Each character pair is one byte: "a7" gives 10 << 4 | 7 = 167. Strings beyond
        // COIN_NODE_COUNT are read but not stored, which keeps the writes inside the array.
        if (index < COIN_NODE_COUNT && an.size() == 32) {
          for (int b = 0; b < COIN_AN_SIZE; ++b) {
            int hi = hex_digit_value(an[(size_t)b * 2]), lo = hex_digit_value(an[(size_t)b * 2 + 1]);
            if (hi < 0 || lo < 0) break;
            coin->an[index][b] = (uint8_t)(hi << 4 | lo);
          }
        }
        // Counts each string, also one of the wrong length, so the strings after it still land in
        // the slot of their own position.
        ++index;
      }
      if (good) *has_an = true;
    } else if (key == "ed") {
      if (*s->p != '"') {
        if (!s->skip_value()) return false;
        continue;
      }
      std::string ed;
      if (!s->read_string(&ed, 31)) return false;
      // "7-2027" splits at index 1 into month 7 and year 2027. Without a dash both fields keep the
      // zeros the caller put there.
      size_t dash = ed.find('-');
      if (dash != std::string::npos) {
        coin->expiry_month = (uint8_t)strtoul(ed.substr(0, dash).c_str(), nullptr, 10);
        coin->expiry_year = (uint16_t)strtoul(ed.substr(dash + 1).c_str(), nullptr, 10);
      }
    } else {
      // Unknown keys are skipped together with nested contents, so an "sn" inside such a value is
      // not taken for this coin's.
      if (!s->skip_value()) return false;
    }
  }
}

// Coins of several Import files written together: one sync pass per step for
// the group (coin_file_write_batch) instead of several per coin. An Import
// file goes to Imported only once every coin of it is on disk; a coin that
// could not be written keeps its file in Import.
class UnpackGroup {
 public:
  // The three pointers are kept, not copied, so what they point to must outlive the group.
  UnpackGroup(const ImportContext* context, const char* imported, UnpackResult* result)
      : context_(context), imported_(imported), result_(result) {}
  // Covers the ways out of the unpack run that do not end in a flush, so no planned coin record
  // stays behind in coins_.
  ~UnpackGroup() { wipe(); }
  UnpackGroup(const UnpackGroup&) = delete;
  UnpackGroup& operator=(const UnpackGroup&) = delete;

  // Plans the coins of one file: each to Suspect under the task's tag, or to
  // Duplicates when the wallet holds it already.
  void add_file(const char* path, const std::string& name, const CoinRecord* coins, size_t count,
                DuplicateIndex* index, const char* suspect, const char* duplicates) {
    // The file owns the range from `first` to `first + count` in coins_. Files of 3 and then 5
    // coins get ranges starting at 0 and 3.
    File file{path, name, coins_.size(), count, false};
    for (size_t i = 0; i < count; ++i) {
      const CoinRecord& coin = coins[i];
      const bool duplicate = context_->check_duplicates && index->contains(coin.denomination, coin.serial_number);
      char target[FS_PATH_SIZE];
      if (coin_file_folder_path(duplicate ? duplicates : suspect, &coin, 1, duplicate ? nullptr : context_->tag,
                                target) != RESULT_SUCCESS)
        target[0] = '\0';
      // Also done for a coin whose path could not be built: the three vectors are parallel, and
      // flush finds a coin's target and mark by the same index.
      coins_.push_back(coin);
      targets_.emplace_back(target);
      duplicate_.push_back(duplicate);
      // Entered while planning, before anything is written, so a second copy in this file or a
      // later one already counts as a duplicate.
      if (!duplicate && context_->check_duplicates) index->coins.emplace_back(coin.denomination, coin.serial_number);
    }
    files_.push_back(file);
  }

  // Asked after a whole file was added, so a file is never split between groups. 1000 coins
  // followed by a file of 500 make one group of 1500.
  bool full() const { return coins_.size() >= kCoins; }

  // Writes the planned coins, then moves the files whose coins are all on
  // disk to Imported. RESULT_DURABILITY_UNCERTAIN when a write could not be
  // confirmed: nothing of the group moves, every Import file stays.
  CoreResult flush() {
    if (files_.empty()) return RESULT_SUCCESS;
    std::vector<const char*> paths;
    // The pointers lead into the strings of targets_, which must stay unchanged until the batch
    // returns. An empty target is passed as null.
    for (const std::string& t : targets_) paths.push_back(t.empty() ? nullptr : t.c_str());
    std::vector<CoreResult> written(coins_.size(), RESULT_ERROR);
    CoreResult rc = coin_file_write_batch(paths.data(), coins_.data(), coins_.size(), written.data());
    // When the batch fails as a whole, its code replaces the result of each coin, so no coin
    // counts as written and no file moves.
    if (rc != RESULT_SUCCESS) std::fill(written.begin(), written.end(), rc);
    // This pass comes before any counter or file is touched; one unconfirmed coin must hold back
    // the whole group, including files whose own coins are fine.
    for (size_t i = 0; i < coins_.size(); ++i) {
      if (written[i] != RESULT_DURABILITY_UNCERTAIN) continue;
      log_error(LOG_CMD, "UNPACK: write of DN%d.%u not confirmed durable; stopping", coins_[i].denomination,
                coins_[i].serial_number);
      wipe();
      return RESULT_DURABILITY_UNCERTAIN;
    }
    std::vector<std::string> from, to;
    for (File& f : files_) {
      // One failed coin keeps its whole file in Import, yet the file's other coins are on disk and
      // are counted.
      for (size_t i = f.first; i < f.first + f.count; ++i) {
        if (written[i] != RESULT_SUCCESS) {
          log_error(LOG_CMD, "UNPACK: failed to write DN%d.%u from %s (%d); source stays in Import",
                    coins_[i].denomination, coins_[i].serial_number, f.name.c_str(), written[i]);
          ++result_->errors;
          f.failed = true;
        } else if (duplicate_[i]) {
          ++result_->duplicates;
        } else {
          ++result_->coins_unpacked;
        }
      }
      if (f.failed) continue;
      from.push_back(f.path);
      to.push_back(std::string(imported_) + "/" + f.name);
    }
    move_to_imported(from, to);
    // Leaves the group empty, so the next files start again at index 0.
    wipe();
    return RESULT_SUCCESS;
  }

 private:
  static constexpr size_t kCoins = 1024;  // coins held for one group
  struct File {
    std::string path, name;
    size_t first, count;
    bool failed;
  };

  // One rename pass; a taken name falls back to the numbered one.
  void move_to_imported(const std::vector<std::string>& from, const std::vector<std::string>& to) {
    std::vector<const char*> f, t;
    for (size_t i = 0; i < from.size(); ++i) {
      f.push_back(from[i].c_str());
      // A target too long for a path becomes null; the entry stays in place so that both lists
      // keep the same indexes.
      t.push_back(to[i].size() < FS_PATH_SIZE ? to[i].c_str() : nullptr);
    }
    std::vector<CoreResult> moved(from.size(), RESULT_ERROR);
    fs_rename_noreplace_batch(f.data(), t.data(), f.size(), moved.data());
    // Entries with one of these two codes are retried one by one. move_aside tries the plain name
    // once more and then "-1", "-2" and so on.
    for (size_t i = 0; i < from.size(); ++i)
      if (moved[i] == RESULT_FILE_ERROR || moved[i] == RESULT_INVALID_PARAM)
        move_aside(f[i], imported_, fs_basename(f[i]));
  }

  void wipe() {
    // Must come before clear(), which sets the size to 0 but does not erase the bytes.
    if (!coins_.empty()) crypto_wipe(coins_.data(), coins_.size() * sizeof(CoinRecord));
    coins_.clear();
    targets_.clear();
    duplicate_.clear();
    files_.clear();
  }

  const ImportContext* context_;
  const char* imported_;
  UnpackResult* result_;
  // coins_, targets_ and duplicate_ run in parallel: index i is the same coin in each of them.
  std::vector<CoinRecord> coins_;
  std::vector<std::string> targets_;
  std::vector<bool> duplicate_;
  std::vector<File> files_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Classification

ImportFileKind import_classify_file(const char* path) {
  // Archives, pictures and stacks are known by extension alone; a .bin file is judged by its
  // content.
  if (path == nullptr) return IMPORT_KIND_UNRECOGNISED;
  const std::string ext = extension_of(path);
  if (ext == ".zip") return IMPORT_KIND_ZIP;
  if (ext == ".png") return IMPORT_KIND_PNG;
  if (ext == ".stack") return IMPORT_KIND_TKV1_STACK;
  if (ext != ".bin") return IMPORT_KIND_UNRECOGNISED;
  uint8_t head[4];
  size_t got = 0;
  uint64_t size = 0;
  if (!read_prefix(path, head, sizeof head, &got, &size)) return IMPORT_KIND_UNRECOGNISED;
  // Tested before the header reader is asked: a first byte of 0 in a file of at least 4 bytes
  // marks the older format.
  if (got >= 4 && head[0] == 0) return IMPORT_KIND_TKV2;
  CoinFileHeader h;
  if (coin_file_read_header(path, &h, nullptr, nullptr) != RESULT_SUCCESS) return IMPORT_KIND_UNRECOGNISED;
  if (h.kind == COIN_FILE_KIND_TYPE10 || h.encryption_type != 0) return IMPORT_KIND_ENCRYPTED;
  return h.single_coin ? IMPORT_KIND_SINGLE : IMPORT_KIND_MULTI;
}

// Answers 1 for a stack, 2 for a .bin file whose first byte is 0, and 0 for anything else,
// including null and unreadable files. The test for 2 must stay the same as in
// import_classify_file.
int import_detect_file_kind(const char* path) {
  if (path == nullptr) return 0;
  const std::string ext = extension_of(path);
  if (ext == ".stack") return 1;
  if (ext != ".bin") return 0;
  uint8_t head[4];
  size_t got = 0;
  uint64_t size = 0;
  if (!read_prefix(path, head, sizeof head, &got, &size)) return 0;
  return got >= 4 && head[0] == 0 ? 2 : 0;
}

// ---------------------------------------------------------------------------
// Current coin files

CoreResult import_read_coin_file(const char* path, const ImportContext* context, CoinRecord** coins_out,
                                 size_t* count_out) {
  if (path == nullptr || context == nullptr || coins_out == nullptr || count_out == nullptr)
    return RESULT_INVALID_PARAM;
  *coins_out = nullptr;
  *count_out = 0;
  // From here on every case ends in `break`, not `return`, so that wallet_gate_leave is reached
  // once for each successful entry.
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  const ImportFileKind kind = import_classify_file(path);
  switch (kind) {
    case IMPORT_KIND_SINGLE:  // one reader for both: the records come from one block
    case IMPORT_KIND_MULTI:
      // On success the caller owns the records and releases them with coin_records_free.
      rc = coin_file_read_multi(path, coins_out, count_out);
      break;
    case IMPORT_KIND_ZIP:
      log_warn(LOG_CMD, "ZIP extraction not implemented");
      rc = RESULT_ERROR;
      break;
    case IMPORT_KIND_PNG:
      log_warn(LOG_CMD, "PNG extraction not implemented");
      rc = RESULT_ERROR;
      break;
    // Legacy, encrypted and unrecognised files end here. The unpack run moves those kinds aside
    // before it calls this function.
    default:
      log_warn(LOG_CMD, "Unknown file type: %s", path);
      rc = RESULT_CORRUPT_FILE;
      break;
  }
  wallet_gate_leave();
  return rc;
}

CoreResult import_unpack(const ImportContext* context, UnpackResult* result) {
  if (context == nullptr || result == nullptr) return RESULT_INVALID_PARAM;
  return wallet_gated([&] { return import_unpack_folder(context, result); });
}

CoreResult import_unpack_folder(const ImportContext* context, UnpackResult* result) {
  if (context == nullptr || result == nullptr || context->wallet_path == nullptr) return RESULT_INVALID_PARAM;
  // Cleared before the first early return after the argument check, so the caller can read the
  // counters whatever the result.
  memset(result, 0, sizeof *result);
  const char* wallet = context->wallet_path;
  log_info(LOG_CMD, "UNPACK: scanning Import folder for wallet %s", wallet);
  char import[WALLET_PATH_SIZE], suspect[WALLET_PATH_SIZE], imported[WALLET_PATH_SIZE], corrupted[WALLET_PATH_SIZE],
      duplicates[WALLET_PATH_SIZE], tkv1[WALLET_PATH_SIZE], tkv2[WALLET_PATH_SIZE], trash[WALLET_PATH_SIZE],
      encrypted[WALLET_PATH_SIZE];
  CoreResult rc = wallet_folder_path(wallet, WALLET_FOLDER_IMPORT, import, sizeof import);
  if (rc != RESULT_SUCCESS) return rc;
  if (wallet_folder_path(wallet, WALLET_FOLDER_SUSPECT, suspect, sizeof suspect) != RESULT_SUCCESS ||
      wallet_folder_path(wallet, WALLET_FOLDER_IMPORTED, imported, sizeof imported) != RESULT_SUCCESS ||
      wallet_folder_path(wallet, WALLET_FOLDER_CORRUPTED, corrupted, sizeof corrupted) != RESULT_SUCCESS ||
      wallet_folder_path(wallet, WALLET_FOLDER_DUPLICATES, duplicates, sizeof duplicates) != RESULT_SUCCESS ||
      wallet_folder_path(wallet, WALLET_FOLDER_IMPORT_TKV1, tkv1, sizeof tkv1) != RESULT_SUCCESS ||
      wallet_folder_path(wallet, WALLET_FOLDER_IMPORT_TKV2, tkv2, sizeof tkv2) != RESULT_SUCCESS ||
      wallet_folder_path(wallet, WALLET_FOLDER_TRASH, trash, sizeof trash) != RESULT_SUCCESS)
    return RESULT_ERROR;
  int n = snprintf(encrypted, sizeof encrypted, "%s/%s", wallet, IMPORT_ENCRYPTED_DIR);
  if (n < 0 || (size_t)n >= sizeof encrypted) return RESULT_ERROR;
  // The folders must exist before files are renamed into them. The result is not checked here; a
  // missing folder shows up later as a failed move or write.
  for (const char* f : {tkv1, tkv2, trash, suspect, imported, corrupted, duplicates}) file_io_make_dir(f, false);

  DuplicateIndex index;
  if (context->check_duplicates) {
    collect_folder(wallet, WALLET_FOLDER_BANK, &index);
    collect_folder(wallet, WALLET_FOLDER_FRACKED, &index);
    collect_folder(wallet, WALLET_FOLDER_SUSPECT, &index);
    // Coins a recovery took into ownership and has not graded yet: an Import
    // file a killed unpack left behind is a copy of one of them.
    collect_folder(wallet, WALLET_FOLDER_GRADE, &index);
    collect_folder(wallet, WALLET_FOLDER_LIMBO, &index);
    log_info(LOG_CMD, "Duplicate index built: %d existing coins", (int)index.coins.size());
  }

  DIR* d = opendir(import);
  // An Import folder that cannot be opened means nothing to unpack: success with all counters at
  // 0.
  if (d == nullptr) return RESULT_SUCCESS;
  // The names are collected first because the loop below moves files out of this folder, and
  // whether readdir still returns entries changed during a scan is not defined.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);

  UnpackGroup group(context, imported, result);
  for (const std::string& name : names) {
    char path[FS_PATH_SIZE];
    n = snprintf(path, sizeof path, "%s/%s", import, name.c_str());
    if (n < 0 || (size_t)n >= sizeof path) continue;
    struct stat st;
    // lstat does not follow links, so symbolic links and folders stay in Import and are not
    // counted.
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++result->files_seen;
    const ImportFileKind kind = import_classify_file(path);
    // A `continue` in these cases goes on to the next file; `break` leads to the reading below.
    switch (kind) {
      case IMPORT_KIND_UNRECOGNISED:
        move_aside(path, trash, name.c_str());
        ++result->corrupted;
        log_info(LOG_CMD, "Unrecognized file moved to Trash: %s", name.c_str());
        continue;
      case IMPORT_KIND_TKV1_STACK:
        // Only a confirmed move is counted, so the counter can be lower than the number of stack
        // files seen.
        if (move_aside(path, tkv1, name.c_str()) == RESULT_SUCCESS) ++result->tkv1_parked;
        continue;
      case IMPORT_KIND_TKV2:
        if (move_aside(path, tkv2, name.c_str()) == RESULT_SUCCESS) ++result->tkv2_parked;
        continue;
      case IMPORT_KIND_ENCRYPTED:
        file_io_make_dir(encrypted, false);
        move_aside(path, encrypted, name.c_str());
        log_info(LOG_CMD, "Encrypted import file moved to Encrypted folder: %s", name.c_str());
        continue;
      default:
        break;
    }
    CoinRecord* coins = nullptr;
    size_t count = 0;
    CoreResult read = import_read_coin_file(path, context, &coins, &count);
    // A file that reads well but holds no coin is treated like an unreadable one.
    if (read != RESULT_SUCCESS || count == 0) {
      coin_records_free(coins);
      move_aside(path, corrupted, name.c_str());
      ++result->corrupted;
      continue;
    }
    // The group copies the records, so the array can be freed straight away.
    group.add_file(path, name, coins, count, &index, suspect, duplicates);
    coin_records_free(coins);
    // Only an unconfirmed write stops the run. Coins that merely failed are counted in
    // result->errors, and the next files are still handled.
    if (group.full() && group.flush() == RESULT_DURABILITY_UNCERTAIN) return RESULT_DURABILITY_UNCERTAIN;
  }
  // Writes what the last, not yet full group still holds; without this call those coins would be
  // wiped unwritten.
  if (group.flush() == RESULT_DURABILITY_UNCERTAIN) return RESULT_DURABILITY_UNCERTAIN;
  log_info(LOG_CMD, "Unpacked %d coins from %d files (%d duplicates, %d corrupted, %d TKv1, %d TKv2 parked)",
           result->coins_unpacked, result->files_seen, result->duplicates, result->corrupted, result->tkv1_parked,
           result->tkv2_parked);
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Legacy readers

void legacy_coins_free(LegacyCoin* coins, size_t count) {
  // The number of coins a parser returned is enough as `count`: it wiped or never filled the slots
  // behind them.
  if (coins == nullptr) return;
  crypto_wipe(coins, count * sizeof(LegacyCoin));
  free(coins);
}

CoreResult import_parse_stack(const char* text, size_t length, LegacyCoin** coins_out, size_t* count_out) {
  if (text == nullptr || coins_out == nullptr || count_out == nullptr) return RESULT_INVALID_PARAM;
  *coins_out = nullptr;
  *count_out = 0;
  if (length < 1 || length > (size_t)IMPORT_STACK_MAX_BYTES) return RESULT_CORRUPT_FILE;
  const char* end = text + length;
  const char* at = find_text(text, end, "\"tavisk\"");
  if (at == nullptr) at = find_text(text, end, "\"tk\"");
  if (at == nullptr) {
    log_error(LOG_CMD, "No tavisk array in stack file");
    return RESULT_CORRUPT_FILE;
  }
  // The first bracket after the key opens the coin array; whatever stands between the two is not
  // examined.
  const char* bracket = static_cast<const char*>(memchr(at, '[', (size_t)(end - at)));
  if (bracket == nullptr) return RESULT_CORRUPT_FILE;
  // The loop below stops at this number, so the array cannot overflow. The count may be too high,
  // since objects that are refused are included.
  const size_t capacity = count_occurrences(bracket, end, "\"sn\"");
  if (capacity == 0) return RESULT_CORRUPT_FILE;
  LegacyCoin* coins = static_cast<LegacyCoin*>(calloc(capacity, sizeof(LegacyCoin)));
  if (coins == nullptr) return RESULT_MEMORY_ERROR;
  Scanner s{bracket + 1, end};
  size_t taken = 0;
  while (taken < capacity) {
    if (s.next_member(']') != 0 || *s.p != '{') break;  // ']' or a non-object element ends the walk
    // A refused coin does not advance `taken`, so the next one reuses its slot. With three coins
    // of which the second lacks "an", the third goes to slot 1 and the count is 2.
    LegacyCoin& slot = coins[taken];
    memset(&slot, 0, sizeof slot);
    bool has_sn = false, has_an = false;
    const bool complete = read_stack_coin(&s, &slot, &has_sn, &has_an);
    if (complete && has_sn && has_an && slot.serial_number >= 1 && slot.serial_number <= IMPORT_LEGACY_SN_MAX) {
      slot.kind = (uint8_t)(slot.serial_number <= 6291456 ? 0 : 2);
      slot.generation = 1;
      ++taken;
    } else {
      crypto_wipe(&slot, sizeof slot);
    }
    // After a cut-off or malformed object the scanner's position means nothing, so the walk ends;
    // coins taken before it are kept.
    if (!complete) break;
  }
  if (taken == 0) {
    legacy_coins_free(coins, capacity);
    return RESULT_CORRUPT_FILE;
  }
  *coins_out = coins;
  *count_out = taken;
  return RESULT_SUCCESS;
}

CoreResult import_parse_tkv2(const uint8_t* bytes, size_t length, LegacyCoin** coins_out, size_t* count_out) {
  // Null is accepted with length 0 only, and that case then fails the header check.
  if ((bytes == nullptr && length > 0) || coins_out == nullptr || count_out == nullptr) return RESULT_INVALID_PARAM;
  *coins_out = nullptr;
  *count_out = 0;
  if (length < (size_t)IMPORT_TKV2_HEADER_SIZE) return RESULT_CORRUPT_FILE;
  const size_t data = length - IMPORT_TKV2_HEADER_SIZE;
  // The data must be a whole number of records and at least one; a partial record refuses the
  // whole file.
  if (data == 0 || data % IMPORT_TKV2_RECORD_SIZE != 0) {
    log_error(LOG_CMD, "TK2 file has invalid data size: %ld", (long)data);
    return RESULT_CORRUPT_FILE;
  }
  const size_t records = data / IMPORT_TKV2_RECORD_SIZE;
  LegacyCoin* coins = static_cast<LegacyCoin*>(calloc(records, sizeof(LegacyCoin)));
  if (coins == nullptr) return RESULT_MEMORY_ERROR;
  size_t taken = 0;
  for (size_t r = 0; r < records; ++r) {
    const uint8_t* rec = bytes + IMPORT_TKV2_HEADER_SIZE + r * IMPORT_TKV2_RECORD_SIZE;
    // The serial number is three bytes, big-endian: 00 01 02 gives 256 + 2 = 258.
    const uint32_t sn = (uint32_t)rec[0] << 16 | (uint32_t)rec[1] << 8 | rec[2];
    // A record with serial number 0 holds no coin. `taken` does not advance, so the result has no
    // gaps.
    if (sn == 0) continue;
    LegacyCoin& c = coins[taken++];
    c.serial_number = sn;
    c.kind = 0;
    c.generation = 2;
    // Copies the block for all nodes at once. The offset plus sizeof c.an must fit in
    // IMPORT_TKV2_RECORD_SIZE, or the last record would be read past the end of the buffer.
    memcpy(c.an, rec + IMPORT_TKV2_AN_OFFSET, sizeof c.an);
  }
  if (taken == 0) {
    legacy_coins_free(coins, records);
    return RESULT_CORRUPT_FILE;
  }
  *coins_out = coins;
  *count_out = taken;
  return RESULT_SUCCESS;
}

static CoreResult read_whole(const char* path, const char* label, size_t max, std::vector<uint8_t>* out) {
  CoreResult rc = file_io_read_file(path, out, max);
  // A missing file is logged and answered with RESULT_FILE_ERROR, whichever of the two codes the
  // read gave. Other failures keep their own code.
  if (rc == RESULT_NOT_FOUND || (rc == RESULT_FILE_ERROR && !file_io_exists(path))) {
    log_error(LOG_CMD, "Cannot open %s file: %s", label, path);
    return RESULT_FILE_ERROR;
  }
  return rc;
}

// Reads a legacy coin file whole (at most IMPORT_STACK_MAX_BYTES) and hands the bytes to `parse`;
// the bytes hold secrets and are wiped once parsed. *coins_out is owned by the caller.
template <typename Parse>
static CoreResult import_read_legacy_file(const char* path, const char* label, LegacyCoin** coins_out,
                                          size_t* count_out, Parse parse) {
  if (path == nullptr || coins_out == nullptr || count_out == nullptr) return RESULT_INVALID_PARAM;
  *coins_out = nullptr;
  *count_out = 0;
  std::vector<uint8_t> bytes;
  CoreResult rc = read_whole(path, label, (size_t)IMPORT_STACK_MAX_BYTES, &bytes);
  if (rc != RESULT_SUCCESS) return rc;
  if (bytes.empty()) return RESULT_CORRUPT_FILE;
  // `parse` fills *coins_out and *count_out itself through the caller's lambda; only its code
  // comes back here.
  rc = parse(bytes);
  crypto_wipe(bytes.data(), bytes.size());
  return rc;
}

CoreResult import_read_stack_file(const char* path, LegacyCoin** coins_out, size_t* count_out) {
  // The length is passed along because the bytes have no terminating zero.
  return import_read_legacy_file(path, "stack", coins_out, count_out, [&](const std::vector<uint8_t>& bytes) {
    return import_parse_stack(reinterpret_cast<const char*>(bytes.data()), bytes.size(), coins_out, count_out);
  });
}

CoreResult import_read_tkv2_file(const char* path, LegacyCoin** coins_out, size_t* count_out) {
  return import_read_legacy_file(path, "TK2", coins_out, count_out, [&](const std::vector<uint8_t>& bytes) {
    return import_parse_tkv2(bytes.data(), bytes.size(), coins_out, count_out);
  });
}

// ---------------------------------------------------------------------------
// Legacy values

uint32_t legacy_coin_value_from_sn(uint32_t sn) {
  // The tests rely on rising limits: each one needs only its upper bound. 2097152 is worth 1,
  // 2097153 is worth 5, and anything above 16777216 is worth 0.
  if (sn == 0) return 0;
  if (sn <= 2097152) return 1;
  if (sn <= 4194304) return 5;
  if (sn <= 6291456) return 25;
  if (sn <= 14680064) return 100;
  if (sn <= 16777216) return 250;
  return 0;
}

uint64_t legacy_coin_value_units(const LegacyCoin* coin, int generation) {
  if (coin == nullptr) return 0;
  // Generation 2 has one fixed value whatever the serial number. The `generation` argument
  // decides, not the field in the coin.
  if (generation == 2) return 8512500000ull;
  // Widened before the multiplication, so the product is computed in 64 bits.
  return (uint64_t)legacy_coin_value_from_sn(coin->serial_number) * UNITS_PER_TK;
}

// Kind 0 spans the serial numbers worth 1, 5 and 25, kind 2 those worth 100 and 250. The limit
// 6291456 is also used in import_parse_stack and must stay the same there.
int legacy_coin_kind_from_sn(uint32_t sn) {
  if (sn >= 1 && sn <= 6291456) return 0;
  if (sn >= 6291457 && sn <= 16777216) return 2;
  return -1;
}

// Reads the coin files of three folders on each call, so it is costly in a loop. Unlike the unpack
// run it leaves out Grade and Limbo: a coin found only there gives 0.
int import_sn_in_wallet(const char* wallet, int8_t denomination, uint32_t serial_number) {
  if (wallet == nullptr) return 0;
  DuplicateIndex index;
  collect_folder(wallet, WALLET_FOLDER_BANK, &index);
  collect_folder(wallet, WALLET_FOLDER_FRACKED, &index);
  collect_folder(wallet, WALLET_FOLDER_SUSPECT, &index);
  return index.contains(denomination, serial_number) ? 1 : 0;
}
