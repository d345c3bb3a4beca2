// libFuzzer target: the receive side's rebuild of an object from downloaded
// stripe files (stripe_files_rebuild_scratch). The first byte picks the case:
// - even: a round trip. The rest is d, the stripe to lose, a truncation and
//   the object; the object is striped with the sender's own writers, the
//   files are written, one is lost or cut, and the rebuild must give the
//   object back (or refuse a cut stripe it reads).
// - odd: stripe files of any content. The rest is d, the missing stripe, the
//   parity index, the object size and the bytes shared out among the files.
// Traps when a rebuild hands back other bytes than the object, succeeds with
// a file of another size, or leaves a temporary file or a destination behind
// after a refusal.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/fuzz_test_support.h"
#include "transfer/object_receive.h"
#include "transfer/stripe.h"

namespace {

using fuzz_scratch::check;

std::string stripe_path(int i) { return fuzz_scratch::path("stripes/" + std::to_string(i) + ".bin"); }

// Files in the destination's folder other than the destination itself.
int strays(const std::string& folder, const std::string& keep) {
  int n = 0;
  DIR* d = opendir(folder.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != keep) n++;
  }
  closedir(d);
  return n;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  fclose(f);
  return out;
}

struct Outcome {
  CoreResult rc;
  uint32_t rebuilt;
  std::vector<uint8_t> bytes;  // the destination's, on success
};

// Runs the rebuild over the files named (empty: absent) and checks what it
// leaves in the destination folder.
Outcome rebuild(const std::vector<std::string>& paths, int d, int parity, uint64_t size, const uint8_t* sha) {
  const char* p[25] = {};
  for (size_t i = 0; i < paths.size() && i < 25; i++) p[i] = paths[i].c_str();
  const std::string folder = fuzz_scratch::folder() + "/out";
  const std::string destination = folder + "/object.bin";
  Outcome o{};
  char error[256] = {};
  o.rc = stripe_files_rebuild_scratch(p, d, parity, size, sha, destination.c_str(), &o.rebuilt, error, sizeof error);
  struct stat st;
  if (o.rc == RESULT_SUCCESS) {
    o.bytes = read_all(destination);
    check(o.bytes.size() == size && o.rebuilt <= 1);
  } else {
    check(lstat(destination.c_str(), &st) != 0 && o.rebuilt == 0);
  }
  check(strays(folder, "object.bin") == 0);
  unlink(destination.c_str());
  for (int i = 0; i < 25; i++) unlink(stripe_path(i).c_str());
  return o;
}

// d, the stripe to lose (d: the parity; d + 1: none), a cut (0: none; else
// the stripe (cut - 1) % (d + 1) loses its last byte), then the object.
void round_trip(const uint8_t* bytes, size_t size) {
  if (size < 4) return;
  const int d = STRIPE_MIN_DATA + bytes[0] % STRIPE_MAX_DATA;
  const int lose = bytes[1] % (d + 2);
  const int cut = bytes[2] == 0 ? -1 : (bytes[2] - 1) % (d + 1);
  const uint8_t* object = bytes + 3;
  const size_t length = size - 3;

  uint8_t* stripes[25] = {};
  size_t lengths[25] = {};
  if (stripe_split(object, length, d, stripes, lengths) != RESULT_SUCCESS) return;
  uint8_t* parity = nullptr;
  size_t parity_length = 0;
  check(stripe_parity_build(stripes, lengths, d, &parity, &parity_length) == RESULT_SUCCESS);
  std::vector<std::string> paths(25);
  for (int i = 0; i <= d; i++) {
    if (i == lose) continue;
    const uint8_t* data = i < d ? stripes[i] : parity;
    size_t n = i < d ? lengths[i] : parity_length;
    if (i == cut && n > 0) n--;
    paths[i] = stripe_path(i);
    check(fuzz_scratch::write(paths[i], data, n));
  }
  for (int i = 0; i < d; i++) stripe_buffer_free(stripes[i]);
  stripe_buffer_free(parity);

  uint8_t sha[32];
  sha256(object, length, sha);
  const Outcome o = rebuild(paths, d, d, length, sha);
  // A stripe the rebuild reads: every data stripe but the lost one, and the
  // parity when a data stripe is lost.
  const bool cut_read = cut >= 0 && cut != lose && (cut < d || lose < d);
  if (cut_read) {
    check(o.rc != RESULT_SUCCESS);
  } else {
    check(o.rc == RESULT_SUCCESS);
    check(memcmp(o.bytes.data(), object, length) == 0);
    check(o.rebuilt == (lose < d ? 1u : 0u));
  }
}

// d, the missing data stripe (d or more: none), the parity index, the object
// size (two bytes), then the bytes shared out among the d + 1 files.
void any_files(const uint8_t* bytes, size_t size) {
  if (size < 5) return;
  const int d = STRIPE_MIN_DATA + bytes[0] % STRIPE_MAX_DATA;
  const int missing = bytes[1] % 25;
  const int parity = bytes[2] % 26;  // 25 is out of range
  const uint64_t object_size = (uint64_t)bytes[3] << 8 | bytes[4];
  const uint8_t* rest = bytes + 5;
  const size_t rest_size = size - 5;
  const size_t share = rest_size / (d + 1);
  std::vector<std::string> paths(25);
  for (int i = 0; i <= d; i++) {
    const int index = i < d ? i : (parity < 25 ? parity : 24);
    if (i < d && i == missing) continue;
    paths[index] = stripe_path(index);
    const size_t n = i < d ? share : rest_size - share * d;
    check(fuzz_scratch::write(paths[index], rest + share * i, n));
  }
  rebuild(paths, d, parity, object_size, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz_scratch::Case kCases[] = {round_trip, any_files};
  return fuzz_scratch::dispatch(kCases, data, size);
}
