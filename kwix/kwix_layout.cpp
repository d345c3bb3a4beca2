#include "kwix/kwix_layout.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/wire_codec.h"

// The table is generated at compile time from the legacy bit rule, the named
// layouts below and the mobile rule, so what ships is constant data.

namespace {

struct NamedLayout {
  uint16_t id;
  const char* slug;
  const char* category;
  // Per pane: bytes 0-5 in hex, then "/ b10 b11 b12 b13" when those are not
  // 02 02 02 02; panes separated by ';'. Bytes 6-9 are always 0.
  const char* panes;
};

// Named layouts 0x100 .. 0x131 (on the wire: documents name them by id).
constexpr NamedLayout kNamed[] = {
    {0x100, "email-simple", "email", "02 00 00 00 ff ff"},
    {0x101, "email-header-footer", "email", "00 00 00 01 ff 0c; 02 00 00 00 ff ff; 04 00 00 00 ff 0a"},
    {0x102, "email-header-main", "email", "00 00 00 01 ff 0c; 02 00 00 00 ff ff"},
    {0x103, "blog-right-sidebar", "blog", "00 00 00 01 ff 0a; 02 00 00 00 46 ff; 03 00 00 00 1e ff; 04 00 00 00 ff 08"},
    {0x104, "blog-left-sidebar", "blog", "00 00 00 01 ff 0a; 01 00 00 00 19 ff; 02 00 00 00 4b ff; 04 00 00 00 ff 08"},
    {0x105, "app-triple-column", "app",
     "00 00 00 01 ff 08; 01 00 00 00 12 ff; 02 00 00 00 40 ff; 03 00 00 00 12 ff; 04 00 00 00 ff 06"},
    {0x106, "dashboard-left-rail", "dashboard",
     "00 00 00 00 ff 08; 01 00 00 07 12 ff; 02 00 00 00 52 ff; 04 00 00 00 ff 06"},
    {0x107, "dashboard-left-rail-nofooter", "dashboard", "00 00 00 00 ff 08; 01 00 00 07 14 ff; 02 00 00 00 ff ff"},
    {0x108, "landing-hero", "landing", "00 00 00 01 ff 1c / 03 04 03 04; 02 00 00 00 ff ff; 04 00 00 00 ff 0c"},
    {0x109, "split-screen-2", "landing", "00 00 00 01 ff 08; 02 00 00 00 32 ff; 02 01 00 00 32 ff"},
    {0x10a, "split-screen-2-footer", "landing",
     "00 00 00 01 ff 08; 02 00 00 00 32 ff; 02 01 00 00 32 ff; 04 00 00 00 ff 08"},
    {0x10b, "grid-3-col", "grid",
     "00 00 00 01 ff 0a; 02 00 00 00 21 ff; 02 01 00 00 22 ff; 02 02 00 00 21 ff; 04 00 00 00 ff 08"},
    {0x10c, "grid-2x2", "grid",
     "00 00 00 01 ff 08; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 00 01 00 ff ff; 02 01 01 00 ff ff; 04 00 00 00 ff "
     "06"},
    {0x10d, "grid-2x2-bare", "grid", "02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 00 01 00 ff ff; 02 01 01 00 ff ff"},
    {0x10e, "grid-3x2", "grid",
     "00 00 00 01 ff 08; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 02 00 00 ff ff; 02 00 01 00 ff ff; 02 01 01 00 ff "
     "ff; 02 02 01 00 ff ff"},
    {0x10f, "grid-4-col", "grid",
     "00 00 00 01 ff 0a; 02 00 00 00 19 ff; 02 01 00 00 19 ff; 02 02 00 00 19 ff; 02 03 00 00 19 ff; 04 00 00 00 ff "
     "08"},
    {0x110, "shop-filters-left", "ecommerce",
     "00 00 00 01 ff 0a; 01 00 00 00 16 ff; 02 00 00 00 4e ff; 04 00 00 00 ff 08"},
    {0x111, "shop-product-detail", "ecommerce",
     "00 00 00 01 ff 0a; 02 00 00 00 32 ff; 02 01 00 00 32 ff; 04 00 00 00 ff 08"},
    {0x112, "portfolio-3col", "portfolio",
     "00 00 00 01 ff 08; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 02 00 00 ff ff"},
    {0x113, "docs-full-left-nav", "docs", "00 00 00 00 ff 08; 01 00 00 07 18 ff; 02 00 00 00 ff ff"},
    {0x114, "docs-left-right-toc", "docs",
     "00 00 00 01 ff 08; 01 00 00 00 14 ff; 02 00 00 00 37 ff; 03 00 00 00 19 ff; 04 00 00 00 ff 06"},
    {0x115, "magazine-main-rail", "news",
     "00 00 00 01 ff 0c; 02 00 00 00 2d ff; 02 01 00 00 1e ff; 03 00 00 00 19 ff; 04 00 00 00 ff 08"},
    {0x116, "ombrix-receipt", "email", "00 00 00 00 ff 0a; 02 00 00 00 ff ff"},
    {0x117, "ombrix-newsletter", "email", "00 00 00 01 ff 0f; 02 00 00 00 32 ff; 02 01 00 00 32 ff; 04 00 00 00 ff 0c"},
    {0x118, "modal-center", "overlay", "02 00 00 00 ff ff; 05 00 00 00 32 3c / 04 04 04 04"},
    {0x119, "modal-over-app", "overlay", "00 00 00 01 ff 08; 02 00 00 00 ff ff; 05 00 00 00 28 32"},
    {0x11a, "alert-banner-main", "email", "00 00 00 00 ff 08; 02 00 00 00 ff ff; 04 00 00 00 ff 08"},
    {0x11b, "pricing-3", "landing",
     "00 00 00 01 ff 0c; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 02 00 00 ff ff; 04 00 00 00 ff 0a"},
    {0x11c, "contact-split", "landing", "00 00 00 01 ff 0a; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 04 00 00 00 ff 08"},
    {0x11d, "inbox-list-detail", "app", "00 00 00 01 ff 08; 01 00 00 00 20 ff; 02 00 00 00 44 ff"},
    {0x11e, "timeline-single", "social", "00 00 00 01 ff 0a; 02 00 00 00 ff ff; 04 00 00 00 ff 08"},
    {0x11f, "settings-nav-main", "app", "00 00 00 00 ff 08; 01 00 00 01 1c ff; 02 00 00 00 ff ff"},
    {0x120, "invoice-document", "document", "00 00 00 00 ff 0f; 02 00 00 00 ff ff; 04 00 00 00 ff 0c"},
    {0x121, "compare-two", "landing", "00 00 00 01 ff 0a; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 04 00 00 00 ff 08"},
    {0x122, "holy-grail", "classic",
     "00 00 00 01 ff 0a; 01 00 00 00 14 ff; 02 00 00 00 3c ff; 03 00 00 00 14 ff; 04 00 00 00 ff 08"},
    {0x123, "holy-grail-tall-sides", "classic",
     "00 00 00 01 ff 0a; 01 00 00 06 12 ff; 02 00 00 00 ff ff; 03 00 00 06 12 ff; 04 00 00 00 ff 08"},
    {0x124, "top-nav-main", "classic", "00 00 00 01 ff 0c; 02 00 00 00 ff ff"},
    {0x125, "bottom-nav-shell", "app", "02 00 00 00 ff ff; 04 00 00 01 ff 0a"},
    {0x126, "media-watch", "media", "00 00 00 01 ff 08; 02 00 00 00 46 ff; 03 00 00 00 1e ff"},
    {0x127, "kanban-3", "app", "00 00 00 01 ff 08; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 02 00 00 ff ff"},
    {0x128, "report-cover", "document", "02 00 00 00 ff ff / 0a 0f 0a 0f"},
    {0x129, "report-body", "document", "00 00 00 00 ff 06; 02 00 00 00 48 ff; 03 00 00 00 1c ff; 04 00 00 00 ff 06"},
    {0x12a, "auth-card", "landing", "02 00 00 00 ff ff; 05 00 00 00 24 37 / 04 04 04 04"},
    {0x12b, "map-content", "app", "00 00 00 01 ff 08; 02 00 00 00 48 ff; 03 00 00 00 1c ff"},
    {0x12c, "wizard-steps", "app", "00 00 00 00 ff 0c; 02 00 00 00 ff ff; 04 00 00 00 ff 0a"},
    {0x12d, "empty-state", "app", "02 00 00 00 ff ff / 0c 0f 0c 0f"},
    {0x12e, "obweb-marketing-full", "obweb",
     "00 00 00 01 ff 0a; 01 00 00 00 14 ff; 02 00 00 00 37 ff; 03 00 00 00 19 ff; 04 00 00 00 ff 0c"},
    {0x12f, "legal-longform", "document", "00 00 00 00 ff 0a; 02 00 00 00 ff ff; 04 00 00 00 ff 0a"},
    {0x130, "dual-list", "app", "00 00 00 00 ff 08; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 04 00 00 00 ff 08"},
    {0x131, "status-1x4", "dashboard",
     "00 00 00 01 ff 08; 02 00 00 00 ff ff; 02 01 00 00 ff ff; 02 02 00 00 ff ff; 02 03 00 00 ff ff; 04 00 00 00 ff "
     "06"},
};

constexpr size_t kLegacyCount = 256;
constexpr size_t kNamedCount = sizeof(kNamed) / sizeof(kNamed[0]);
constexpr size_t kDesktopCount = kLegacyCount + kNamedCount;
constexpr size_t kLayoutCount = 2 * kDesktopCount;
constexpr size_t kMaxPanes = 20;
static_assert(kNamedCount == 50, "50 named layouts");

struct PaneList {
  KwixPane panes[kMaxPanes] = {};
  size_t count = 0;
};

constexpr KwixPane make_pane(uint8_t role, uint8_t column, uint8_t row, uint8_t flags, uint8_t width, uint8_t height,
                             uint8_t e0, uint8_t e1, uint8_t e2, uint8_t e3) {
  return KwixPane{.role = role,
                  .column = column,
                  .row = row,
                  .flags = flags,
                  .width = width,
                  .height = height,
                  .reserved = {},
                  .extra = {e0, e1, e2, e3}};
}

// The legacy bit rule; stops at `capacity`.
constexpr size_t legacy_panes(uint32_t id, KwixPane* out, size_t capacity) {
  size_t n = 0;
  auto put = [&](const KwixPane& p) {
    if (n < capacity) out[n++] = p;
  };
  if (id & 0x01) put(make_pane(KWIX_PANE_HEADER, 0, 0, 1, 0xFF, 10, 1, 2, 1, 2));
  if (id & 0x04) put(make_pane(KWIX_PANE_LEFT_BAR, 0, 0, 0, 20, 0xFF, 2, 2, 2, 2));
  uint8_t rows = (uint8_t)(((id >> 6) & 3) + 1);
  uint8_t cols = (uint8_t)(((id >> 4) & 3) + 1);
  for (uint8_t r = 0; r < rows; ++r)
    for (uint8_t c = 0; c < cols; ++c) put(make_pane(KWIX_PANE_MAIN, c, r, 0, (uint8_t)(100 / cols), 0xFF, 2, 2, 2, 2));
  if (id & 0x08) put(make_pane(KWIX_PANE_RIGHT_BAR, 0, 0, 0, 20, 0xFF, 2, 2, 2, 2));
  if (id & 0x02) put(make_pane(KWIX_PANE_FOOTER, 0, 0, 0, 0xFF, 8, 1, 2, 1, 2));
  return n;
}

constexpr PaneList parse_named(const char* text) {
  PaneList list;
  uint8_t bytes[10] = {};
  size_t nbytes = 0;
  auto flush = [&]() {
    if (nbytes == 0) return;
    uint8_t e[4] = {2, 2, 2, 2};
    if (nbytes == 10)
      for (int i = 0; i < 4; ++i) e[i] = bytes[6 + i];
    list.panes[list.count++] =
        make_pane(bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], e[0], e[1], e[2], e[3]);
    nbytes = 0;
  };
  for (const char* p = text; *p; ++p) {
    if (*p == ';') {
      flush();
    } else if (hex_digit_value(*p) >= 0 && hex_digit_value(p[1]) >= 0) {
      bytes[nbytes++] = (uint8_t)(hex_digit_value(*p) * 16 + hex_digit_value(p[1]));
      ++p;
    }
  }
  flush();
  return list;
}

constexpr PaneList desktop_panes(size_t d) {
  if (d < kLegacyCount) {
    PaneList list;
    list.count = legacy_panes((uint32_t)d, list.panes, kMaxPanes);
    return list;
  }
  return parse_named(kNamed[d - kLegacyCount].panes);
}

// The one-column mobile form: headers, main panes, left bar, right bar,
// footer, overlay; each in its own row, column 0, full width.
constexpr PaneList mobile_panes(const PaneList& desktop) {
  constexpr uint8_t kOrder[] = {KWIX_PANE_HEADER,    KWIX_PANE_MAIN,   KWIX_PANE_LEFT_BAR,
                                KWIX_PANE_RIGHT_BAR, KWIX_PANE_FOOTER, KWIX_PANE_OVERLAY};
  PaneList list;
  for (uint8_t role : kOrder) {
    for (size_t i = 0; i < desktop.count; ++i) {
      if (desktop.panes[i].role != role) continue;
      KwixPane p = desktop.panes[i];
      p.row = (uint8_t)list.count;
      p.column = 0;
      p.width = 100;
      list.panes[list.count++] = p;
    }
  }
  return list;
}

constexpr PaneList entry_panes(size_t index) {
  if (index < kDesktopCount) return desktop_panes(index);
  return mobile_panes(desktop_panes(index - kDesktopCount));
}

constexpr uint16_t entry_id(size_t index) {
  size_t d = index % kDesktopCount;
  uint16_t id = d < kLegacyCount ? (uint16_t)d : kNamed[d - kLegacyCount].id;
  return index < kDesktopCount ? id : (uint16_t)(id + KWIX_LAYOUT_MOBILE_OFFSET);
}

constexpr size_t count_panes() {
  size_t n = 0;
  for (size_t i = 0; i < kLayoutCount; ++i) n += entry_panes(i).count;
  return n;
}

constexpr size_t kPaneTotal = count_panes();
static_assert(kPaneTotal == 4586, "the pane table holds 4,586 records");

constexpr std::array<KwixPane, kPaneTotal> build_panes() {
  std::array<KwixPane, kPaneTotal> out = {};
  size_t n = 0;
  for (size_t i = 0; i < kLayoutCount; ++i) {
    PaneList list = entry_panes(i);
    for (size_t k = 0; k < list.count; ++k) out[n++] = list.panes[k];
  }
  return out;
}

constexpr std::array<KwixPane, kPaneTotal> kPanes = build_panes();

// String pool: every slug once, then every distinct category once, each
// terminated. Offsets are found by the same walk that writes the pool.
constexpr bool str_eq(const char* a, const char* b) {
  size_t i = 0;
  for (; a[i] && b[i]; ++i)
    if (a[i] != b[i]) return false;
  return a[i] == b[i];
}

constexpr const char kLegacyCategory[] = "legacy";
constexpr const char kMobileSuffix[] = "-mobile";

constexpr const char* desktop_category(size_t d) {
  return d < kLegacyCount ? kLegacyCategory : kNamed[d - kLegacyCount].category;
}

// Index of the first desktop entry carrying the same category text.
constexpr size_t category_owner(size_t d) {
  const char* cat = desktop_category(d);
  if (d < kLegacyCount) return 0;
  for (size_t k = kLegacyCount; k < d; ++k)
    if (str_eq(desktop_category(k), cat)) return k;
  return d;
}

struct PoolWriter {
  char* out;  // null: measure only
  size_t n = 0;
  constexpr void put(const char* s) {
    for (size_t i = 0; s[i]; ++i) {
      if (out) out[n] = s[i];
      ++n;
    }
  }
  constexpr void put_hex2(unsigned v) {
    const char digits[] = "0123456789abcdef";
    char t[3] = {digits[(v >> 4) & 15], digits[v & 15], 0};
    put(t);
  }
  constexpr void end() {
    if (out) out[n] = 0;
    ++n;
  }
};

// Offsets of an entry's slug and category within the pool.
struct PoolOffsets {
  uint32_t slug[kLayoutCount] = {};
  uint32_t category[kLayoutCount] = {};
  size_t size = 0;
};

constexpr PoolOffsets write_pool(char* out) {
  PoolOffsets off;
  PoolWriter w{out};
  for (size_t i = 0; i < kLayoutCount; ++i) {
    size_t d = i % kDesktopCount;
    off.slug[i] = (uint32_t)w.n;
    if (d < kLegacyCount) {
      w.put("legacy-");
      w.put_hex2((unsigned)d);
    } else {
      w.put(kNamed[d - kLegacyCount].slug);
    }
    if (i >= kDesktopCount) w.put(kMobileSuffix);
    w.end();
  }
  uint32_t desktop_cat[kDesktopCount] = {};
  uint32_t mobile_cat[kDesktopCount] = {};
  for (size_t d = 0; d < kDesktopCount; ++d) {
    size_t owner = category_owner(d);
    if (owner != d) {
      desktop_cat[d] = desktop_cat[owner];
      mobile_cat[d] = mobile_cat[owner];
      continue;
    }
    desktop_cat[d] = (uint32_t)w.n;
    w.put(desktop_category(d));
    w.end();
    mobile_cat[d] = (uint32_t)w.n;
    w.put(desktop_category(d));
    w.put(kMobileSuffix);
    w.end();
  }
  for (size_t i = 0; i < kLayoutCount; ++i) {
    size_t d = i % kDesktopCount;
    off.category[i] = i < kDesktopCount ? desktop_cat[d] : mobile_cat[d];
  }
  off.size = w.n;
  return off;
}

constexpr size_t kPoolSize = write_pool(nullptr).size;

constexpr std::array<char, kPoolSize> build_pool() {
  std::array<char, kPoolSize> pool = {};
  write_pool(pool.data());
  return pool;
}

constexpr std::array<char, kPoolSize> kPool = build_pool();

constexpr std::array<KwixLayout, kLayoutCount> build_layouts() {
  PoolOffsets off = write_pool(nullptr);
  std::array<KwixLayout, kLayoutCount> out = {};
  size_t first = 0;
  for (size_t i = 0; i < kLayoutCount; ++i) {
    KwixLayout& e = out[i];
    e.id = entry_id(i);
    e.paired_id =
        i < kDesktopCount ? (uint16_t)(e.id + KWIX_LAYOUT_MOBILE_OFFSET) : (uint16_t)(e.id - KWIX_LAYOUT_MOBILE_OFFSET);
    size_t count = entry_panes(i).count;
    e.first_pane = (uint16_t)first;
    e.pane_count = (uint8_t)count;
    e.mobile = i < kDesktopCount ? 0 : 1;
    e.slug = off.slug[i];
    e.category = off.category[i];
    first += count;
  }
  return out;
}

constexpr std::array<KwixLayout, kLayoutCount> kLayouts = build_layouts();

constexpr bool sorted_by_id() {
  for (size_t i = 1; i < kLayoutCount; ++i)
    if (kLayouts[i - 1].id >= kLayouts[i].id) return false;
  return true;
}
static_assert(sorted_by_id(), "layout entries are sorted by id");

constexpr bool pool_less(uint32_t a, uint32_t b) {
  for (;; ++a, ++b) {
    unsigned char ca = (unsigned char)kPool[a], cb = (unsigned char)kPool[b];
    if (ca != cb) return ca < cb;
    if (ca == 0) return false;
  }
}

constexpr std::array<uint16_t, kLayoutCount> build_slug_index() {
  std::array<uint16_t, kLayoutCount> idx = {};
  for (size_t i = 0; i < kLayoutCount; ++i) idx[i] = (uint16_t)i;
  std::sort(idx.begin(), idx.end(),
            [](uint16_t x, uint16_t y) { return pool_less(kLayouts[x].slug, kLayouts[y].slug); });
  return idx;
}

constexpr std::array<uint16_t, kLayoutCount> kSlugIndex = build_slug_index();

}  // namespace

size_t kwix_layout_count() { return kLayoutCount; }

size_t kwix_layout_pane_table_size() { return kPaneTotal; }

const KwixLayout* kwix_layout_at(size_t index) { return index < kLayoutCount ? &kLayouts[index] : nullptr; }

const KwixLayout* kwix_layout_find(uint32_t layout_id) {
  size_t lo = 0, hi = kLayoutCount;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (kLayouts[mid].id < layout_id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < kLayoutCount && kLayouts[lo].id == layout_id ? &kLayouts[lo] : nullptr;
}

const KwixLayout* kwix_layout_find_slug(const char* slug) {
  if (!slug) return nullptr;
  size_t lo = 0, hi = kLayoutCount;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int cmp = std::strcmp(&kPool[kLayouts[kSlugIndex[mid]].slug], slug);
    if (cmp == 0) return &kLayouts[kSlugIndex[mid]];
    if (cmp < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

uint32_t kwix_layout_paired_id(uint32_t layout_id) {
  const KwixLayout* e = kwix_layout_find(layout_id);
  return e ? e->paired_id : 0xFFFFFFFFu;
}

int kwix_layout_is_legacy(uint32_t layout_id) { return layout_id < 256 ? 1 : 0; }

const char* kwix_layout_slug(const KwixLayout* entry) { return entry ? &kPool[entry->slug] : ""; }

const char* kwix_layout_category(const KwixLayout* entry) { return entry ? &kPool[entry->category] : ""; }

size_t kwix_layout_pane_count(const KwixLayout* entry) { return entry ? entry->pane_count : 0; }

const KwixPane* kwix_layout_pane(const KwixLayout* entry, long n) {
  if (!entry || n < 0 || (size_t)n >= entry->pane_count) return nullptr;
  return &kPanes[entry->first_pane + (size_t)n];
}

size_t kwix_layout_legacy_panes(uint32_t layout_id, KwixPane* panes, size_t capacity) {
  if (!panes || capacity == 0 || layout_id > KWIX_LAYOUT_LEGACY_LAST) return 0;
  return legacy_panes(layout_id, panes, capacity);
}

int kwix_scale_63_to_50(int v) { return (v * 50 + 31) / 63; }

int kwix_nibble_value(uint8_t byte, uint8_t* out) {
  uint8_t nibble = byte & 0x0F;
  if (nibble == 15) {
    if (out) *out = 0;
    return 1;
  }
  if (out) *out = nibble;
  return 0;
}

uint16_t kwix_palette_theme_index(uint16_t colour, int theme) {
  return theme && colour >= 12 && colour <= 16 ? (uint16_t)17 : colour;
}
