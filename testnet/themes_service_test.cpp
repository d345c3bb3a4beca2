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

// Whether `sig` is an Ed25519 signature of `text` under `key`.
bool signs(const uint8_t key[32], const std::string& text, const std::string& sig) {
  return crypto_ed25519_verify(key, text.data(), text.size(), reinterpret_cast<const uint8_t*>(sig.data()));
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
  EXPECT_TRUE(signs(key, catalog, sig.body));

  themes_service_set_knob(service, THEMES_SERVICE_SIGNATURE_63);
  EXPECT_EQ(get(service, "index.json.sig").body.size(), 63u);
  themes_service_set_knob(service, THEMES_SERVICE_SIGNATURE_65);
  EXPECT_EQ(get(service, "index.json.sig").body.size(), 65u);
  themes_service_set_knob(service, THEMES_SERVICE_SIGNATURE_WRONG);
  sig = get(service, "index.json.sig");
  ASSERT_EQ(sig.body.size(), 64u);
  EXPECT_FALSE(signs(key, catalog, sig.body));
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

TEST(ThemesService, ServesChangedFilesThumbnailsAndThePreviousCatalogue) {
  ASSERT_EQ(testnet_tls_ca_install(), RESULT_SUCCESS);
  ThemesService* service = nullptr;
  ASSERT_EQ(themes_service_start(nullptr, 0, &service), RESULT_SUCCESS);
  uint8_t key[32];
  themes_service_public_key(service, key);

  const std::string pack = "0123456789";
  struct Changed {
    int how;
    std::string served;
  };
  for (const Changed& c : {Changed{THEMES_FILE_AS_GIVEN, pack}, Changed{THEMES_FILE_ONE_BYTE_MORE, pack + "x"},
                           Changed{THEMES_FILE_ALTERED, "0123446789"}}) {  // the middle byte's low bit flipped
    SCOPED_TRACE(c.how);
    themes_service_put_file_changed(service, "p/theme.zip", pack.data(), pack.size(), c.how);
    const Got got = get(service, "p/theme.zip");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.served);
  }

  struct Thumb {
    int format;
    size_t size;
    std::string starts;
  };
  const Thumb thumbs[] = {
      {THEMES_THUMBNAIL_PNG, 3000, std::string("\x89PNG\r\n\x1a\n", 8)},
      {THEMES_THUMBNAIL_PNG, 3u << 20, std::string("\x89PNG\r\n\x1a\n", 8)},
      {THEMES_THUMBNAIL_JPEG, 70000, std::string("\xFF\xD8\xFF", 3)},
      {THEMES_THUMBNAIL_JPEG, 300, std::string("\xFF\xD8\xFF", 3)},
      {THEMES_THUMBNAIL_GIF, 100, "GIF89a"},
  };
  for (const Thumb& t : thumbs) {
    SCOPED_TRACE(testing::Message() << t.format << " " << t.size);
    const std::string bytes = themes_service_put_thumbnail(service, "p/thumb.png", t.format, t.size);
    EXPECT_EQ(bytes.size(), t.size);
    EXPECT_EQ(bytes.compare(0, t.starts.size(), t.starts), 0);
    EXPECT_EQ(get(service, "p/thumb.png").body, bytes);
  }
  // Too small a size gives the format's smallest image.
  EXPECT_LT(themes_service_put_thumbnail(service, "p/thumb.png", THEMES_THUMBNAIL_PNG, 1).size(), 200u);

  const std::string older = "{\"generation\":1}", newer = "{\"generation\":2}";
  ASSERT_EQ(themes_service_put_catalog(service, older.data(), older.size()), RESULT_SUCCESS);
  ASSERT_EQ(themes_service_put_catalog(service, newer.data(), newer.size()), RESULT_SUCCESS);
  EXPECT_EQ(get(service, "index.json").body, newer);
  themes_service_set_knob(service, THEMES_SERVICE_PREVIOUS_CATALOG);
  EXPECT_EQ(get(service, "index.json").body, older);
  const Got sig = get(service, "index.json.sig");
  ASSERT_EQ(sig.body.size(), 64u);
  EXPECT_TRUE(signs(key, older, sig.body));
  themes_service_stop(service);
}

}  // namespace
