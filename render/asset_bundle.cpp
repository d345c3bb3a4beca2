/*
 * Turns the compressed stream built into the program into an in-memory map and answers lookups by
 * name from it. A lookup goes through the load step, which on its first call checks the blob's
 * length header, inflates the stream and copies each record into the map. Later calls return the
 * same map unchanged, so the entry and data pointers handed out stay valid.
 */
#include "render/asset_bundle.h"

#include <zlib.h>

#include <cstring>

#include "render/gui_thread.h"

// Generated at build time (ombrix_asset_pack): the u64 stream length, then the stream.
extern const unsigned char ombrix_asset_bundle_blob[];
extern const size_t ombrix_asset_bundle_blob_size;

namespace {

constexpr size_t INDEX_STEP = 64 * 1024;
constexpr size_t INDEX_CAP = 268435455;  // 256 MiB - 1

bool g_attempted = false;

AssetBundleIndex& index_store() {
  static AssetBundleIndex index;
  return index;
}

}  // namespace

int asset_bundle_compressed(int index, AssetBlob* out) {
  if (!out) return -1;
  *out = AssetBlob{};
  if (index != 0) return -2;
  if (ombrix_asset_bundle_blob_size < 8) return -3;
  uint64_t length = 0;
  // The length is stored lowest byte first: bytes 10 01 (hex) followed by six zeros give 0x10 +
  // 0x100 = 272.
  for (int i = 0; i < 8; ++i) length |= (uint64_t)ombrix_asset_bundle_blob[i] << (8 * i);
  // Subtracting 8 from the blob size, known to be at least 8 here, avoids the wrap that adding 8
  // to a huge length could cause.
  if (length == 0 || length > ombrix_asset_bundle_blob_size - 8) return -3;
  out->data = ombrix_asset_bundle_blob + 8;
  out->size = length;
  out->static_data = 1;
  return 0;
}

void asset_bundle_release(AssetBlob* blob) {
  if (blob) *blob = AssetBlob{};
}

bool asset_gunzip(const uint8_t* data, size_t size, size_t step, size_t cap, std::vector<uint8_t>* out) {
  out->clear();
  z_stream z{};
  // 15 selects the largest window, and adding 16 makes zlib accept only a gzip wrapper.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = (uInt)size;
  int r = Z_OK;
  while (r == Z_OK) {
    size_t have = out->size();
    // A size equal to the cap still goes round, so a stream of exactly that length can report its
    // end.
    if (have > cap) break;
    out->resize(have + step);
    z.next_out = out->data() + have;
    z.avail_out = (uInt)step;
    r = inflate(&z, Z_NO_FLUSH);
    // Trims the unused tail: with a step of 65536 and 60000 left over, 5536 new bytes stay.
    out->resize(have + (step - z.avail_out));
    if (r == Z_OK && z.avail_out == step) break;  // no progress
  }
  inflateEnd(&z);
  bool ok = r == Z_STREAM_END && out->size() <= cap;
  if (!ok) out->clear();
  return ok;
}

const AssetBundleIndex& asset_bundle_load() {
  gui_thread_check();
  AssetBundleIndex& index = index_store();
  if (g_attempted) return index;
  // Set before the work, so a failed load is not tried again and the index stays empty.
  g_attempted = true;
  AssetBlob blob;
  if (asset_bundle_compressed(0, &blob) != 0) return index;
  std::vector<uint8_t> records;
  if (asset_gunzip(blob.data, (size_t)blob.size, INDEX_STEP, INDEX_CAP, &records)) {
    asset_records_walk(records, [&](std::string name, const uint8_t* data, size_t length) {
      if (index.count(name)) return;  // the first record of a name wins
      AssetEntry e;
      e.name = name;
      e.data.assign(data, data + length);
      index.emplace(std::move(name), std::move(e));
    });
  }
  asset_bundle_release(&blob);
  return index;
}

// The name must not be null, as it is converted to a std::string key.
const AssetEntry* asset_bundle_entry_find(const char* name) {
  const AssetBundleIndex& index = asset_bundle_load();
  auto it = index.find(name);
  return it == index.end() ? nullptr : &it->second;
}

const AssetEntry* asset_bundle_entry(const char* name) {
  if (!name || !*name) return nullptr;
  return asset_bundle_entry_find(name);
}

const uint8_t* asset_bundle_lookup(const char* name, size_t* size) {
  if (size) *size = 0;
  const AssetEntry* e = asset_bundle_entry(name);
  if (!e) return nullptr;
  if (size) *size = e->data.size();
  return e->data.data();
}
