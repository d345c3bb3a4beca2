#include "testnet/themes_service.h"

#include <cstring>
#include <mutex>
#include <string>

#include "core/crypto.h"
#include "testnet/file_service.h"

namespace {
constexpr size_t kCatalogMax = 1048576;
constexpr const char* kIndex = "index.json";
constexpr const char* kSignature = "index.json.sig";
}  // namespace

struct ThemesService {
  FileService* files = nullptr;
  std::string base;
  uint8_t seed[32];
  uint8_t public_key[32];
  std::mutex mutex;  // guards catalog and knob
  std::string catalog;
  bool has_catalog = false;
  int knob = THEMES_SERVICE_NORMAL;
};

// Lays the catalogue and its signature out as the knob says.
static void publish_locked(ThemesService* s) {
  testnet_file_service_unpublish(s->files, kIndex);
  testnet_file_service_unpublish(s->files, kSignature);
  if (!s->has_catalog) return;
  std::string body = s->catalog;
  if (s->knob == THEMES_SERVICE_CATALOG_OVERSIZE && body.size() <= kCatalogMax) body.append(kCatalogMax + 1 - body.size(), ' ');
  uint8_t sig[64];
  std::string signed_bytes = s->knob == THEMES_SERVICE_SIGNATURE_WRONG ? body + " " : body;
  if (crypto_ed25519_sign(s->seed, signed_bytes.data(), signed_bytes.size(), sig) != RESULT_SUCCESS) return;
  std::string signature(reinterpret_cast<const char*>(sig), sizeof sig);
  if (s->knob == THEMES_SERVICE_SIGNATURE_63) signature.pop_back();
  if (s->knob == THEMES_SERVICE_SIGNATURE_65) signature.push_back('\0');
  if (s->knob != THEMES_SERVICE_CATALOG_404) testnet_file_service_publish(s->files, kIndex, body.data(), body.size());
  if (s->knob != THEMES_SERVICE_SIGNATURE_404)
    testnet_file_service_publish(s->files, kSignature, signature.data(), signature.size());
}

CoreResult themes_service_start(const char* ip, int port, ThemesService** out) {
  if (!out) return RESULT_INVALID_PARAM;
  *out = nullptr;
  ThemesService* s = new ThemesService();
  if (crypto_ed25519_keypair(s->seed, s->public_key) != RESULT_SUCCESS) {
    delete s;
    return RESULT_ERROR;
  }
  FileServiceOptions options{};
  options.ip = ip;
  options.port_base = port ? port : THEMES_SERVICE_PORT_DEFAULT;
  options.node_count = 1;
  options.path_prefix = "/themes/";
  CoreResult rc = testnet_file_service_start(&options, &s->files);
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(s->seed, sizeof s->seed);
    delete s;
    return rc;
  }
  char url[128];
  testnet_file_service_url(s->files, 0, "/themes/", url, sizeof url);
  s->base = url;
  *out = s;
  return RESULT_SUCCESS;
}

void themes_service_stop(ThemesService* service) {
  if (!service) return;
  testnet_file_service_stop(service->files);
  crypto_wipe(service->seed, sizeof service->seed);
  delete service;
}

const char* themes_service_base(const ThemesService* service) { return service ? service->base.c_str() : ""; }

void themes_service_public_key(const ThemesService* service, uint8_t out32[32]) {
  if (service && out32) memcpy(out32, service->public_key, 32);
}

CoreResult themes_service_put_catalog(ThemesService* service, const void* bytes, size_t length) {
  if (!service || (!bytes && length > 0)) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(service->mutex);
  service->catalog.assign(static_cast<const char*>(bytes), length);
  service->has_catalog = true;
  publish_locked(service);
  return RESULT_SUCCESS;
}

void themes_service_put_file(ThemesService* service, const char* name, const void* bytes, size_t length) {
  if (service) testnet_file_service_publish(service->files, name, bytes, length);
}

void themes_service_remove_file(ThemesService* service, const char* name) {
  if (service) testnet_file_service_unpublish(service->files, name);
}

void themes_service_set_knob(ThemesService* service, int knob) {
  if (!service) return;
  std::lock_guard<std::mutex> lock(service->mutex);
  service->knob = knob;
  testnet_file_service_set_node_mode(service->files, 0,
                                     knob == THEMES_SERVICE_NO_ANSWER ? FILE_SERVICE_NO_ANSWER : FILE_SERVICE_NORMAL, 0,
                                     nullptr);
  publish_locked(service);
}

uint32_t themes_service_request_count(const ThemesService* service) {
  return service ? testnet_file_service_request_count(service->files, 0) : 0;
}
