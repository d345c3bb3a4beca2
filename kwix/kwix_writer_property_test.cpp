// Property: whatever model the writer accepts, the reader accepts its output
// with every section parsed, and re-encoding the decoded document with the
// options taken from it gives the same bytes. Random models (fixed seed,
// bounded run) mix valid and invalid pairs, styles, items and resources;
// annotation keys are left out since a reader sets them aside.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "kwix/kwix_decode.h"
#include "kwix/kwix_test_support.h"
#include "kwix/kwix_writer.h"

namespace {

using kwix_test::Bytes;

// Builds one random model per run from a single random stream. pairs, styles, resources and text
// each fill their own part of a zeroed KwixDocumentModel and leave it untouched when they draw
// nothing. styles has to run before text, which reads the style table counts to choose valid
// indexes.
struct Gen {
  std::mt19937 rng;
  // A deque leaves its elements in place on push_back, so pointers handed out by keep stay valid
  // as more is stored. Clearing it invalidates the whole model.
  std::deque<Bytes> store;  // owns every byte the model points at
  explicit Gen(uint32_t seed) : rng(seed) {}

  // Gives 0 to n - 1; n must be positive, since 0 would divide by zero.
  int below(int n) { return (int)(rng() % (uint32_t)n); }
  bool chance(int percent) { return below(100) < percent; }
  const uint8_t* keep(const Bytes& b) {
    store.push_back(b);
    return store.back().data();
  }
  Bytes random_bytes(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = (uint8_t)rng();
    return b;
  }
  // n is a minimum, not an exact size: whole pieces are appended, so the result can run up to two
  // bytes over. For n = 1, drawing "xyz" gives three bytes. Multi-byte UTF-8 characters are
  // therefore never cut, and n = 0 gives an empty value.
  Bytes text_bytes(size_t n) {
    static const char* const kPieces[] = {"a", "b", " ", "\n", "\t", "\r", "\r\n", "\xC3\xA9", "xyz", "\xE2\x80\x94"};
    Bytes b;
    while (b.size() < n) {
      const char* p = kPieces[below(10)];
      b.insert(b.end(), p, p + std::strlen(p));
    }
    return b;
  }

  // A pair value that is right for its key most of the time.
  Bytes value_for(uint8_t key) {
    // One value in twenty ignores the key and is 0 to 39 random bytes, so wrong lengths reach the
    // writer for every key.
    if (chance(5)) return random_bytes((size_t)below(40));
    switch (key) {
      case 0:
      case 12:
      case 32:
      case 37:
      case 39:
      case 46:
        return {(uint8_t)below(4)};
      case 1:
        return random_bytes(16);
      case 2:
        return text_bytes((size_t)below(320));
      case 3:
      case 35:
      case 36:
        return text_bytes((size_t)below(60));
      case 4:
        return random_bytes(2);
      case 5:
      case 25:
        return random_bytes(4);
      case 13:
      case 14:
      case 19:
        return random_bytes(7);
      case 30:
        return {(uint8_t)(chance(85) ? 1 : below(3))};
      case 31:
        return {(uint8_t)below(3)};
      case 33:
        return {(uint8_t)(chance(80) ? 0 : 1)};
      case 38:
        return random_bytes(20);
      case 40:
        return random_bytes(4);
      case 41:
        return random_bytes(8);
      case 42:
      case 43: {
        Bytes v = random_bytes((size_t)1 + below(4));
        // Four times in five only the first byte can be nonzero; otherwise all one to four bytes
        // stay random.
        if (chance(80)) {
          for (size_t i = 1; i < v.size(); ++i) v[i] = 0;
          if (v.size() > 1) v[1] &= 0x0F;
        }
        return v;
      }
      case 44:
        return text_bytes((size_t)below(36));
      case 45: {
        Bytes v = random_bytes(chance(50) ? 17 : 33);
        // The lead byte is tied to the length: 1 is followed by 16 bytes, 2 by 32, the digest
        // sizes of MD5 and SHA-256.
        v[0] = v.size() == 17 ? 1 : 2;
        return v;
      }
      case 47:
        return {(uint8_t)below(2)};
      default:
        return random_bytes((size_t)below(30));
    }
  }

  void pairs(KwixDocumentModel* m) {
    // Key 30 is listed three times to be drawn more often. Draws are independent, so a model may
    // repeat a key or hold its keys in any order.
    static const uint8_t kKeys[] = {0,  1,  2,  3,  4,  5,  12, 13, 14, 19, 25, 30, 30, 30, 31,  32,  33,  35,  36,
                                    37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 6,  7,  50, 150, 197, 220, 255, 34};
    int n = below(14);
    // The extra element keeps the allocation non-empty when n is 0. The array is filled in place
    // after it is stored, which works because later keep calls do not move it.
    KwixMetaPair* p = (KwixMetaPair*)keep(Bytes(sizeof(KwixMetaPair) * (size_t)(n + 1)));
    for (int i = 0; i < n; ++i) {
      uint8_t key = kKeys[below((int)sizeof(kKeys))];
      if (key == 34 && chance(80)) key = 2;
      Bytes v = value_for(key);
      p[i] = {key, keep(v), v.size()};
    }
    m->meta.pairs = p;
    m->meta.count = (uint32_t)n;
  }

  void styles(KwixDocumentModel* m) {
    // 0 gives no styles, 1 and 2 parsed styles only, and 3 parsed styles plus their raw bytes.
    int how = below(4);
    if (how == 0) return;  // none
    KwixStyles& s = m->styles;
    s.layout_id = chance(50) ? 0 : (uint16_t)below(0x400);
    if (chance(30)) {
      Bytes bg = random_bytes(6);
      if (chance(30)) bg[0] = 0x1D;
      s.has_page_background = 1;
      s.page_background = {keep(bg), 6};
    }
    for (int i = 0; i < KWIX_STYLE_TABLE_COUNT; ++i) {
      // A skipped table keeps the zero count it got when the model was cleared, so text never
      // refers to it.
      if (!chance(35)) continue;
      KwixStyleTable& t = s.tables[i];
      t.tier = (i == 0 || i == 5) ? (uint8_t)below(3) : (uint8_t)(chance(95) ? 0 : 1);
      t.count = (uint8_t)(1 + below(8));
      if (i == 11 && chance(80)) t.count = 0;
      t.stride = kwix_style_stride(i, t.tier);
      Bytes records = random_bytes((size_t)t.count * t.stride);
      // Usually numbers the records by their first byte, 0, 1, 2 and so on, so that no two in the
      // table share it. The stride test matters: with stride 0 the records buffer is empty and the
      // write would fall outside it.
      if (i == KWIX_STYLE_FONT_EFFECT && t.stride && chance(80))
        for (size_t r = 0; r < t.count; ++r) records[r * t.stride] = (uint8_t)r;
      t.records = {keep(records), records.size()};
    }
    m->styles_parsed = 1;
    // Raw bytes come from a round trip: a v1 document holding only these styles is encoded and
    // decoded again. If the writer refuses them, the model simply keeps its parsed styles.
    if (how == 3) {
      // The same styles as raw bytes, so that the raw path is taken.
      KwixArena arena;
      kwix_arena_init(&arena, 4096);
      KwixDocumentModel only;
      std::memset(&only, 0, sizeof(only));
      only.version = KWIX_VERSION_V1;
      only.styles = s;
      only.styles_parsed = 1;
      KwixSlice out;
      if (kwix_encode(&only, nullptr, &arena, &out) == KWIX_OK) {
        KwixDocument d;
        if (kwix_decode(out.data, out.length, nullptr, &d, &arena) == KWIX_OK && d.styles_raw.length) {
          // The encoded output lives in the local arena, which is freed below, so the raw bytes
          // are copied into store to outlive it.
          Bytes raw(d.styles_raw.data, d.styles_raw.data + d.styles_raw.length);
          m->styles_raw = {keep(raw), raw.size()};
          // If parsing fails the model is left with raw styles alone, and text then treats every
          // style count as 0.
          if (kwix_styles_parse(m->styles_raw.data, raw.size(), &arena, &m->styles) != KWIX_OK) m->styles_parsed = 0;
        }
      }
      kwix_arena_free(&arena);
    }
  }

  void text(KwixDocumentModel* m) {
    if (chance(15)) {
      Bytes raw = chance(50) ? text_bytes((size_t)below(50)) : random_bytes((size_t)below(30));
      // Some v1 bodies get the STX and ETX bytes that frame a text section; the rest stay
      // unframed, to try the writer with a malformed section. v0 bodies have no frame and are left
      // alone.
      if (m->version == KWIX_VERSION_V1 && chance(60)) {
        raw.insert(raw.begin(), 0x02);
        raw.push_back(0x03);
      }
      m->text_raw = {keep(raw), raw.size()};
      return;
    }
    // Without parsed styles the counts are 0, which turns off every action that needs a style
    // index.
    const uint8_t text_n = m->styles_parsed ? m->styles.tables[KWIX_STYLE_TEXT].count : 0;
    const uint8_t comp_n = m->styles_parsed ? m->styles.tables[KWIX_STYLE_COMPOSITE].count : 0;
    const uint8_t table_n = m->styles_parsed ? m->styles.tables[KWIX_STYLE_TABLE].count : 0;
    const uint8_t border_n = m->styles_parsed ? m->styles.tables[KWIX_STYLE_BORDER].count : 0;
    std::vector<KwixTextItem> items;
    std::vector<uint8_t> stack;
    // A link is tracked apart from the stack, so it may start inside a block and end outside it,
    // but two links never overlap.
    bool link = false;
    // Clearing the item first leaves unused fields zero, and an empty payload leaves data null
    // with length 0.
    auto item = [&](uint32_t type, uint8_t kind = 0, uint8_t index = 0, uint8_t extra = 0, Bytes payload = {}) {
      KwixTextItem it;
      std::memset(&it, 0, sizeof(it));
      it.type = type;
      it.kind = kind;
      it.index = index;
      it.extra = extra;
      if (!payload.empty()) it.data = {keep(payload), payload.size()};
      items.push_back(it);
    };
    // Looks through the whole stack, not just its top, so a table counts even when a text style
    // was pushed inside it.
    auto in = [&](uint8_t kind) {
      for (uint8_t k : stack)
        if (k == kind) return true;
      return false;
    };
    // Pushes and opens one of the `count` styles of `kind` (when there is room).
    auto push_open = [&](uint8_t kind, uint8_t count) {
      // Emits two items but adds one stack entry, because a single CLOSE later ends both. At 32
      // entries nothing more is opened.
      if (!count || stack.size() >= 32) return;
      uint8_t i = (uint8_t)below(count);
      item(KWIX_ITEM_PUSH, kind, i);
      item(KWIX_ITEM_OPEN, kind, i);
      stack.push_back(kind);
    };
    int steps = below(25);
    if (m->version != KWIX_VERSION_V1) steps = below(4);
    for (int s = 0; s < steps; ++s) {
      // Versions other than v1 get plain runs only, at most three.
      int action = m->version == KWIX_VERSION_V1 ? below(16) : 0;
      switch (action) {
        case 0:
        case 1:
          item(KWIX_ITEM_RUN, 0, 0, 0, text_bytes((size_t)1 + below(12)));
          break;
        case 2:
          if (text_n && stack.size() < 32) {
            item(KWIX_ITEM_PUSH, KWIX_KIND_TEXT_STYLE, (uint8_t)below(text_n));
            stack.push_back(KWIX_KIND_TEXT_STYLE);
          }
          break;
        case 3:
          // POP and CLOSE are each emitted only when the top of the stack matches, which keeps the
          // sequence properly nested.
          if (!stack.empty() && stack.back() == KWIX_KIND_TEXT_STYLE) {
            item(KWIX_ITEM_POP);
            stack.pop_back();
          }
          break;
        case 4:
          push_open(KWIX_KIND_BLOCK, comp_n);
          break;
        case 5:
          push_open(KWIX_KIND_TABLE, table_n);
          break;
        case 6:
          if (text_n && stack.size() < 32) {
            item(KWIX_ITEM_OPEN, KWIX_KIND_LIST_ITEM, (uint8_t)below(text_n), (uint8_t)below(4));
            stack.push_back(KWIX_KIND_LIST_ITEM);
          }
          break;
        case 7:
          if (!stack.empty() && stack.back() != KWIX_KIND_TEXT_STYLE) {
            item(KWIX_ITEM_CLOSE, stack.back());
            stack.pop_back();
          }
          break;
        case 8:
          if (!link) {
            Bytes target = text_bytes((size_t)below(20));
            // The payload is a kind byte, a length byte and the target; "xyz" gives kind, 3, x, y,
            // z. Targets reach at most 21 bytes, so the length fits in one byte.
            Bytes pl = {(uint8_t)below(4), (uint8_t)target.size()};
            pl.insert(pl.end(), target.begin(), target.end());
            item(KWIX_ITEM_LINK_START, 0, 0, pl[0], pl);
            link = true;
          } else {
            item(KWIX_ITEM_LINK_END);
            link = false;
          }
          break;
        case 9:
          if (border_n) {
            uint8_t i = (uint8_t)below(border_n);
            item(KWIX_ITEM_RULE, 0, i, 0, Bytes{i});
          }
          break;
        case 10: {
          // Chosen without looking at the model's resources, so the image may refer to one that is
          // absent.
          uint8_t i = (uint8_t)below(6);
          item(KWIX_ITEM_IMAGE, 0, i, 0, Bytes{i});
          break;
        }
        case 11: {
          Bytes prompt = text_bytes((size_t)below(10));
          // The length takes two bytes, low byte first. Prompts reach at most 11 bytes, so the
          // high byte is 0.
          Bytes pl = {(uint8_t)below(3), (uint8_t)prompt.size(), 0};
          pl.insert(pl.end(), prompt.begin(), prompt.end());
          item(KWIX_ITEM_AI_PROMPT, 0, 0, pl[0], pl);
          break;
        }
        case 12: {
          Bytes data = random_bytes((size_t)below(8));
          Bytes pl = {(uint8_t)data.size(), 0};
          pl.insert(pl.end(), data.begin(), data.end());
          item(KWIX_ITEM_DATA, 0, 0, 0, pl);
          break;
        }
        case 13:
          item(KWIX_ITEM_ELEMENT_ID, 0, 0, 0, chance(50) ? Bytes{7} : Bytes{0xFF, 1, 2});
          break;
        case 14:
          // Inside a table, half the draws give a row or cell step; the other half fall through to
          // the list item test and then to a paragraph.
          if (in(KWIX_KIND_TABLE) && chance(50))
            item(chance(50) ? KWIX_ITEM_NEXT_ROW : KWIX_ITEM_NEXT_CELL);
          else if (in(KWIX_KIND_LIST_ITEM))
            item(KWIX_ITEM_NEXT_CELL);
          else
            item(KWIX_ITEM_PARAGRAPH);
          break;
        default:
          item((uint32_t)(KWIX_ITEM_FORM_FEED + below(2)));
          break;
      }
    }
    if (link) item(KWIX_ITEM_LINK_END);
    // Unwinds from the innermost entry outwards: a table holding a text style yields POP, then
    // CLOSE for the table.
    while (!stack.empty()) {
      item(stack.back() == KWIX_KIND_TEXT_STYLE ? KWIX_ITEM_POP : KWIX_ITEM_CLOSE, stack.back());
      stack.pop_back();
    }
    // Removing one item usually unbalances the sequence, though losing a plain run leaves it well
    // formed.
    if (chance(5) && !items.empty()) items.erase(items.begin() + below((int)items.size()));  // break it
    if (items.empty()) return;
    Bytes raw(sizeof(KwixTextItem) * items.size());
    // The vector dies on return, so the items are copied into store; their payload pointers
    // already lead there and stay valid.
    std::memcpy(raw.data(), items.data(), raw.size());
    m->text.items = (KwixTextItem*)keep(raw);
    m->text.count = (uint32_t)items.size();
    m->text_parsed = 1;
  }

  void resources(KwixDocumentModel* m) {
    // Half the models get no resources, a quarter parsed ones and a quarter raw bytes.
    int how = below(4);
    if (how <= 1) return;
    int n = 1 + below(5);
    if (how == 2) {
      Bytes raw(sizeof(KwixResource) * (size_t)n);
      KwixResource* r = (KwixResource*)keep(raw);
      for (int i = 0; i < n; ++i) {
        Bytes data = random_bytes((size_t)below(20));
        // Fields are drawn independently, so entries come unsorted and may repeat. The narrow
        // range of 3 makes repeats likelier.
        r[i] = {(uint8_t)below(chance(90) ? 200 : 3), (uint8_t)below(10), {keep(data), data.size()}, 0, 0};
      }
      m->resources.items = r;
      m->resources.count = (uint32_t)n;
      m->resources_parsed = 1;
    } else {
      Bytes raw;
      for (int i = 0; i < n; ++i) kwix_test::resource(raw, (uint8_t)below(200), (uint8_t)below(10), random_bytes(5));
      // Leaves the last raw record one byte short.
      if (chance(10)) raw.pop_back();
      m->resources_raw = {keep(raw), raw.size()};
    }
  }
};

TEST(KwixWriterProperty, AcceptedModelsDecodeAndReencodeToTheSameBytes) {
  // The seed fixes the whole sequence of draws. Adding, removing or reordering a draw in Gen
  // changes every later model and with it the accepted count.
  Gen g(20240611);
  // Must end above 800 of the 4000 runs; otherwise a writer that refused everything would pass.
  int accepted = 0;
  const int kRuns = 4000;
  for (int run = 0; run < kRuns; ++run) {
    g.store.clear();
    KwixDocumentModel m;
    std::memset(&m, 0, sizeof(m));
    int v = g.below(10);
    // Six in ten models are v1, three v0 and one meta-only.
    m.version = v < 6 ? KWIX_VERSION_V1 : v < 9 ? KWIX_VERSION_V0 : KWIX_VERSION_META_ONLY;
    g.pairs(&m);
    if (m.version == KWIX_VERSION_V1) {
      g.styles(&m);
      g.resources(&m);
    }
    g.text(&m);
    KwixWriteOptions opt = {g.below(2), g.below(3), 0, g.below(3)};

    KwixArena arena;
    ASSERT_EQ(kwix_arena_init(&arena, 1 << 14), KWIX_OK);
    KwixSlice first = {nullptr, 0};
    // A refusal is a valid outcome; the only demand is that the output is left empty.
    if (kwix_encode(&m, &opt, &arena, &first) != KWIX_OK) {
      EXPECT_EQ(first.length, 0u);
      kwix_arena_free(&arena);
      continue;
    }
    ++accepted;
    KwixDocument doc;
    ASSERT_EQ(kwix_decode(first.data, first.length, nullptr, &doc, &arena), KWIX_OK)
        << "run " << run << ": " << (doc.message ? doc.message : "");
    if (doc.version == KWIX_VERSION_V1) {
      EXPECT_TRUE(doc.styles_parsed) << "run " << run;
      EXPECT_TRUE(doc.text_parsed) << "run " << run;
      if (doc.resources_raw.length) {
        EXPECT_TRUE(doc.resources_parsed) << "run " << run;
      }
    } else if (doc.version == KWIX_VERSION_V0) {
      EXPECT_TRUE(doc.text_parsed) << "run " << run;
    }
    EXPECT_EQ(doc.outer_projection, 0);
    KwixWriteOptions again;
    // The options come from the decoded document, not from opt. Copying the feature pairs
    // reproduces them whether they were computed, copied or left out the first time.
    kwix_write_options_from(&doc, &again);
    KwixSlice second = {nullptr, 0};
    ASSERT_EQ(kwix_encode(&doc, &again, &arena, &second), KWIX_OK) << "run " << run;
    // Both encodings live in this arena, so they are compared before it is freed.
    ASSERT_EQ(Bytes(second.data, second.data + second.length), Bytes(first.data, first.data + first.length))
        << "run " << run;
    kwix_arena_free(&arena);
  }
  // Enough accepted models that the property says something.
  EXPECT_GT(accepted, kRuns / 5);
  std::printf("accepted %d of %d models\n", accepted, kRuns);
}

}  // namespace
