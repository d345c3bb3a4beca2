#include "updates/theme_assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <ft2build.h>
#include <sys/stat.h>
#include <unistd.h>
#include FT_FREETYPE_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/file_io.h"
#include "updates/theme_image_stb.h"

namespace {

// ---------------------------------------------------------------------------
// Image headers

enum ImageKind { IMAGE_NONE, IMAGE_PNG, IMAGE_JPEG };

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

bool is_sof_marker(uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// A JPEG: fill bytes, SOI, then segments up to a frame header.
bool jpeg_size(const uint8_t* p, size_t n, uint32_t* w, uint32_t* h) {
  size_t i = 0;
  while (i < n && p[i] == 0xFF) i++;
  if (i == 0 || i >= n || p[i] != 0xD8) return false;
  i++;
  while (i < n) {
    if (p[i] != 0xFF) return false;
    while (i < n && p[i] == 0xFF) i++;
    if (i >= n) return false;
    uint8_t marker = p[i++];
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return false;  // image data before any frame header
    if (i + 2 > n) return false;
    size_t seg = (size_t)p[i] << 8 | p[i + 1];
    if (seg < 2 || i + seg > n) return false;
    if (is_sof_marker(marker)) {
      if (seg < 7) return false;
      *h = (uint32_t)p[i + 3] << 8 | p[i + 4];
      *w = (uint32_t)p[i + 5] << 8 | p[i + 6];
      return true;
    }
    i += seg;
  }
  return false;
}

bool png_size(const uint8_t* p, size_t n, uint32_t* w, uint32_t* h) {
  if (n < 24 || memcmp(p, kPngSignature, 8) != 0 || memcmp(p + 12, "IHDR", 4) != 0) return false;
  *w = be32(p + 16);
  *h = be32(p + 20);
  return true;
}

// The kind and size from the header (JPEG first, then PNG) when within the
// pixel limits; IMAGE_NONE otherwise.
ImageKind image_header(const uint8_t* p, size_t n, uint32_t* w, uint32_t* h) {
  ImageKind kind = IMAGE_NONE;
  if (jpeg_size(p, n, w, h))
    kind = IMAGE_JPEG;
  else if (png_size(p, n, w, h))
    kind = IMAGE_PNG;
  if (kind == IMAGE_NONE) return IMAGE_NONE;
  if (*w < 1 || *h < 1 || *w > THEME_IMAGE_MAX_SIDE || *h > THEME_IMAGE_MAX_SIDE) return IMAGE_NONE;
  if ((uint64_t)*w * *h > THEME_IMAGE_MAX_PIXELS) return IMAGE_NONE;
  return kind;
}

// ---------------------------------------------------------------------------
// Names

bool name_chars_ok(const char* name, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

std::string join(const char* folder, const char* name) {
  std::string p = folder;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + name;
}

// Loads and decodes one image of the folder; true when both pass.
bool image_file_ok(const std::string& path) {
  size_t length = 0;
  uint8_t* bytes = theme_image_file_load(path.c_str(), &length);
  if (!bytes) return false;
  int w = 0, h = 0;
  uint8_t* pixels = theme_image_decode(bytes, length, &w, &h);
  free(bytes);
  if (!pixels) return false;
  theme_image_free(pixels);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths and files

bool theme_path_link_free(const char* path, size_t max_length) {
  if (!path) return false;
  size_t n = strlen(path);
  if (n == 0 || n > max_length) return false;
  std::string prefix;
  prefix.reserve(n);
  for (size_t i = 0; i <= n; i++) {
    if (i == n || path[i] == '/' || path[i] == '\\') {
      if (!prefix.empty()) {
        struct stat st;
        if (lstat(prefix.c_str(), &st) == 0) {
          if (S_ISLNK(st.st_mode)) return false;
        } else if (errno != ENOENT && errno != ENOTDIR) {
          return false;
        }
      }
    }
    if (i < n) prefix += path[i];
  }
  return true;
}

char* theme_file_read_bounded(const char* path, size_t cap, size_t* length_out) {
  if (length_out) *length_out = 0;
  if (!path || !length_out || !theme_path_link_free(path)) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st;
  char* buffer = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 && (uint64_t)st.st_size <= cap) {
    size_t size = (size_t)st.st_size;
    buffer = static_cast<char*>(malloc(size + 1));
    // Read one byte past the size to see a file that grew since fstat.
    if (buffer) {
      char extra;
      if (!file_io_read_exact(fd, buffer, size) || file_io_read_upto(fd, &extra, 1) != 0) {
        free(buffer);
        buffer = nullptr;
      } else {
        buffer[size] = '\0';
        *length_out = size;
      }
    }
  }
  close(fd);
  return buffer;
}

// ---------------------------------------------------------------------------
// Suggested fonts

bool theme_font_name_ok(const char* name) {
  if (!name) return false;
  size_t n = strlen(name);
  if (n < 1 || n > 127 || name[0] == '.' || strstr(name, "..") || !name_chars_ok(name, n)) return false;
  const char* dot = strrchr(name, '.');
  return dot && (strcmp(dot, ".ttf") == 0 || strcmp(dot, ".otf") == 0);
}

int suggested_fonts_parse(const char* text, size_t length, char (*names)[THEME_FONT_NAME_SIZE], int capacity) {
  if (capacity < 0 || (!text && length > 0) || length > THEME_SUGGESTED_FONTS_MAX_BYTES) return -1;
  if (capacity > 0 && !names) return -1;
  if (length > 0 && memchr(text, 0, length)) return -1;
  int count = 0;
  size_t start = 0;
  while (start < length) {
    const char* nl = static_cast<const char*>(memchr(text + start, '\n', length - start));
    size_t end = nl ? (size_t)(nl - text) : length;
    size_t n = end - start;
    if (n > 0 && text[start + n - 1] == '\r') n--;
    if (n > 255) return -1;
    if (n > 0 && text[start] != '#') {
      char name[256];
      memcpy(name, text + start, n);
      name[n] = '\0';
      if (!theme_font_name_ok(name) || count >= capacity) return -1;
      for (int k = 0; k < count; k++)
        if (strcmp(names[k], name) == 0) return -1;
      memcpy(names[count++], name, n + 1);
    }
    start = end + 1;
  }
  return count;
}

// ---------------------------------------------------------------------------
// Images and fonts

uint8_t* theme_image_file_load(const char* path, size_t* length_out) {
  size_t length = 0;
  char* bytes = theme_file_read_bounded(path, THEME_FILE_MAX_BYTES, &length);
  if (length_out) *length_out = 0;
  if (!bytes) return nullptr;
  uint32_t w = 0, h = 0;
  if (image_header(reinterpret_cast<uint8_t*>(bytes), length, &w, &h) == IMAGE_NONE) {
    free(bytes);
    return nullptr;
  }
  if (length_out) *length_out = length;
  return reinterpret_cast<uint8_t*>(bytes);
}

uint8_t* theme_image_decode(const uint8_t* bytes, size_t length, int* width_out, int* height_out) {
  if (width_out) *width_out = 0;
  if (height_out) *height_out = 0;
  if (!bytes || length == 0 || length > THEME_FILE_MAX_BYTES) return nullptr;
  uint32_t w = 0, h = 0;
  if (image_header(bytes, length, &w, &h) == IMAGE_NONE) return nullptr;
  theme_decode_budget_set((size_t)w * h * 4 + THEME_DECODE_BUDGET_RESTING);
  int dw = 0, dh = 0;
  uint8_t* pixels = theme_stb_decode_rgba(bytes, length, &dw, &dh);
  theme_decode_budget_reset();
  if (!pixels) return nullptr;
  if ((uint32_t)dw != w || (uint32_t)dh != h) {  // the decoder read another frame than the header said
    theme_stb_free(pixels);
    return nullptr;
  }
  if (width_out) *width_out = dw;
  if (height_out) *height_out = dh;
  return pixels;
}

void theme_image_free(uint8_t* pixels) {
  if (pixels) theme_stb_free(pixels);
}

int theme_font_check(const char* path) {
  size_t length = 0;
  char* bytes = theme_file_read_bounded(path, THEME_FILE_MAX_BYTES, &length);
  if (!bytes) return 0;
  int ok = 0;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) == 0) {
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes), (FT_Long)length, 0, &face) == 0) {
      ok = FT_IS_SCALABLE(face) && face->num_glyphs > 0 && face->family_name && face->family_name[0] &&
           FT_Load_Glyph(face, 0, FT_LOAD_DEFAULT) == 0;
      FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
  }
  free(bytes);
  return ok;
}

// ---------------------------------------------------------------------------
// Theme folders

int theme_folder_assets_check(const char* folder) {
  if (!folder) return 0;
  DIR* dir = opendir(folder);
  if (!dir) return 0;
  int entries = 0;
  uint64_t total = 0;
  bool ok = true;
  while (ok) {
    errno = 0;
    struct dirent* e = readdir(dir);
    if (!e) {
      ok = errno == 0;
      break;
    }
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    const bool image = strcmp(name, THEME_TXT_NAME) != 0 && strcmp(name, THEME_SUGGESTED_FONTS_NAME) != 0;
    if (image && !theme_image_name_ok(name)) {
      ok = false;
      break;
    }
    std::string path = join(folder, name);
    struct stat st;
    if (++entries > (int)THEME_FOLDER_MAX_ENTRIES || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < 1 || (uint64_t)st.st_size > THEME_FILE_MAX_BYTES) {
      ok = false;
      break;
    }
    total += (uint64_t)st.st_size;
    if (total > THEME_FOLDER_MAX_TOTAL || (image && !image_file_ok(path))) ok = false;
  }
  closedir(dir);
  return ok ? 1 : 0;
}

int theme_folder_load(const char* folder, const char* expected_id, ThemeRecord* record, const char** reason) {
  const char* why = nullptr;
  if (!folder || !record || !expected_id) {
    why = THEME_REASON_THEME_TXT;
  } else if (strlen(folder) > THEME_FOLDER_PATH_MAX) {
    why = THEME_REASON_PATH_LONG;
  } else {
    size_t length = 0;
    char* text = theme_file_read_bounded(join(folder, THEME_TXT_NAME).c_str(), THEME_TXT_MAX_BYTES, &length);
    int parsed = text ? theme_txt_parse(text, length, record) : 0;
    free(text);
    if (!parsed || strcmp(record->id, expected_id) != 0) why = THEME_REASON_THEME_TXT;
  }
  if (!why) {
    std::string fonts_path = join(folder, THEME_SUGGESTED_FONTS_NAME);
    struct stat st;
    if (lstat(fonts_path.c_str(), &st) == 0) {
      size_t length = 0;
      char* text = theme_file_read_bounded(fonts_path.c_str(), THEME_SUGGESTED_FONTS_MAX_BYTES, &length);
      char scratch[THEME_SUGGESTED_FONTS_FOLDER_MAX][THEME_FONT_NAME_SIZE];
      if (!text || suggested_fonts_parse(text, length, scratch, THEME_SUGGESTED_FONTS_FOLDER_MAX) < 0)
        why = THEME_REASON_SUGGESTED_FONTS;
      free(text);
    }
  }
  for (int i = 0; !why && i < THEME_TEXTURES; i++)
    if (record->texture_names[i][0] && !image_file_ok(join(folder, record->texture_names[i])))
      why = THEME_REASON_TEXTURE;
  if (why) {
    if (record) memset(record, 0, sizeof *record);
    if (reason) *reason = why;
    return 0;
  }
  snprintf(record->folder, sizeof record->folder, "%s", folder);
  record->style.folder = record->folder;
  if (reason) *reason = nullptr;
  return 1;
}

int theme_folder_validate(const char* folder, const char* expected_id, ThemeRecord* record, const char** reason) {
  const char* why = nullptr;
  if (theme_id_reserved(expected_id))
    why = THEME_REASON_RESERVED;
  else if (!folder || !theme_path_link_free(folder))
    why = THEME_REASON_LINKED;
  else if (!theme_folder_assets_check(folder))
    why = THEME_REASON_ASSET;
  if (why) {
    if (record) memset(record, 0, sizeof *record);
    if (reason) *reason = why;
    return 0;
  }
  return theme_folder_load(folder, expected_id, record, reason);
}

int theme_folder_validate_quiet(const char* folder, const char* expected_id, ThemeRecord* record) {
  return theme_folder_validate(folder, expected_id, record, nullptr);
}
