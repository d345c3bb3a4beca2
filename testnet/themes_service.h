// Stand-in for the maker's themes web service: one HTTPS listener on a
// loopback address serving, under the base "https://<ip>:<port>/themes/",
// the catalogue "index.json" with its detached Ed25519 signature
// "index.json.sig", and any other files a test lays out there (packs,
// thumbnails, fonts). Knobs break the catalogue the ways a client must
// survive: 404, a short or long signature, a wrong signature, a catalogue
// above 1 MiB.
//
// Every service signs with the simulated world's one fixed key pair, a test
// fixture that lives here only; its public half is in
// testnet/themes_service_key.pub, which a build of the desktop program names
// as its catalogue key to take the world's themes.
//
// Built on the simulated file service (its TLS listener and test CA), so a
// client trusts it after testnet_tls_ca_install. Every function may be called
// from any thread; a knob applies to the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"

// Port of the product value of the themes base (ombrix-testnet serves it).
enum { THEMES_SERVICE_PORT_DEFAULT = 44390 };

// What the service does to the catalogue and its signature.
enum : int {
  THEMES_SERVICE_NORMAL = 0,
  THEMES_SERVICE_CATALOG_404 = 1,       // "index.json" answers 404
  THEMES_SERVICE_SIGNATURE_63 = 2,      // the signature loses its last byte
  THEMES_SERVICE_SIGNATURE_65 = 3,      // the signature gains a byte
  THEMES_SERVICE_SIGNATURE_WRONG = 4,   // a signature of the right length over other bytes
  THEMES_SERVICE_SIGNATURE_404 = 5,     // "index.json.sig" answers 404
  THEMES_SERVICE_CATALOG_OVERSIZE = 6,  // the catalogue padded with blanks to 1 MiB + 1 byte
  THEMES_SERVICE_NO_ANSWER = 7,         // every connection is held without an answer until the stop
  THEMES_SERVICE_PREVIOUS_CATALOG = 8,  // the catalogue published before the current one, validly signed
};

// How themes_service_put_file_changed serves a file.
enum : int {
  THEMES_FILE_AS_GIVEN = 0,
  THEMES_FILE_ONE_BYTE_MORE = 1,  // the bytes and one more
  THEMES_FILE_ALTERED = 2,        // the same length with the middle byte flipped
};

// Thumbnail formats themes_service_put_thumbnail makes.
enum : int {
  THEMES_THUMBNAIL_PNG = 0,   // an 8 x 8 grey PNG
  THEMES_THUMBNAIL_JPEG = 1,  // a 1 x 1 grey baseline JPEG
  THEMES_THUMBNAIL_GIF = 2,   // a 1 x 1 GIF
};

struct ThemesService;

// ip: a 127.x.y.z address, or null / "" for a free one; port 0: the default.
// RESULT_ERROR when the key, certificate or port cannot be made.
CoreResult themes_service_start(const char* ip, int port, ThemesService** out);
void themes_service_stop(ThemesService* service);

// The themes base, ending in "/themes/"; lives as long as the service.
const char* themes_service_base(const ThemesService* service);
// The public key the catalogue is signed with.
void themes_service_public_key(const ThemesService* service, uint8_t out32[32]);

// Publishes the world's own themes: a catalogue (generation 1) of
// THEMES_WORLD_COUNT packs, each a theme text with its palette, and their
// PNG thumbnails.
enum { THEMES_WORLD_COUNT = 2 };
CoreResult themes_service_publish_world(ThemesService* service);
// The id and label of the world's theme `index` (0 .. THEMES_WORLD_COUNT-1).
const char* themes_world_id(int index);
const char* themes_world_label(int index);

// Publishes the catalogue (copied) and its signature, as the knob says.
CoreResult themes_service_put_catalog(ThemesService* service, const void* bytes, size_t length);
// Publishes any other file under the base, e.g. "<id>/<version>/theme.zip"
// or "fonts/<file>".
void themes_service_put_file(ThemesService* service, const char* name, const void* bytes, size_t length);
void themes_service_remove_file(ThemesService* service, const char* name);
// Publishes `bytes` changed as `how` says (THEMES_FILE_*).
void themes_service_put_file_changed(ThemesService* service, const char* name, const void* bytes, size_t length,
                                     int how);
// A thumbnail in `format` (THEMES_THUMBNAIL_*) of exactly `size` bytes, padded
// with blocks the decoders skip (PNG and JPEG stay decodable); a size below
// the format's smallest image gives the smallest image. The bytes published.
std::string themes_service_put_thumbnail(ThemesService* service, const char* name, int format, size_t size);
void themes_service_set_knob(ThemesService* service, int knob);
// Requests served so far (any path, any answer).
uint32_t themes_service_request_count(const ThemesService* service);
