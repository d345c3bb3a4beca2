/*
 * Hides a stored coin inside a PNG picture by placing a custom chunk holding the coin's encoded
 * bytes just before the picture's IEND chunk, and manages the template pictures used for that. An
 * export reads the coin from the wallet's bank folder, encodes it, wraps it as a chunk, splices it
 * into a template and writes the result atomically. The template is either given by path or taken
 * from a remembered name, which a successful export updates. Listing, adding and deleting
 * templates share one folder below the caller's folder, created on first use. Nothing here removes
 * the exported coin from the bank folder.
 */
#include "coins/coin_image.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coins/backup.h"
#include "coins/coin_file.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "core/atomic_file.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"

namespace {

// The length and type of an empty IEND chunk.
const uint8_t kIendStart[8] = {0, 0, 0, 0, 'I', 'E', 'N', 'D'};

// Returns false when the joined path would be cut. snprintf reports the length without the
// terminator, so with size 8 "abc" and "def" fit (7 characters), while "abc" and "defg" need 8
// plus the terminator and fail.
bool join(char* out, size_t size, const char* a, const char* b) {
  int n = snprintf(out, size, "%s/%s", a, b);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// A name that stays inside the folder it is joined to.
bool is_plain_name(const char* name) {
  // Both separators are refused whatever the platform, and null or empty fails too, so callers can
  // pass a name straight in. "..a" passes; ".." does not.
  return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr &&
         strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The later of the two separators wins: "a/b\c.png" gives "c.png". A path ending in a separator
// gives an empty name, which is_plain_name then refuses. The result points into path and lives no
// longer than it.
const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* back = strrchr(path, '\\');
  if (back != nullptr && (slash == nullptr || back > slash)) slash = back;
  return slash != nullptr ? slash + 1 : path;
}

// On success out holds the templates path and the folder exists, so callers can join names to it
// at once. A null or empty folder is RESULT_ERROR here, not RESULT_INVALID_PARAM.
CoreResult ensure_templates(const char* folder, char out[COIN_IMAGE_PATH_SIZE]) {
  if (folder == nullptr || folder[0] == '\0' || !join(out, COIN_IMAGE_PATH_SIZE, folder, COIN_IMAGE_TEMPLATES_DIR))
    return RESULT_ERROR;
  return file_io_make_dir(out, true);
}

// A template image is read whole; a larger file is refused instead of
// exhausting memory.
constexpr size_t kTemplateMaxBytes = 64u << 20;

// A missing template and an empty one both come back as RESULT_FILE_ERROR, so a caller can't
// mistake them for a missing coin; other read errors pass through unchanged.
CoreResult read_template(const char* path, std::vector<uint8_t>* out) {
  CoreResult rc = file_io_read_file(path, out, kTemplateMaxBytes);
  if (rc == RESULT_NOT_FOUND || (rc == RESULT_SUCCESS && out->empty())) return RESULT_FILE_ERROR;
  return rc;
}

}  // namespace

// Lays out a PNG chunk: big-endian data length at 0, type at 4, data from 8, then the CRC.
CoreResult coin_image_build_chunk(const uint8_t tkv3[COIN_IMAGE_CHUNK_DATA_SIZE], uint8_t out[COIN_IMAGE_CHUNK_SIZE]) {
  if (tkv3 == nullptr || out == nullptr) return RESULT_INVALID_PARAM;
  be_put32(out, COIN_IMAGE_CHUNK_DATA_SIZE);
  memcpy(out + 4, COIN_IMAGE_CHUNK_TYPE, 4);
  memcpy(out + 8, tkv3, COIN_IMAGE_CHUNK_DATA_SIZE);
  uLong crc = crc32(0L, Z_NULL, 0);
  // PNG defines the CRC over type and data but not the length, hence the start at offset 4 and the
  // 4 extra bytes.
  crc = crc32(crc, out + 4, 4 + COIN_IMAGE_CHUNK_DATA_SIZE);
  be_put32(out + 8 + COIN_IMAGE_CHUNK_DATA_SIZE, static_cast<uint32_t>(crc));
  return RESULT_SUCCESS;
}

CoreResult png_template_save_last(const char* folder, const char* name) {
  if (folder == nullptr || name == nullptr) return RESULT_INVALID_PARAM;
  char path[COIN_IMAGE_PATH_SIZE];
  if (!join(path, sizeof path, folder, COIN_IMAGE_LAST_TEMPLATE_FILE)) return RESULT_ERROR;
  // Line breaks are refused because the loader reads back just the first line of the file.
  if (!is_plain_name(name) || strpbrk(name, "\r\n") != nullptr) return RESULT_INVALID_PARAM;
  std::string line = std::string(name) + "\n";
  CoreResult rc = atomic_file_write(path, line.data(), line.size(), 0600, nullptr, 0);
  // With uncertain durability the file has still been written, so that counts as saved; other
  // failures collapse into one code.
  return rc == RESULT_SUCCESS || rc == RESULT_DURABILITY_UNCERTAIN ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

CoreResult png_template_load_last(const char* folder, char* buffer, size_t size) {
  if (folder == nullptr || buffer == nullptr || size == 0) return RESULT_INVALID_PARAM;
  char path[COIN_IMAGE_PATH_SIZE];
  if (!join(path, sizeof path, folder, COIN_IMAGE_LAST_TEMPLATE_FILE)) return RESULT_ERROR;
  // The default goes in first, so a missing file, an empty one or a blank first line leaves it in
  // place and still succeeds. The loaded name isn't checked here; the exporter does that before
  // joining it to a path.
  snprintf(buffer, size, "%s", COIN_IMAGE_DEFAULT_TEMPLATE);
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return RESULT_SUCCESS;
  char line[COIN_IMAGE_PATH_SIZE];
  if (fgets(line, sizeof line, f) != nullptr) {
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (n > 0) snprintf(buffer, size, "%s", line);
  }
  fclose(f);
  return RESULT_SUCCESS;
}

CoreResult png_template_save_last_checked(const char* folder, const char* name) {
  if (folder == nullptr || name == nullptr) return RESULT_INVALID_PARAM;
  return png_template_save_last(folder, name);
}

CoreResult png_template_load_last_checked(const char* folder, char* buffer, size_t size) {
  if (folder == nullptr || buffer == nullptr || size == 0) return RESULT_INVALID_PARAM;
  return png_template_load_last(folder, buffer, size);
}

CoreResult coin_png_export(const char* wallet, const char* coin_name, const char* template_path, const char* output) {
  if (wallet == nullptr || wallet[0] == '\0' || !is_plain_name(coin_name)) return RESULT_INVALID_PARAM;
  char bank[COIN_IMAGE_PATH_SIZE], coin_path[COIN_IMAGE_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_BANK, bank, sizeof bank) != RESULT_SUCCESS ||
      !join(coin_path, sizeof coin_path, bank, coin_name))
    return RESULT_ERROR;
  CoinRecord coin;
  CoreResult rc = coin_file_read(coin_path, &coin);
  if (rc != RESULT_SUCCESS) return rc;
  uint8_t image[COIN_IMAGE_CHUNK_DATA_SIZE], chunk[COIN_IMAGE_CHUNK_SIZE];
  rc = coin_tkv3_encode(&coin, image);
  // Wiped before rc is looked at, so a failed encoding leaves no coin data on the stack either.
  crypto_wipe(&coin, sizeof coin);
  if (rc == RESULT_SUCCESS) rc = coin_image_build_chunk(image, chunk);
  crypto_wipe(image, sizeof image);
  if (rc != RESULT_SUCCESS) return rc;

  char templates[COIN_IMAGE_PATH_SIZE];
  rc = ensure_templates(wallet, templates);
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(chunk, sizeof chunk);
    return rc;
  }
  // From here on errors are kept in rc instead of returned, so that every path reaches the wipe of
  // chunk at the end.
  char template_file[COIN_IMAGE_PATH_SIZE], remembered[COIN_IMAGE_PATH_SIZE];
  if (template_path != nullptr && template_path[0] != '\0') {
    if (snprintf(template_file, sizeof template_file, "%s", template_path) >= static_cast<int>(sizeof template_file))
      rc = RESULT_ERROR;
    // An explicit path is used as given, but just its last part is remembered; a later export
    // without a path looks for that name in the templates folder.
    snprintf(remembered, sizeof remembered, "%s", base_name(template_path));
  } else {
    png_template_load_last(wallet, remembered, sizeof remembered);
    if (!is_plain_name(remembered))
      rc = RESULT_INVALID_PARAM;
    else if (!join(template_file, sizeof template_file, templates, remembered))
      rc = RESULT_ERROR;
  }
  std::vector<uint8_t> bytes;
  if (rc == RESULT_SUCCESS) rc = read_template(template_file, &bytes);
  size_t at = 0;
  bool found = false;
  // Also keeps the unsigned subtraction below from wrapping on a very short file.
  if (rc == RESULT_SUCCESS && bytes.size() < COIN_IMAGE_IEND_SIZE) rc = RESULT_CORRUPT_FILE;
  if (rc == RESULT_SUCCESS) {
    // Searches backwards, so the last match wins over the same eight bytes occurring earlier in
    // image data. The first position tried is size minus COIN_IMAGE_IEND_SIZE, which guarantees
    // that a whole IEND chunk can be copied from any match.
    for (size_t i = bytes.size() - COIN_IMAGE_IEND_SIZE + 1; i-- > 0;)
      if (memcmp(bytes.data() + i, kIendStart, sizeof kIendStart) == 0) {
        at = i;
        found = true;
        break;
      }
    if (!found) rc = RESULT_CORRUPT_FILE;
  }
  char out_path[COIN_IMAGE_PATH_SIZE];
  if (rc == RESULT_SUCCESS) {
    if (output != nullptr && output[0] != '\0') {
      if (snprintf(out_path, sizeof out_path, "%s", output) >= static_cast<int>(sizeof out_path)) rc = RESULT_ERROR;
    } else {
      char export_folder[COIN_IMAGE_PATH_SIZE];
      // Stays negative if the folder lookup fails, so one test covers both that and a cut path.
      int n = -1;
      if (wallet_folder_path(wallet, WALLET_FOLDER_EXPORT, export_folder, sizeof export_folder) == RESULT_SUCCESS)
        n = snprintf(out_path, sizeof out_path, "%s/%s" COIN_IMAGE_EXTENSION, export_folder, coin_name);
      if (n < 0 || n >= static_cast<int>(sizeof out_path)) rc = RESULT_ERROR;
    }
  }
  if (rc == RESULT_SUCCESS) {
    std::vector<uint8_t> png;
    // Reserves the exact total of the three inserts: a reallocation would leave an unwiped copy of
    // the coin chunk in freed memory.
    png.reserve(at + COIN_IMAGE_CHUNK_SIZE + COIN_IMAGE_IEND_SIZE);
    png.insert(png.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(at));
    png.insert(png.end(), chunk, chunk + COIN_IMAGE_CHUNK_SIZE);
    // Copies the IEND chunk alone; bytes trailing it in the template are dropped.
    png.insert(png.end(), bytes.begin() + static_cast<ptrdiff_t>(at),
               bytes.begin() + static_cast<ptrdiff_t>(at + COIN_IMAGE_IEND_SIZE));
    rc = atomic_file_write(out_path, png.data(), png.size(), 0600, nullptr, 0);
    if (rc == RESULT_DURABILITY_UNCERTAIN)
      rc = RESULT_SUCCESS;
    else if (rc != RESULT_SUCCESS)
      rc = RESULT_FILE_ERROR;
    crypto_wipe(png.data(), png.size());
  }
  crypto_wipe(chunk, sizeof chunk);
  if (rc != RESULT_SUCCESS) return rc;
  // Reached after the image is written, so a failed export leaves the remembered template as it
  // was.
  png_template_save_last(wallet, remembered);  // a failure here only loses the preference
  return RESULT_SUCCESS;
}

// Runs the whole export, from reading the coin to saving the preference, inside wallet_gated;
// coin_png_export makes no such call itself.
CoreResult coin_png_export_gated(const char* wallet, const char* coin_name, const char* template_path,
                                 const char* output) {
  return wallet_gated([&] { return coin_png_export(wallet, coin_name, template_path, output); });
}

CoreResult templates_list(const char* folder, TemplateNameFn callback, void* user) {
  if (callback == nullptr) return RESULT_INVALID_PARAM;
  char templates[COIN_IMAGE_PATH_SIZE];
  CoreResult rc = ensure_templates(folder, templates);
  if (rc != RESULT_SUCCESS) return rc;
  wallet_list_names(templates, callback, user);
  return RESULT_SUCCESS;
}

// The template keeps the base name of source, and name_out, which may be null, receives that name
// once the copy has succeeded.
CoreResult template_add(const char* folder, const char* source, char* name_out, size_t size) {
  if (source == nullptr || source[0] == '\0') return RESULT_INVALID_PARAM;
  const char* name = base_name(source);
  if (!is_plain_name(name)) return RESULT_INVALID_PARAM;
  char templates[COIN_IMAGE_PATH_SIZE], target[COIN_IMAGE_PATH_SIZE];
  CoreResult rc = ensure_templates(folder, templates);
  if (rc != RESULT_SUCCESS) return rc;
  if (!join(target, sizeof target, templates, name)) return RESULT_ERROR;
  rc = fs_copy_file_guarded(source, target);
  if (rc != RESULT_SUCCESS) return rc;
  if (name_out != nullptr && size > 0) snprintf(name_out, size, "%s", name);
  return RESULT_SUCCESS;
}

CoreResult template_delete(const char* folder, const char* name) {
  if (name == nullptr) return RESULT_INVALID_PARAM;
  // The default template can't be deleted because png_template_load_last falls back to its name
  // when no other is remembered.
  if (strcmp(name, COIN_IMAGE_DEFAULT_TEMPLATE) == 0) return RESULT_PERMISSION_DENIED;
  if (!is_plain_name(name)) return RESULT_INVALID_PARAM;
  char templates[COIN_IMAGE_PATH_SIZE], target[COIN_IMAGE_PATH_SIZE];
  CoreResult rc = ensure_templates(folder, templates);
  if (rc != RESULT_SUCCESS) return rc;
  if (!join(target, sizeof target, templates, name)) return RESULT_ERROR;
  return fs_remove_guarded(target) == 0 ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}
