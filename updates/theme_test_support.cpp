/*
 * Builds the inputs of the theme tests: PNG images assembled chunk by chunk with zlib, zip
 * archives written through libzip, descriptor texts and digests. test_png lays out the scanlines
 * and test_png_of_data wraps them, or any other bytes, in the file format. An archive is closed by
 * libzip first and patched as raw bytes afterwards, which is how one name can occur twice.
 */
#include "updates/theme_test_support.h"

#include <zip.h>
#include <zlib.h>

#include <cstring>

#include "core/crypto.h"
#include "testing/fs_test_support.h"

namespace {

// Most significant byte first, as PNG wants it: 258 becomes 00 00 01 02.
void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back((uint8_t)(v >> s));
}

void chunk(std::vector<uint8_t>* out, const char* type, const std::vector<uint8_t>& data) {
  put32(out, (uint32_t)data.size());
  // Taken after the length field, because a chunk's CRC covers its type and data but not its
  // length.
  size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  uLong crc = crc32(0L, out->data() + start, (uInt)(out->size() - start));
  put32(out, (uint32_t)crc);
}

}  // namespace

std::vector<uint8_t> test_png_of_data(uint32_t width, uint32_t height, const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  put32(&ihdr, width);
  put32(&ihdr, height);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, deflate, no filter, no interlace
  chunk(&out, "IHDR", ihdr);
  uLongf size = compressBound((uLong)raw.size());
  std::vector<uint8_t> packed(size);
  compress2(packed.data(), &size, raw.data(), (uLong)raw.size(), 1);
  // compress2 has replaced the upper bound in size with the real length.
  packed.resize(size);
  chunk(&out, "IDAT", packed);
  chunk(&out, "IEND", {});
  return out;
}

std::vector<uint8_t> test_png(uint32_t width, uint32_t height) {
  // A row is one filter byte plus width pixels: 4 by 4 gives 20 bytes, with filter bytes at 0, 5,
  // 10 and 15.
  std::vector<uint8_t> raw((size_t)height * (width + 1), 0x80);
  for (uint32_t y = 0; y < height; y++) raw[(size_t)y * (width + 1)] = 0;  // filter byte: none
  return test_png_of_data(width, height, raw);
}

bool test_write_zip(const std::string& path, const std::vector<TestZipEntry>& entries) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!za) return false;
  bool ok = true;
  for (const TestZipEntry& e : entries) {
    zip_int64_t index;
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip reads this memory at zip_close and does not copy it, so the entries must live until
      // then.
      zip_source_t* src = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
      index = src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      // A successful zip_file_add takes over the source; after a failure it is still ours to free.
      if (index < 0 && src) zip_source_free(src);
    }
    if (index < 0) {
      ok = false;
      break;
    }
    // Falls back to the traditional cipher where AES is unavailable.
    if (e.encrypted && zip_file_set_encryption(za, (zip_uint64_t)index, ZIP_EM_AES_256, "secret") != 0 &&
        zip_file_set_encryption(za, (zip_uint64_t)index, ZIP_EM_TRAD_PKWARE, "secret") != 0)
      ok = false;
    // Unix mode of a link with permissions 0777, kept in the upper 16 bits.
    if (e.symlink) zip_file_set_external_attributes(za, (zip_uint64_t)index, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    if (e.attributes) zip_file_set_external_attributes(za, (zip_uint64_t)index, 0, ZIP_OPSYS_UNIX, e.attributes);
  }
  if (!ok) {
    zip_discard(za);
    return false;
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    return false;
  }
  // Rename in place: every copy of the written name becomes the stored one.
  std::string bytes = test_read_file(path);
  for (const TestZipEntry& e : entries) {
    // A name of another length would shift the offsets stored in the archive.
    if (e.stored_name.empty() || e.stored_name.size() != e.name.size()) continue;
    for (size_t at = bytes.find(e.name); at != std::string::npos; at = bytes.find(e.name, at + 1))
      bytes.replace(at, e.name.size(), e.stored_name);
  }
  return test_write_file(path, bytes);
}

std::string test_theme_txt(const std::string& id, const std::string& extra) {
  return "schema=1\nid=" + id + "\nlabel=Test " + id + "\n" + extra;
}

std::string sha256_hex_of(const std::string& bytes) {
  char hex[65];
  sha256_hex(bytes.data(), bytes.size(), hex);
  return hex;
}
