// The embedded asset bundle: one gzip stream of named records stored in the
// program (the window icon "icon.bmp" and the 256 avatar drawings), inflated
// once per process into a name -> data index on first use. A damaged or
// missing bundle gives an empty index: every lookup then finds nothing.
// GUI thread only (the attempted flag is a plain flag).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct AssetBlob {
  const uint8_t* data;
  uint64_t size;
  uint32_t reserved;
  uint32_t static_data;  // 1: part of the program, never freed
};

struct AssetEntry {
  std::string name;
  std::vector<uint8_t> data;
};

typedef std::map<std::string, AssetEntry> AssetBundleIndex;

// The stored stream: 0; -1 null output; -2 an index other than 0; -3 empty
// bundle. The output is cleared first.
int asset_bundle_compressed(int index, AssetBlob* out);
void asset_bundle_release(AssetBlob* blob);
// Loads the index on the first call (only once per process) and returns it.
const AssetBundleIndex& asset_bundle_load();
const AssetEntry* asset_bundle_entry_find(const char* name);
const AssetEntry* asset_bundle_entry(const char* name);  // null at once for null or ""
// Data lives until the process ends; null and size 0 when missing.
const uint8_t* asset_bundle_lookup(const char* name, size_t* size);

// Inflates a gzip stream in steps of `step` output bytes while the output
// stays within `cap` bytes; true only when the stream reached its proper end.
bool asset_gunzip(const uint8_t* data, size_t size, size_t step, size_t cap, std::vector<uint8_t>* out);
// Calls fn(name, data, length) for each record until one runs past the end.
template <typename Fn>
void asset_records_walk(const std::vector<uint8_t>& buffer, Fn fn) {
  size_t at = 0, n = buffer.size();
  while (n - at >= 8) {
    const uint8_t* p = buffer.data() + at;
    uint32_t name_length = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    uint32_t data_length = (uint32_t)p[4] | (uint32_t)p[5] << 8 | (uint32_t)p[6] << 16 | (uint32_t)p[7] << 24;
    size_t left = n - at - 8;
    if (name_length > left || data_length > left - name_length) return;
    fn(std::string((const char*)p + 8, name_length), p + 8 + name_length, (size_t)data_length);
    at += 8 + (size_t)name_length + data_length;
  }
}
