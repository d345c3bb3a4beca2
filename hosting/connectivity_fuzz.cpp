// libFuzzer target for the connectivity-test reply readers: the input as a
// probe reply (first byte 0) or an upload reply (first byte 1). An accepted
// probe gives a public address that reads back the same and a verdict of 0
// or 1, and the reply is exactly the form rebuilt from them; an accepted
// upload reply is exactly one of the two byte-count lines.

#include <cstdint>
#include <cstring>
#include <string>

#include "core/fuzz_test_support.h"
#include "hosting/connectivity.h"

namespace {

using fuzz_scratch::check;

constexpr const char* kNonce = "00112233445566778899aabbccddeeff";

void fuzz_probe(const uint8_t* data, size_t size) {
  char ip[64];
  int reachable = -1;
  if (hosting_probe_reply_read(data, size, kNonce, ip, sizeof ip, &reachable) != 1) return;
  check(reachable == 0 || reachable == 1);
  check(hosting_public_ipv4_valid(ip) == 1);
  const std::string rebuilt =
      std::string("version=1\nnonce=") + kNonce + "\nip=" + ip + "\nreachable=" + (reachable ? "1" : "0") + "\n";
  check(rebuilt.size() == size && memcmp(rebuilt.data(), data, size) == 0);
}

void fuzz_upload(const uint8_t* data, size_t size) {
  const size_t sizes[] = {HOSTING_TEST_PATH_BYTES, HOSTING_TEST_SCRIPT_BYTES};
  int accepted = 0;
  for (size_t transfer : sizes) accepted += hosting_upload_reply_ok(data, size, transfer);
  check(accepted <= 1);
  if (accepted) check(size >= 7 && memcmp(data, "bytes=", 6) == 0 && data[size - 1] == '\n');
}

const fuzz_scratch::Case kCases[] = {fuzz_probe, fuzz_upload};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_scratch::dispatch(kCases, data, size);
}
