// The update manifest the maker publishes on the nodes' file service
// ("ombrix_client_manifest"), and the rules every updater input obeys.
//
// Two generations exist. The component manifest (v2) is strict JSON naming
// three components (client, server, themes) with the size and SHA-256 of
// every file; it is validated member by member into an UpdateManifest and
// its key values are checked once more against the raw text. The legacy
// manifest is searched for keys, not parsed, and names one client package
// and the three server programs; only the client download reads it.
//
// Also here: the relative path rule for every file name from outside, the
// allowed download base for every URL (the download-site root is a setting
// whose product value lies on this machine), and the JSON tree rule.
//
// Nothing here keeps state except the download-site root (under a mutex);
// every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updates/update_json.h"

// ---------------------------------------------------------------------------
// Components and their published files

// Indexes of the manifest's components and of component records; on disk
// through the record paths (never renumber).
enum ComponentKind : uint32_t { COMPONENT_CLIENT = 0, COMPONENT_SERVER = 1, COMPONENT_THEMES = 2 };
enum { COMPONENT_KIND_COUNT = 3 };

enum : uint64_t { UPDATE_FILE_SIZE_MAX = 134217728 };  // 128 MiB, any published file
enum : size_t {
  UPDATE_MANIFEST_MAX_BYTES = 65536,
  UPDATE_JSON_MAX_DEPTH = 12,  // a non-empty container this deep is refused
  UPDATE_SHA256_HEX_LENGTH = 64,
  UPDATE_NAME_MAX = 255,  // a file name or relative path from outside
};

// Names the published manifest gives the files (slots 0, 1, 2 of the server).
#define UPDATE_CLIENT_LOGICAL_NAME "Ombrix.exe"
#define UPDATE_THEMES_LOGICAL_NAME "themes.zip"
#define UPDATE_MANIFEST_SERVER_NAME "ombrix-server.exe"
#define UPDATE_MANIFEST_SUPERVISOR_NAME "ombrix-host-supervisor.exe"
#define UPDATE_MANIFEST_CONTROL_NAME "ombrix-server-control.exe"
#define UPDATE_MANIFEST_MESSAGE "Invalid or incompatible manifest v2"

struct ManifestFile {
  char logical_name[64];  // staged and installed under this name
  char file[256];         // name under the download base
  char sha256[65];        // 64 hexadecimal digits as published
  uint64_t size;          // 1 .. UPDATE_FILE_SIZE_MAX
};

struct ManifestComponent {
  char version[32];
  char min_client[32];      // server only
  char fonts_notice[1024];  // themes only
  ManifestFile files[3];
  uint64_t file_count;  // 0 absent, 1 client and themes, 3 server
};

// All zero until a manifest validates.
struct UpdateManifest {
  char download_base[256];
  char release_notes[2048];
  ManifestComponent components[COMPONENT_KIND_COUNT];
};

struct LegacyManifest {
  char version[32];
  char sha256[65];
  char download_base[256];
  char filename[128];
  char release_notes[512];
  uint64_t size;  // 0 when absent
  char server_sha256[65];
  char supervisor_sha256[65];
  char control_sha256[65];
  int32_t component_plan;  // never set by the parser; the update check sets 2
};

// ---------------------------------------------------------------------------
// Reading manifests

// -1 not a JSON object; 1 a component manifest (the root has
// "manifest_version" or "components"); 0 legacy.
int update_manifest_kind(const char* text, size_t length);
// 1 when the text is a valid component manifest, and then `manifest` is
// filled; 0 otherwise (also for a null `manifest`) with `manifest` zeroed.
// `message` (optional) gets "" or UPDATE_MANIFEST_MESSAGE.
int update_manifest_validate(const char* text, size_t length, UpdateManifest* manifest, char* message,
                             size_t message_size);
// Validates into a scratch record and logs a rejection at WARN; 1 or 0.
int update_manifest_v2_accept(const char* text, size_t length);
// The validator of the consensus fetch of "ombrix_client_manifest": 1 to
// accept the published text, 0 to refuse it.
int update_manifest_publication_check(const char* text, size_t length);
// 1 or 0; `out` is zeroed first. `text` is NUL-terminated.
int legacy_manifest_parse(const char* text, LegacyManifest* out);

// ---------------------------------------------------------------------------
// Rules on names, URLs and JSON trees

// Segments split at '/', each non-empty, of ASCII letters, digits, '-', '.'
// and '_', not ending in '.', and not a reserved device name (CON, PRN, AUX,
// NUL, COM0-9, LPT0-9 before the first '.'). The empty text passes.
bool update_relative_path_ok(const char* text);
// The relative path rule, non-empty and shorter than 256 characters.
bool update_name_ok(const char* text);
// Exactly 64 hexadecimal digits (either case).
bool update_sha256_text_ok(const char* text);
// Begins with the allowed download base, followed by nothing or by a
// relative path shorter than 256 characters.
bool update_url_allowed(const char* url);
// The tree rule over a parsed value, from `depth` (0 at the root): no
// non-empty container at UPDATE_JSON_MAX_DEPTH, no key repeated within an
// object. A repeated key in the text never reaches a parsed value; the parser
// of update_json.h catches it.
bool json_tree_check(const UpdateJson& value, int depth);

// ---------------------------------------------------------------------------
// The download site (a setting)

// Product value of the download-site root: the simulated world's download
// site on this machine. The allowed download base is the root + "bin/".
#define UPDATE_DOWNLOAD_SITE_DEFAULT "https://127.0.0.1:44380/"
#define UPDATE_DOWNLOAD_BASE_DIR "bin/"
enum : size_t { UPDATE_URL_SIZE = 256 };

// Sets the root: "http://" or "https://", a host of letters, digits, '-' and
// '.' with an optional ":port", and a final "/"; at most 200 characters.
// Null restores the product value. 0 done, -1 refused (nothing changed).
int update_download_site_set(const char* root);
// The root and the allowed download base, always NUL-terminated; -1 when
// the buffer is too small (then emptied).
int update_download_site_root(char* out, size_t size);
int update_download_base(char* out, size_t size);
