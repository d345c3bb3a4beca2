#include "testnet/themes_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/crypto.h"
#include "core/http_client.h"
#include "testnet/file_service.h"

namespace {

struct Got {
  CoreResult rc;
  int status;
  std::string body;
};

Got get(const ThemesService* service, const std::string& name) {
  std::string url = std::string(themes_service_base(service)) + name;
  HttpTimeouts timeouts{10, 5};
  char* body = nullptr;
  size_t length = 0;
  int status = 0;
  CoreResult rc = http_get_with_status(url.c_str(), &timeouts, &body, &length, &status);
  Got g{rc, status, body ? std::string(body, length) : std::string()};
  free(body);
  return g;
}

TEST(ThemesService, ServesASignedCatalogueAndItsKnobs) {
  ASSERT_EQ(testnet_tls_ca_install(), RESULT_SUCCESS);
  ThemesService* service = nullptr;
  ASSERT_EQ(themes_service_start(nullptr, 0, &service), RESULT_SUCCESS);
  std::string base = themes_service_base(service);
  EXPECT_EQ(base.compare(0, 12, "https://127."), 0);
  EXPECT_EQ(base.substr(base.size() - 8), "/themes/");
  uint8_t key[32];
  themes_service_public_key(service, key);

  const std::string catalog = "{\"schema\":1}";
  ASSERT_EQ(themes_service_put_catalog(service, catalog.data(), catalog.size()), RESULT_SUCCESS);
  Got index = get(service, "index.json"), sig = get(service, "index.json.sig");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.body, catalog);
  ASSERT_EQ(sig.body.size(), 64u);
  EXPECT_TRUE(crypto_ed25519_verify(key, catalog.data(), catalog.size(),
                                    reinterpret_cast<const uint8_t*>(sig.body.data())));

  themes_service_set_knob(service, THEMES_SERVICE_SIGNATURE_63);
  EXPECT_EQ(get(service, "index.json.sig").body.size(), 63u);
  themes_service_set_knob(service, THEMES_SERVICE_SIGNATURE_65);
  EXPECT_EQ(get(service, "index.json.sig").body.size(), 65u);
  themes_service_set_knob(service, THEMES_SERVICE_SIGNATURE_WRONG);
  sig = get(service, "index.json.sig");
  ASSERT_EQ(sig.body.size(), 64u);
  EXPECT_FALSE(crypto_ed25519_verify(key, catalog.data(), catalog.size(),
                                     reinterpret_cast<const uint8_t*>(sig.body.data())));
  themes_service_set_knob(service, THEMES_SERVICE_CATALOG_OVERSIZE);
  EXPECT_EQ(get(service, "index.json").body.size(), 1048577u);
  themes_service_set_knob(service, THEMES_SERVICE_CATALOG_404);
  EXPECT_EQ(get(service, "index.json").status, 404);

  themes_service_put_file(service, "ocean/1.0/theme.zip", "zip", 3);
  Got pack = get(service, "ocean/1.0/theme.zip");
  EXPECT_EQ(pack.status, 200);
  EXPECT_EQ(pack.body, "zip");
  themes_service_remove_file(service, "ocean/1.0/theme.zip");
  EXPECT_EQ(get(service, "ocean/1.0/theme.zip").status, 404);
  EXPECT_EQ(get(service, "../service/x").status, 404);
  EXPECT_GE(themes_service_request_count(service), 9u);
  themes_service_stop(service);
}

}  // namespace
