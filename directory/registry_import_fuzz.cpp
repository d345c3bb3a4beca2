// libFuzzer target: registry_import_server, which registers the content
// server a received message names (the stripe target bytes, host and port
// come from the sender). Input: the target's first ten bytes, the port (two
// bytes, big-endian), then the host text. Runs against a real registry file
// in the scratch folder, started afresh every 512 inputs. Traps when an import
// succeeds with another host or port than asked, answers a row without an id,
// or a repeated import of the same server answers another row.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/fuzz_test_support.h"
#include "directory/server_registry.h"
#include "directory/server_registry_db.h"

using fuzz_scratch::check;

namespace {

const std::string& registry_folder() {
  static const std::string folder = fuzz_scratch::path("registry/x").substr(0, fuzz_scratch::path("registry/x").size() - 2);
  return folder;
}

void registry_fresh() {
  registry_close();
  std::error_code ignored;
  std::filesystem::remove_all(registry_folder(), ignored);
  std::filesystem::create_directories(registry_folder(), ignored);
  check(registry_open(registry_folder().c_str()) == RESULT_SUCCESS);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::quiet_logs();
  registry_fresh();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int runs = 0;
  if (size < 12) return 0;
  if (++runs % 512 == 0) registry_fresh();
  uint8_t target[ENDPOINT_KEY_REF_SIZE] = {};
  memcpy(target, data, 10);
  const uint16_t port = (uint16_t)(data[10] << 8 | data[11]);
  const std::string host(reinterpret_cast<const char*>(data + 12), strnlen(reinterpret_cast<const char*>(data + 12), size - 12));
  RegistryServer row;
  RegistryOutcome outcome;
  if (registry_import_server(target, host.c_str(), port, &row, &outcome) != RESULT_SUCCESS) return 0;
  check(row.server_id > 0 && row.endpoint.port == port && strcmp(row.endpoint.host, host.c_str()) == 0);
  RegistryServer again;
  check(registry_import_server(target, host.c_str(), port, &again, &outcome) == RESULT_SUCCESS);
  check(again.server_id == row.server_id);
  return 0;
}
