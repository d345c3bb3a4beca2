// The layout kit. Layout of the block: the context record, then fixed arrays
// (elements, id hash, word cache, lines, render commands, the last layout's
// table and hash, scroll containers, pointer-over ids, a work stack). Element
// indexes are in opening order, so a parent always precedes its children: the
// top-down passes walk the array forwards and the bottom-up passes backwards.
#include "uikit/kit.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Slack for float comparisons during layout: sizes this close count as equal, and a text line may
// pass its limit by this much. Without it, rounding could wrap a text at exactly its own preferred
// width, or keep share_space busy with tiny remainders.
constexpr float kEps = 0.01f;

// One element or text of the frame being built. open_with fills in the id and links, kit_configure
// or kit_text the description, and kit_end_layout the sizes and boxes. Links are indexes into the
// context's element array, -1 for none; in the two-value arrays index 0 is the horizontal axis and
// 1 the vertical.
struct Elem {
  KitElementId id;
  // parent stays set when a floating element is taken out of its parent's child list, while
  // child_count and the sibling links cover linked children only. A walk over children therefore
  // never meets a floating element.
  int32_t parent, first_child, last_child, next_sibling, child_count;
  int32_t hash_next;
  KitElementDecl decl;
  bool is_text, floating, clips;
  // text
  const char* text;
  int32_t text_len;
  KitTextConfig tcfg;
  int32_t entry;  // measure-cache entry, -1 when measured uncached
  // Width of the widest unwrapped line, width of the widest single token, greatest height any
  // measured slice returned, and width of the text's first blank.
  float pref_w, word_min, measured_h, space_w;
  // A range in the context's shared line array. It is contiguous because wrap_text finishes one
  // text before the next begins.
  int32_t first_line, line_count;
  // sizes and place
  float size[2], min_size[2], content[2];
  KitBox box;
  int32_t float_target;  // element index, -1 the layout area
  int32_t clip_elem;     // enclosing clip container of its own tree, -1 none
  KitBox visible;        // what the enclosing clips leave visible, with has_visible
  bool has_visible;
  int32_t scroll;        // scroll-table index, -1 none
  KitHoverFn hover;
  intptr_t hover_user;
};

// Cached width of one token. next links the tokens of one entry in text order, or the free list
// when the word is unused.
struct Word {
  float width;
  int32_t next;
};

// Cached measurement of one text with its configuration: the totals, and a chain of token widths
// that lets wrap_text break lines again without calling the measure function for each token.
struct Entry {
  uint64_t key;
  // Both are -1 for an empty text. The last word is kept so that entry_free can hand the whole
  // chain back in one step.
  int32_t first_word, last_word;
  float pref_w, word_min, measured_h, space_w;
  uint32_t last_frame;
  // Next entry in the same hash bucket while in use, next free entry otherwise.
  int32_t bucket_next;
  // This entry's position in the context's live list, so that removal needs no search.
  int32_t live_pos;
};

// start is a byte offset into the element's text, not into a copy; length is in bytes too.
struct Line {
  int32_t start, length;
  float width;
};

// What is kept of an element once its layout has ended. Pointer tests and box queries read these
// copies, because the element array is overwritten as soon as the next frame is declared.
struct LastEntry {
  KitElementId id;
  KitBox box;
  KitBox clip_box;  // what the enclosing clips leave visible, when has_clip
  bool has_clip;
  KitHoverFn hover;
  intptr_t hover_user;
  int32_t hash_next;
};

// One tree of the last layout, as the range [first, first + count) of the last-layout table. The
// array is in drawing order, lowest z first.
struct LastRoot {
  int32_t first, count;
  bool floating;
  KitPointerCapture capture;
  KitBox box;
};

// State of one scroll container. It outlives the frame and is found again by id, which is how a
// position carries over while the elements are rebuilt.
struct Scroll {
  uint32_t id;
  // Offset added to the children's place: 0 at the start, negative when scrolled on.
  KitVec2 position;
  KitDims viewport, content;
  KitClipConfig config;
  KitBox box;
  // Element index from the latest configuration, used as a depth order when containers overlap
  // under the pointer.
  int32_t elem;
  bool seen;
};

struct Root {
  int32_t elem;
  int16_t z;
};

}  // namespace

// Sits at the start of the caller's block and points at arrays inside the same block. The pointers
// are absolute, so the block must neither move nor be copied while the context is in use.
struct KitContext {
  int32_t max_elements, max_words, cap_elems, cap_lines, cap_cmds, hash_size;
  KitDims layout;
  KitErrorFn error_fn;
  void* error_user;
  KitMeasureFn measure;
  void* measure_user;
  bool culling;

  bool in_frame;
  // Also the stamp that marks id-table buckets as current and the clock by which cached texts age.
  // Raising it in kit_begin_layout is what empties the id table.
  uint32_t frame;
  Elem* elems;
  int32_t elem_count;
  int32_t* open_stack;
  int32_t open_depth;
  // Number of opens refused for lack of room and not yet closed. It keeps opens and closes paired
  // while elements are being dropped.
  int32_t dropped_depth;
  int32_t* id_heads;
  uint32_t* id_gens;

  Word* words;
  int32_t word_free;
  Entry* entries;
  int32_t entry_free;
  int32_t* entry_heads;
  // Indexes of the entries in use, packed at the front, so that cache_reclaim visits those and not
  // the whole entry array.
  int32_t* live;
  int32_t live_count;

  Line* lines;
  int32_t line_count;
  KitRenderCommand* cmds;
  int32_t cmd_count;
  Root* roots;
  int32_t root_count;

  LastEntry* last;
  int32_t last_count;
  int32_t* last_heads;
  uint32_t* last_gens;
  uint32_t last_gen;
  LastRoot* last_roots;
  int32_t last_root_count;

  Scroll* scrolls;
  int32_t scroll_count;

  KitPointerData pointer;
  uint32_t* over_ids;
  int32_t over_count;

  int32_t* work;

  uint32_t reported;  // error types already reported this frame (bit per type)
  int32_t duplicate_ids;     // elements opened this frame with a taken id
  char duplicate_name[64];   // the first of them, with its index
};

namespace {

// One current context per process (GUI thread only).
KitContext* g_current = nullptr;

// ---- Small helpers ------------------------------------------------------------

size_t align_up(size_t v) { return (v + 15) & ~size_t(15); }

// A power of two at least twice n, so that a bucket can be picked by masking and chains stay
// short. For n = 9 the need is 18, which gives 32; the least size is 16.
int32_t hash_size_for(int32_t n) {
  int32_t s = 16;
  while (s < 2 * n) s *= 2;
  return s;
}

// Bump allocator over one block. With a null base, take returns null yet still advances used, so
// one sequence of calls can both measure a block and fill it.
struct Carve {
  char* base;
  size_t used;
  template <typename T>
  T* take(size_t count) {
    // Each array starts at a multiple of 16 from the base, so with a base that is itself aligned
    // to 16 any element type used here is aligned.
    used = align_up(used);
    T* p = base ? reinterpret_cast<T*>(base + used) : nullptr;
    used += sizeof(T) * count;
    return p;
  }
};

// The handler gets a view of the text, not a copy. Some callers pass a local buffer, so a handler
// that wants to keep the message must copy it.
void report_text(KitContext* c, KitErrorType type, const char* text) {
  if (!c || !c->error_fn) return;
  KitErrorData d{type, kit_str(text), c->error_user};
  c->error_fn(d);
}

// Capacity and configuration errors repeat every frame; say each once a frame.
void report_once(KitContext* c, KitErrorType type, const char* text) {
  // One bit per error type, so two different messages of the same type share it: after the first,
  // the other stays silent until kit_begin_layout clears the bits.
  uint32_t bit = 1u << type;
  if (c->reported & bit) return;
  c->reported |= bit;
  report_text(c, type, text);
}

uint32_t fnv32(const char* s, int32_t n, uint32_t h = 2166136261u) {
  for (int32_t i = 0; i < n; ++i) {
    h ^= (uint8_t)s[i];
    h *= 16777619u;
  }
  return h;
}

// Folds an index into a hash and scrambles the result, so that neighbouring indexes of one name
// land in unrelated buckets. It never returns 0, because kit_pointer_over and kit_element_get use
// 0 for no id.
uint32_t mix_index(uint32_t h, uint32_t index) {
  h ^= index + 0x9E3779B9u + (h << 6) + (h >> 2);
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  return h ? h : 1;
}

uint64_t fnv64(const void* data, size_t n, uint64_t h) {
  const uint8_t* p = (const uint8_t*)data;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Cache key of a text: its bytes and the configuration that the measure function may depend on.
// break_long_words is left out because the cached widths are the same either way; fit_axis and
// wrap_text apply it afterwards.
uint64_t text_key(const char* t, int32_t n, const KitTextConfig* cfg) {
  uint64_t h = fnv64(t, (size_t)n, 1469598103934665603ull);
  h = fnv64(&cfg->color, sizeof cfg->color, h);
  // Gathered into an array and hashed from there, so that no padding bytes between the structure's
  // fields enter the key. Equal configurations must give equal keys.
  uint16_t shorts[4] = {cfg->font_id, cfg->font_size, cfg->letter_spacing, cfg->line_height};
  h = fnv64(shorts, sizeof shorts, h);
  h = fnv64(&cfg->wrap_mode, 1, h);
  h = fnv64(&cfg->user_data, sizeof cfg->user_data, h);
  return h ^ (uint64_t)(uint32_t)n;
}

// All four edges count as inside. A box of no size thus still holds its own corner, which is why
// under_pointer also tests the clip box for a positive size.
bool box_holds(const KitBox& b, KitVec2 p) {
  return p.x >= b.x && p.x <= b.x + b.width && p.y >= b.y && p.y <= b.y + b.height;
}

// The common part of two boxes; width or height 0 when they do not meet.
KitBox intersect(const KitBox& a, const KitBox& b) {
  const float x0 = fmaxf(a.x, b.x), y0 = fmaxf(a.y, b.y);
  const float x1 = fminf(a.x + a.width, b.x + b.width), y1 = fminf(a.y + a.height, b.y + b.height);
  return KitBox{x0, y0, fmaxf(0, x1 - x0), fmaxf(0, y1 - y0)};
}

// A maximum of 0 or less means unlimited.
float axis_max(const KitSizingAxis& s) { return s.max > 0 ? s.max : FLT_MAX; }
float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

const KitSizingAxis& sizing(const Elem& e, int a) {
  return a == 0 ? e.decl.layout.sizing.width : e.decl.layout.sizing.height;
}
float pad_sum(const Elem& e, int a) {
  const KitPadding& p = e.decl.layout.padding;
  return a == 0 ? (float)p.left + p.right : (float)p.top + p.bottom;
}
bool clips_axis(const Elem& e, int a) {
  return e.clips && (a == 0 ? e.decl.clip.horizontal : e.decl.clip.vertical);
}
// True when axis a is the one the element's children are laid out on; on the other axis they lie
// side by side and only the largest counts.
bool along(const Elem& e, int a) { return (a == 0) == (e.decl.layout.direction == KIT_LEFT_TO_RIGHT); }

// The innermost open element, or null outside a frame and while elements are being dropped.
// Without the second test, calls meant for a dropped element would change its nearest kept
// ancestor.
Elem* open_elem(KitContext* c) {
  if (!c || !c->in_frame || c->dropped_depth > 0 || c->open_depth == 0) return nullptr;
  return &c->elems[c->open_stack[c->open_depth - 1]];
}

// ---- Id tables ------------------------------------------------------------------

// Chained hash of records by id. A bucket whose stamp is not the table's
// current generation is empty, so a table empties in O(1) by a new stamp.
template <typename Rec>
int32_t table_find(const int32_t* heads, const uint32_t* stamps, uint32_t gen, int32_t size, const Rec* recs,
                   uint32_t id) {
  // The mask works as a modulus only because size is a power of two.
  const int32_t b = (int32_t)(id & (uint32_t)(size - 1));
  if (stamps[b] != gen) return -1;
  for (int32_t i = heads[b]; i >= 0; i = recs[i].hash_next)
    if (recs[i].id.id == id) return i;
  return -1;
}

template <typename Rec>
void table_insert(int32_t* heads, uint32_t* stamps, uint32_t gen, int32_t size, Rec* recs, int32_t index) {
  const int32_t b = (int32_t)(recs[index].id.id & (uint32_t)(size - 1));
  // A stale bucket is reset on its first insert of the generation; its old head may refer to a
  // record that has since been overwritten.
  if (stamps[b] != gen) {
    stamps[b] = gen;
    heads[b] = -1;
  }
  // New records go to the front of the chain, so with equal ids table_find returns the one
  // inserted last. id_insert avoids that case by looking first.
  recs[index].hash_next = heads[b];
  heads[b] = index;
}

int32_t id_find(const KitContext* c, uint32_t id) {
  return table_find(c->id_heads, c->id_gens, c->frame, c->hash_size, c->elems, id);
}

// False when the id is taken this frame. The element then stays out of the table but is still laid
// out and drawn.
bool id_insert(KitContext* c, int32_t index) {
  if (id_find(c, c->elems[index].id.id) >= 0) return false;
  table_insert(c->id_heads, c->id_gens, c->frame, c->hash_size, c->elems, index);
  return true;
}

int32_t last_find(const KitContext* c, uint32_t id) {
  return table_find(c->last_heads, c->last_gens, c->last_gen, c->hash_size, c->last, id);
}

void last_insert(KitContext* c, int32_t index) {
  table_insert(c->last_heads, c->last_gens, c->last_gen, c->hash_size, c->last, index);
}

int32_t scroll_find(const KitContext* c, uint32_t id) {
  for (int32_t i = 0; i < c->scroll_count; ++i)
    if (c->scrolls[i].id == id) return i;
  return -1;
}

// ---- Word-width cache --------------------------------------------------------------

void cache_clear(KitContext* c) {
  // Threads all words, and below all entries, into free lists in index order. Element records that
  // still hold entry indexes become stale, which is why kit_reset_measure_cache resets them.
  for (int32_t i = 0; i < c->max_words; ++i) c->words[i].next = i + 1 < c->max_words ? i + 1 : -1;
  c->word_free = c->max_words > 0 ? 0 : -1;
  for (int32_t i = 0; i < c->cap_elems; ++i) c->entries[i].bucket_next = i + 1 < c->cap_elems ? i + 1 : -1;
  c->entry_free = 0;
  for (int32_t i = 0; i < c->hash_size; ++i) c->entry_heads[i] = -1;
  c->live_count = 0;
}

int32_t entry_find(KitContext* c, uint64_t key) {
  for (int32_t i = c->entry_heads[key & (uint64_t)(c->hash_size - 1)]; i >= 0; i = c->entries[i].bucket_next)
    if (c->entries[i].key == key) return i;
  return -1;
}

// Removes entry i from its bucket, its words and the live list, then puts it on the free list. The
// entry must be in use, or the search through its bucket would run off the end of the chain.
void entry_free(KitContext* c, int32_t i) {
  Entry& e = c->entries[i];
  int32_t* link = &c->entry_heads[e.key & (uint64_t)(c->hash_size - 1)];
  while (*link != i) link = &c->entries[*link].bucket_next;
  *link = e.bucket_next;
  // Splices the whole chain onto the free list by its two ends, however many words it has.
  if (e.first_word >= 0) {
    c->words[e.last_word].next = c->word_free;
    c->word_free = e.first_word;
  }
  // The last live entry fills the gap. When entry i is itself the last, it is written back to its
  // own slot beyond the new count, which does no harm.
  int32_t moved = c->live[--c->live_count];
  c->live[e.live_pos] = moved;
  c->entries[moved].live_pos = e.live_pos;
  e.bucket_next = c->entry_free;
  c->entry_free = i;
}

// Entries unused in the previous frame give their words back.
void cache_reclaim(KitContext* c) {
  // Backwards, because entry_free moves the last live entry into the gap: on this walk that entry
  // has already been checked, while a forward walk would skip it.
  for (int32_t k = c->live_count - 1; k >= 0; --k) {
    int32_t i = c->live[k];
    // With the frame at 10, an entry last used in 9 stays and one last used in 8 goes. This relies
    // on the frame number having been raised already.
    if (c->entries[i].last_frame + 1 < c->frame) entry_free(c, i);
  }
}

// ---- Text tokens ----------------------------------------------------------------------
// WORDS: runs of non-blanks (followed by at most one blank), lone blanks and
// line feeds. NEWLINES: runs between line feeds, and the line feeds. NONE: the
// whole text. Tokens are a pure function of text and mode, so the cache keeps
// only their widths, in order.

struct Tok {
  // length leaves out the following blank or the line feed. A lone blank is therefore a token of
  // length 0 with blank set.
  int32_t start, length;
  bool blank, newline;
};

struct TokIter {
  const char* t;
  int32_t n, i;
  KitWrapMode mode;
};

// Gives the next token, or false at the end. In WORDS mode "a  b" yields "a" with a blank, a lone
// blank, then "b". measure_text and wrap_text must step through the same sequence, since cached
// widths are matched to tokens by order alone.
bool tok_next(TokIter& it, Tok& out) {
  if (it.i >= it.n) return false;
  out = Tok{it.i, 0, false, false};
  if (it.mode == KIT_WRAP_NONE) {
    out.length = it.n;
    it.i = it.n;
    return true;
  }
  if (it.t[it.i] == '\n') {
    out.newline = true;
    ++it.i;
    return true;
  }
  int32_t j = it.i;
  if (it.mode == KIT_WRAP_NEWLINES) {
    while (j < it.n && it.t[j] != '\n') ++j;
    out.length = j - it.i;
    it.i = j;
    return true;
  }
  while (j < it.n && it.t[j] != ' ' && it.t[j] != '\n') ++j;
  out.length = j - it.i;
  // Only one blank is taken along with a word; a second one becomes its own token, so that runs of
  // blanks keep their full width.
  out.blank = j < it.n && it.t[j] == ' ';
  it.i = j + (out.blank ? 1 : 0);
  return true;
}

KitDims measure_slice(KitContext* c, const Elem& e, int32_t start, int32_t length) {
  KitStringSlice s{length, e.text + start, e.text};
  return c->measure(s, &e.tcfg, c->measure_user);
}

// Measures a new text element: its unwrapped width, widest word, height and
// blank width, caching each token's width when the cache has room.
void measure_text(KitContext* c, Elem& e) {
  e.entry = -1;
  e.pref_w = e.word_min = e.measured_h = e.space_w = 0;
  if (!c->measure) {
    report_once(c, KIT_ERROR_NO_MEASURE_FUNCTION, "no text measure function is set; text measures 0");
    return;
  }
  const uint64_t key = text_key(e.text, e.text_len, &e.tcfg);
  int32_t hit = entry_find(c, key);
  // On a hit the stored totals are copied and the entry is stamped as used, which keeps it through
  // the next reclaim.
  if (hit >= 0) {
    Entry& en = c->entries[hit];
    en.last_frame = c->frame;
    e.entry = hit;
    e.pref_w = en.pref_w;
    e.word_min = en.word_min;
    e.measured_h = en.measured_h;
    e.space_w = en.space_w;
    return;
  }
  // The entry is only looked at here and leaves the free list after the loop, so giving up on
  // caching half way needs no undo for it.
  int32_t ent = c->entry_free;
  bool caching = ent >= 0;
  if (!caching) report_once(c, KIT_ERROR_WORDS_CAPACITY, "text cache full; further texts are measured uncached");
  int32_t first = -1, last = -1;
  // space_w of -1 means no blank measured yet. The blank is measured once per text and its width
  // used for the rest.
  float line_w = 0, pending = 0, space_w = -1;
  TokIter it{e.text, e.text_len, 0, e.tcfg.wrap_mode};
  Tok t;
  while (tok_next(it, t)) {
    float w = 0;
    if (t.newline) {
      e.pref_w = fmaxf(e.pref_w, line_w);
      // A line feed ends the line and drops the pending blank, so trailing blanks do not widen the
      // text.
      line_w = pending = 0;
    } else {
      if (t.length > 0) {
        KitDims d = measure_slice(c, e, t.start, t.length);
        w = d.width;
        e.measured_h = fmaxf(e.measured_h, d.height);
      }
      if (t.blank && space_w < 0) {
        KitDims d = measure_slice(c, e, t.start + t.length, 1);
        space_w = d.width;
        e.measured_h = fmaxf(e.measured_h, d.height);
      }
      line_w += pending + w;
      // The blank is held back until another token joins the line. For "ab cd" with words of 20
      // and a blank of 5 the line comes to 20 + 5 + 20 = 45, not 50.
      pending = t.blank ? space_w : 0;
      e.word_min = fmaxf(e.word_min, w);
    }
    if (caching) {
      int32_t wi = c->word_free;
      if (wi < 0) {
        // Out of words: those taken for this text go back to the free list and the loop carries
        // on, because the totals must be complete even when nothing is cached.
        caching = false;
        if (first >= 0) {
          c->words[last].next = c->word_free;
          c->word_free = first;
        }
        report_once(c, KIT_ERROR_WORDS_CAPACITY, "word cache full; further words are measured uncached");
      } else {
        c->word_free = c->words[wi].next;
        // Line feeds take a word of width 0 too, so that words and tokens stay in step for
        // wrap_text.
        c->words[wi] = Word{w, -1};
        if (last >= 0) c->words[last].next = wi;
        else first = wi;
        last = wi;
      }
    }
  }
  e.pref_w = fmaxf(e.pref_w, line_w);
  e.space_w = space_w < 0 ? 0 : space_w;
  if (!caching) return;
  c->entry_free = c->entries[ent].bucket_next;
  Entry& en = c->entries[ent];
  en = Entry{key, first, last, e.pref_w, e.word_min, e.measured_h, e.space_w, c->frame, -1, c->live_count};
  int32_t b = (int32_t)(key & (uint64_t)(c->hash_size - 1));
  en.bucket_next = c->entry_heads[b];
  c->entry_heads[b] = ent;
  c->live[c->live_count++] = ent;
  e.entry = ent;
}

float text_line_height(const Elem& e) { return e.tcfg.line_height > 0 ? (float)e.tcfg.line_height : e.measured_h; }

// Appends one line to the shared array and counts it for the element. False means the array is
// full, and the callers then stop wrapping this text and keep the lines made so far.
bool add_line(KitContext* c, Elem& e, int32_t start, int32_t end, float width) {
  if (c->line_count >= c->cap_lines) {
    report_once(c, KIT_ERROR_WORDS_CAPACITY, "line capacity reached; further text lines are dropped");
    return false;
  }
  c->lines[c->line_count++] = Line{start, end - start, width};
  ++e.line_count;
  return true;
}

// Byte length of a UTF-8 character from its first byte. A stray continuation byte counts as 1, so
// a walk over malformed text still advances.
int32_t utf8_step(unsigned char lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// The start of the character after the one at `at`, at most `end`.
int32_t next_char(const char* t, int32_t at, int32_t end) {
  const int32_t next = at + utf8_step(static_cast<unsigned char>(t[at]));
  return next < end ? next : end;
}

// The start of the character before `at`, at least `start`.
int32_t previous_char(const char* t, int32_t at, int32_t start) {
  // Steps back at least one byte, then over continuation bytes of the form 10xxxxxx. The caller
  // must make sure that at lies beyond start.
  do --at;
  while (at > start && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80);
  return at;
}

// Lines of whole characters, each as wide as fits within `limit` (at least
// one character), for the word [start, start + length) of width `width`;
// the last piece is left open: its start and width come back in
// *open_start and *open_w. Each piece starts from a guess at the word's
// average character width, so a long word costs a few measures a line.
bool break_word(KitContext* c, Elem& e, int32_t start, int32_t length, float width, float limit,
                int32_t* open_start, float* open_w) {
  const int32_t end = start + length;
  int32_t chars = 0;
  for (int32_t at = start; at < end; at = next_char(e.text, at, end)) chars++;
  const float average = chars > 0 ? width / static_cast<float>(chars) : width;
  // A word of 10 characters and width 100 averages 10; with a limit of 35 the guess is 3
  // characters. If each measures 10, a fourth would reach 40, so the pieces hold 3, 3, 3 and 1,
  // and the last comes back open with width 10.
  const int32_t guess = average > 0 ? static_cast<int32_t>(limit / average) : 1;
  int32_t piece = start;
  for (;;) {
    int32_t cut = piece;
    for (int32_t k = 0; k < (guess > 1 ? guess : 1) && cut < end; k++) cut = next_char(e.text, cut, end);
    float w = measure_slice(c, e, piece, cut - piece).width;
    // Shortens a guess that came out too wide but keeps at least one character, even one wider
    // than the limit. Otherwise a very narrow element would produce empty pieces and the loop
    // would not end.
    while (w > limit + kEps && cut > next_char(e.text, piece, end)) {
      cut = previous_char(e.text, cut, piece);
      w = measure_slice(c, e, piece, cut - piece).width;
    }
    // Lengthens the piece a character at a time. The whole piece is measured again each time
    // instead of adding character widths, as a piece need not measure the same as the sum of its
    // characters.
    while (cut < end) {
      const int32_t further = next_char(e.text, cut, end);
      const float wider = measure_slice(c, e, piece, further - piece).width;
      if (wider > limit + kEps) break;
      cut = further;
      w = wider;
    }
    if (cut >= end) {
      *open_start = piece;
      *open_w = w;
      return true;
    }
    if (!add_line(c, e, piece, cut, w)) return false;
    piece = cut;
  }
}

// Breaks a text element into lines at its final width.
void wrap_text(KitContext* c, Elem& e) {
  e.first_line = c->line_count;
  e.line_count = 0;
  if (e.text_len == 0) return;
  const float limit = e.size[0];
  // Falls back to -1 when the text was not cached; the loop then measures each token again.
  int32_t word = e.entry >= 0 ? c->entries[e.entry].first_word : -1;
  TokIter it{e.text, e.text_len, 0, e.tcfg.wrap_mode};
  Tok t;
  bool open = false;
  int32_t start = 0, end = 0;
  float line_w = 0, pending = 0;
  while (tok_next(it, t)) {
    float w = 0;
    if (word >= 0) {
      w = c->words[word].width;
      word = c->words[word].next;
    } else if (!t.newline && t.length > 0 && c->measure) {
      w = measure_slice(c, e, t.start, t.length).width;
    }
    if (t.newline) {
      // A line feed with no open line adds an empty line at its own position, so blank lines keep
      // their height.
      if (!add_line(c, e, open ? start : t.start, open ? end : t.start, line_w)) return;
      open = false;
      line_w = pending = 0;
      continue;
    }
    const float blank = t.blank ? e.space_w : 0;
    // With a limit of 100, words of 40 and blanks of 5, two words make 85 and a third would need
    // 130, so the line closes at 85. The blank at the break is in neither line's width. A line
    // that is not open never breaks, so a wide word still gets a line.
    if (open && e.tcfg.wrap_mode == KIT_WRAP_WORDS && line_w + pending + w > limit + kEps) {
      if (!add_line(c, e, start, end, line_w)) return;
      open = false;
    }
    if (e.tcfg.wrap_mode == KIT_WRAP_WORDS && e.tcfg.break_long_words && w > limit + kEps && c->measure) {
      // Alone on its lines, piece by piece; the last piece stays open.
      if (!break_word(c, e, t.start, t.length, w, limit, &start, &line_w)) return;
      open = true;
      end = t.start + t.length;
      pending = blank;
      continue;
    }
    if (!open) {
      open = true;
      start = t.start;
      line_w = w;
    } else {
      // The bytes between start and end include the inner blanks, and the width grows by the same
      // blanks, so the slice and its width match.
      line_w += pending + w;
    }
    end = t.start + t.length;
    pending = blank;
  }
  if (open) add_line(c, e, start, end, line_w);
}

// ---- Sizing ---------------------------------------------------------------------------

// Fit size of element e on axis a from its children (children come later in
// the array, so a backwards walk sees them first).
void fit_axis(KitContext* c, Elem& e, int a) {
  if (e.is_text) {
    if (a == 0) {
      e.size[0] = e.pref_w;
      // How narrow a text may become: not at all without word wrapping, to nothing when long words
      // may be broken, else to its widest word.
      e.min_size[0] = e.tcfg.wrap_mode != KIT_WRAP_WORDS ? e.pref_w : e.tcfg.break_long_words ? 0 : e.word_min;
    } else {
      // Heights are fitted after wrapping, so the line count is known here. A text without lines,
      // such as an empty one, still takes the height of one.
      const int32_t n = e.line_count > 0 ? e.line_count : 1;
      e.size[1] = e.min_size[1] = n * text_line_height(e);
    }
    e.content[a] = e.size[a];
    return;
  }
  const bool is_along = along(e, a);
  float sum = 0, sum_min = 0, mx = 0, mx_min = 0;
  int32_t n = 0;
  for (int32_t k = e.first_child; k >= 0; k = c->elems[k].next_sibling) {
    const Elem& ch = c->elems[k];
    sum += ch.size[a];
    sum_min += ch.min_size[a];
    mx = fmaxf(mx, ch.size[a]);
    mx_min = fmaxf(mx_min, ch.min_size[a]);
    ++n;
  }
  const float gaps = is_along && n > 1 ? (float)e.decl.layout.child_gap * (n - 1) : 0;
  // With padding 8 on both sides, a gap of 4 and children of 30 and 50, the content is 16 + 80 + 4
  // = 100 along the layout direction and 16 + 50 = 66 across it.
  const float content = pad_sum(e, a) + (is_along ? sum + gaps : mx);
  const float content_min = pad_sum(e, a) + (is_along ? sum_min + gaps : mx_min);
  e.content[a] = content;
  const KitSizingAxis& s = sizing(e, a);
  switch (s.type) {
    case KIT_SIZING_FIXED:
      e.size[a] = e.min_size[a] = s.min;
      break;
    case KIT_SIZING_PERCENT:
      // A share of the parent is unknown while sizes run bottom-up, so it counts as 0 here and
      // adds nothing to a parent that fits its content. size_children sets it on the way down.
      e.size[a] = e.min_size[a] = 0;
      break;
    default:
      e.size[a] = clampf(content, s.min, axis_max(s));
      // A container that clips this axis may shrink to its own minimum whatever its children need,
      // since what does not fit is cut off.
      e.min_size[a] = clips_axis(e, a) ? s.min : clampf(content_min, s.min, axis_max(s));
      break;
  }
}

bool can_shrink(const Elem& e, int a) {
  if (e.is_text) return a == 0;
  const KitSizingType t = sizing(e, a).type;
  return t == KIT_SIZING_FIT || t == KIT_SIZING_GROW;
}

// Shares free space among GROW children, smallest first, or takes missing
// space from shrinkable children, largest first.
void share_space(KitContext* c, Elem& p, int a, float remaining) {
  const bool grow = remaining > 0;
  // Each round levels one group of equal sizes with the next: at most one
  // round per child, plus the last partial one.
  for (int32_t round = 0; round <= p.child_count && fabsf(remaining) > kEps; ++round) {
    float edge = grow ? FLT_MAX : -FLT_MAX;
    for (int32_t k = p.first_child; k >= 0; k = c->elems[k].next_sibling) {
      const Elem& ch = c->elems[k];
      if (grow ? (!ch.is_text && sizing(ch, a).type == KIT_SIZING_GROW && ch.size[a] < axis_max(sizing(ch, a)) - kEps)
               : (can_shrink(ch, a) && ch.size[a] > ch.min_size[a] + kEps))
        edge = grow ? fminf(edge, ch.size[a]) : fmaxf(edge, ch.size[a]);
    }
    // No child can change any further. What remains stays as free space, or as overflow when
    // shrinking.
    if (edge == FLT_MAX || edge == -FLT_MAX) return;
    float next = grow ? FLT_MAX : -FLT_MAX;
    int32_t count = 0;
    for (int32_t k = p.first_child; k >= 0; k = c->elems[k].next_sibling) {
      const Elem& ch = c->elems[k];
      bool eligible = grow ? (!ch.is_text && sizing(ch, a).type == KIT_SIZING_GROW &&
                              ch.size[a] < axis_max(sizing(ch, a)) - kEps)
                           : (can_shrink(ch, a) && ch.size[a] > ch.min_size[a] + kEps);
      if (!eligible) continue;
      if (fabsf(ch.size[a] - edge) <= kEps) ++count;
      else next = grow ? fminf(next, ch.size[a]) : fmaxf(next, ch.size[a]);
    }
    float step = remaining / count;
    // Stops the group at the next size, so that children of that size join it in the following
    // round instead of being overtaken.
    if (grow && next != FLT_MAX) step = fminf(step, next - edge);
    if (!grow && next != -FLT_MAX) step = fmaxf(step, next - edge);
    for (int32_t k = p.first_child; k >= 0; k = c->elems[k].next_sibling) {
      Elem& ch = c->elems[k];
      bool eligible = grow ? (!ch.is_text && sizing(ch, a).type == KIT_SIZING_GROW &&
                              ch.size[a] < axis_max(sizing(ch, a)) - kEps)
                           : (can_shrink(ch, a) && ch.size[a] > ch.min_size[a] + kEps);
      if (!eligible || fabsf(ch.size[a] - edge) > kEps) continue;
      float v = ch.size[a] + step;
      v = grow ? fminf(v, axis_max(sizing(ch, a))) : fmaxf(v, ch.min_size[a]);
      // Subtracts what was really applied, since a child may have stopped at its limit; the
      // difference is shared out in the next round.
      remaining -= v - ch.size[a];
      ch.size[a] = v;
    }
  }
}

float target_size(const KitContext* c, const Elem& e, int a) {
  if (e.float_target < 0) return a == 0 ? c->layout.width : c->layout.height;
  return c->elems[e.float_target].size[a];
}

// Sizes e's children on axis a from e's final size.
void size_children(KitContext* c, Elem& e, int a) {
  // Nobody sizes a floating element from above, as it is in no child list, so its share of the
  // target is taken here, before its own children are sized from it.
  if (e.floating && !e.is_text) {
    const KitSizingAxis& s = sizing(e, a);
    if (s.type == KIT_SIZING_GROW) e.size[a] = clampf(target_size(c, e, a), s.min, axis_max(s));
    if (s.type == KIT_SIZING_PERCENT) e.size[a] = target_size(c, e, a) * s.percent;
  }
  if (e.first_child < 0) return;
  const float inner = e.size[a] - pad_sum(e, a);
  if (along(e, a)) {
    const float gaps = e.child_count > 1 ? (float)e.decl.layout.child_gap * (e.child_count - 1) : 0;
    // Shares are taken of the space left after the gaps: in 210 with two children and a gap of 10,
    // a share of 0.5 is 100, and two such children fill the parent exactly.
    float used = gaps;
    for (int32_t k = e.first_child; k >= 0; k = c->elems[k].next_sibling) {
      Elem& ch = c->elems[k];
      if (!ch.is_text && sizing(ch, a).type == KIT_SIZING_PERCENT)
        ch.size[a] = fmaxf(0, inner - gaps) * sizing(ch, a).percent;
      used += ch.size[a];
    }
    const float remaining = inner - used;
    // Overflow on a clipped axis is left alone, so the children keep their size and can be
    // scrolled instead of being squeezed.
    if (remaining > kEps || (remaining < -kEps && !clips_axis(e, a))) share_space(c, e, a, remaining);
    return;
  }
  // Across the layout direction children do not compete for space: each is sized against the full
  // inner size on its own.
  for (int32_t k = e.first_child; k >= 0; k = c->elems[k].next_sibling) {
    Elem& ch = c->elems[k];
    const KitSizingAxis& s = sizing(ch, a);
    if (!ch.is_text && s.type == KIT_SIZING_PERCENT) ch.size[a] = fmaxf(0, inner) * s.percent;
    else if (!ch.is_text && s.type == KIT_SIZING_GROW) ch.size[a] = fmaxf(fminf(inner, axis_max(s)), s.min);
    else if (can_shrink(ch, a) && ch.size[a] > inner && !clips_axis(e, a)) ch.size[a] = fmaxf(ch.min_size[a], inner);
  }
}

// ---- Placing ------------------------------------------------------------------------

KitVec2 attach_point(const KitBox& b, KitAttachPoint p) {
  const int h = (int)p / 3, v = (int)p % 3;
  return KitVec2{b.x + b.width * 0.5f * h, b.y + b.height * 0.5f * v};
}

// Lays the element's own attach point on the target's, then adds the offset. A target at (100, 50)
// sized 80 by 20, joined bottom left to the element's top left, puts the element at (100, 70)
// before the offset.
void place_floating(KitContext* c, Elem& e) {
  const KitBox target = e.float_target < 0 ? KitBox{0, 0, c->layout.width, c->layout.height} : c->elems[e.float_target].box;
  const KitVec2 at = attach_point(target, e.decl.floating.parent_point);
  const KitVec2 own = attach_point(KitBox{0, 0, e.size[0], e.size[1]}, e.decl.floating.element_point);
  e.box.x = at.x - own.x + e.decl.floating.offset.x;
  e.box.y = at.y - own.y + e.decl.floating.offset.y;
}

// Shift applied to the children of a clip container: the stored position when the kit scrolls it,
// limited to the axes it clips, else the offset the caller declared.
KitVec2 child_offset(KitContext* c, const Elem& e) {
  if (!e.clips) return KitVec2{0, 0};
  if (!e.decl.clip.kit_scroll || e.scroll < 0) return e.decl.clip.child_offset;
  const KitVec2 p = c->scrolls[e.scroll].position;
  return KitVec2{e.decl.clip.horizontal ? p.x : 0, e.decl.clip.vertical ? p.y : 0};
}

// Sets the children's boxes from this element's final box, so the caller must have placed this
// element first.
void place_children(KitContext* c, Elem& e) {
  if (e.first_child < 0) return;
  const KitLayoutConfig& l = e.decl.layout;
  const KitVec2 off = child_offset(c, e);
  const int a = l.direction == KIT_LEFT_TO_RIGHT ? 0 : 1;
  const int x = 1 - a;
  const float inner_a = e.size[a] - pad_sum(e, a);
  const float inner_x = e.size[x] - pad_sum(e, x);
  float total = e.child_count > 1 ? (float)l.child_gap * (e.child_count - 1) : 0;
  for (int32_t k = e.first_child; k >= 0; k = c->elems[k].next_sibling) total += c->elems[k].size[a];
  const int align_a = a == 0 ? (int)l.child_alignment.x : (int)l.child_alignment.y;  // 0 start, 1 end, 2 centre
  const int align_x = x == 0 ? (int)l.child_alignment.x : (int)l.child_alignment.y;
  float extra = inner_a - total;
  // Children that overflow start at the padding edge whatever the alignment, instead of spilling
  // out before it.
  if (extra < 0) extra = 0;
  // With 200 inside and children taking 120, extra is 80: end alignment starts 80 further on,
  // centre alignment 40.
  float cursor = (a == 0 ? l.padding.left : l.padding.top) + (align_a == 1 ? extra : align_a == 2 ? extra / 2 : 0);
  const float start_x = x == 0 ? l.padding.left : l.padding.top;
  const float origin[2] = {e.box.x + off.x, e.box.y + off.y};
  for (int32_t k = e.first_child; k >= 0; k = c->elems[k].next_sibling) {
    Elem& ch = c->elems[k];
    float cross_extra = inner_x - ch.size[x];
    if (cross_extra < 0) cross_extra = 0;
    float pos[2];
    pos[a] = origin[a] + cursor;
    pos[x] = origin[x] + start_x + (align_x == 1 ? cross_extra : align_x == 2 ? cross_extra / 2 : 0);
    ch.box = KitBox{pos[0], pos[1], ch.size[0], ch.size[1]};
    cursor += ch.size[a] + l.child_gap;
  }
}

// ---- Commands -------------------------------------------------------------------------

KitRenderCommand* push_cmd(KitContext* c, const Elem& e, int16_t z, KitRenderCommandType type, const KitBox& box) {
  if (c->cmd_count >= c->cap_cmds) {
    report_once(c, KIT_ERROR_COMMANDS_CAPACITY, "render command capacity reached; further commands are dropped");
    return nullptr;
  }
  KitRenderCommand* r = &c->cmds[c->cmd_count++];
  // Zeroed first because the emitters fill in just the part that belongs to the command's type.
  memset(r, 0, sizeof *r);
  r->box = box;
  r->id = e.id.id;
  r->z_index = z;
  r->type = type;
  return r;
}

void emit_open(KitContext* c, const Elem& e, int16_t z) {
  const KitElementDecl& d = e.decl;
  if (e.is_text) {
    const float lh = text_line_height(e);
    for (int32_t i = 0; i < e.line_count; ++i) {
      const Line& ln = c->lines[e.first_line + i];
      // The box has the width of the line, not of the element, and stacks by line height. The text
      // slice points into the caller's string.
      KitRenderCommand* r = push_cmd(c, e, z, KIT_RENDER_TEXT, KitBox{e.box.x, e.box.y + lh * i, ln.width, lh});
      if (!r) return;
      r->text = KitTextData{KitStringSlice{ln.length, e.text + ln.start, e.text}, e.tcfg.color, e.tcfg.font_id,
                            e.tcfg.font_size, e.tcfg.letter_spacing, e.tcfg.line_height, e.tcfg.user_data};
    }
    return;
  }
  // At most one fill per element: an image comes before custom data, and custom data before a
  // plain background. The background colour travels with the first two.
  if (d.image_data) {
    if (KitRenderCommand* r = push_cmd(c, e, z, KIT_RENDER_IMAGE, e.box))
      r->image = KitImageData{d.background_color, d.corner_radius, d.image_data};
  } else if (d.custom_data) {
    if (KitRenderCommand* r = push_cmd(c, e, z, KIT_RENDER_CUSTOM, e.box))
      r->custom = KitCustomData{d.background_color, d.corner_radius, d.custom_data};
  } else if (d.background_color.a > 0) {
    if (KitRenderCommand* r = push_cmd(c, e, z, KIT_RENDER_RECTANGLE, e.box))
      r->rectangle = KitRectangleData{d.background_color, d.corner_radius};
  }
  // The clip starts after the element's own fill and ends in emit_close before its border. The
  // children are thus cut to the box, and the border is drawn over them and is not cut by this
  // clip.
  if (e.clips) {
    if (KitRenderCommand* r = push_cmd(c, e, z, KIT_RENDER_CLIP_START, e.box))
      r->clip = KitClipData{d.clip.horizontal, d.clip.vertical};
  }
}

void emit_close(KitContext* c, const Elem& e, int16_t z) {
  const KitElementDecl& d = e.decl;
  if (e.clips) {
    if (KitRenderCommand* r = push_cmd(c, e, z, KIT_RENDER_CLIP_END, e.box))
      r->clip = KitClipData{d.clip.horizontal, d.clip.vertical};
  }
  const KitBorderWidth& w = d.border.width;
  if (!e.is_text && (w.left || w.right || w.top || w.bottom)) {
    if (KitRenderCommand* r = push_cmd(c, e, z, KIT_RENDER_BORDER, e.box))
      r->border = KitBorderData{d.border.color, d.corner_radius, w};
  }
}

// Strict comparisons: a box that merely touches the edge of the layout area is not culled.
bool off_screen(const KitContext* c, const KitBox& b) {
  return b.x > c->layout.width || b.y > c->layout.height || b.x + b.width < 0 || b.y + b.height < 0;
}

// Walks one root's tree: its render commands and its rows of the last-layout
// table. Stack words: index * 4 + 1 for the closing visit, + 2 when culled
// by an enclosing clip container that is off screen.
void walk_root(KitContext* c, int32_t root, int16_t z) {
  int32_t top = 0;
  c->work[top++] = root * 4;
  while (top > 0) {
    // For element 5 the words are 20 for the opening visit and 21 for the closing one, with 2
    // added when hidden: 22 and 23.
    const int32_t w = c->work[--top];
    const int32_t i = w >> 2;
    const bool hidden = (w & 2) != 0;
    Elem& e = c->elems[i];
    const bool culled = hidden || (c->culling && off_screen(c, e.box));
    if (w & 1) {
      if (!culled) emit_close(c, e, z);
      continue;
    }
    // A row is written for culled elements too, so that boxes can be queried and hovering works
    // whatever was drawn. Parents are written before children, which kit_set_pointer_state relies
    // on.
    LastEntry& le = c->last[c->last_count];
    le = LastEntry{e.id, e.box, e.has_visible ? e.visible : KitBox{0, 0, 0, 0}, e.has_visible, e.hover, e.hover_user,
                   -1};
    last_insert(c, c->last_count++);
    if (!culled) emit_open(c, e, z);
    // Carries the hidden flag over so that the closing visit reaches the same culling decision;
    // otherwise clip starts and ends would not pair up.
    c->work[top++] = i * 4 + 1 + (hidden ? 2 : 0);
    // Children of an element that is merely off screen are still tested on their own, since they
    // may stick out into view. Only a clip container takes its whole subtree with it.
    const int32_t child_flag = (hidden || (culled && e.clips)) ? 2 : 0;
    top += e.child_count;
    // Fills the reserved slots from the top down, so that the first child is popped first and
    // drawing follows declaration order.
    int32_t slot = top - 1;
    for (int32_t k = e.first_child; k >= 0; k = c->elems[k].next_sibling) c->work[slot--] = k * 4 + child_flag;
  }
}

void close_one(KitContext* c) {
  --c->open_depth;
}

}  // namespace

// ---- Ids ----------------------------------------------------------------------------------

KitString kit_str(const char* text) {
  if (!text) return KitString{0, ""};
  return KitString{(int32_t)strlen(text), text};
}

// The id depends on the name's bytes and the index alone, so it is the same in each frame. The
// name is kept as a view, and its characters must stay valid for as long as the id is used.
KitElementId kit_id_str(KitString name, uint32_t index) {
  const uint32_t base = fnv32(name.chars, name.length);
  return KitElementId{mix_index(base, index), index, base, name};
}

KitElementId kit_id(const char* name) { return kit_id_str(kit_str(name), 0); }
KitElementId kit_idi(const char* name, uint32_t index) { return kit_id_str(kit_str(name), index); }

KitSizingAxis kit_fit(float min, float max) { return KitSizingAxis{KIT_SIZING_FIT, min, max, 0}; }
KitSizingAxis kit_grow(float min, float max) { return KitSizingAxis{KIT_SIZING_GROW, min, max, 0}; }
// Minimum and maximum are both the size; fit_axis reads the minimum.
KitSizingAxis kit_fixed(float size) { return KitSizingAxis{KIT_SIZING_FIXED, size, size, 0}; }
KitSizingAxis kit_percent(float share) { return KitSizingAxis{KIT_SIZING_PERCENT, 0, 0, share}; }

// ---- Context life ------------------------------------------------------------------------

// Places the context record and its arrays one after another from m's base;
// with no base it only counts the bytes.
static size_t carve_all(Carve& m, KitContext** ctx, int32_t max_elements, int32_t max_words) {
  KitContext c{};
  c.max_elements = max_elements;
  c.max_words = max_words;
  c.cap_elems = max_elements + 1;  // the kit's own root takes one
  // Room for one line per element and one more per word.
  c.cap_lines = max_words + c.cap_elems;
  // An element that is not a text emits at most four commands: fill, clip start, clip end and
  // border. The words are added for texts that break into many lines.
  c.cap_cmds = 4 * c.cap_elems + max_words;
  c.hash_size = hash_size_for(c.cap_elems);
  const int32_t n = c.cap_elems, hs = c.hash_size;
  KitContext* place = m.take<KitContext>(1);
  c.elems = m.take<Elem>(n);
  c.open_stack = m.take<int32_t>(n);
  c.id_heads = m.take<int32_t>(hs);
  c.id_gens = m.take<uint32_t>(hs);
  c.words = m.take<Word>(max_words);
  c.entries = m.take<Entry>(n);
  c.entry_heads = m.take<int32_t>(hs);
  c.live = m.take<int32_t>(n);
  c.lines = m.take<Line>(c.cap_lines);
  c.cmds = m.take<KitRenderCommand>(c.cap_cmds);
  c.roots = m.take<Root>(n);
  c.last = m.take<LastEntry>(n);
  c.last_heads = m.take<int32_t>(hs);
  c.last_gens = m.take<uint32_t>(hs);
  c.last_roots = m.take<LastRoot>(n);
  c.scrolls = m.take<Scroll>(n);
  c.over_ids = m.take<uint32_t>(n);
  c.work = m.take<int32_t>(2 * n + 2);
  // The record is built in a local and copied in last, because on the counting pass there is no
  // memory to write to.
  if (place) *place = c;
  *ctx = place;
  return align_up(m.used);
}

size_t kit_min_memory_size(int32_t max_elements, int32_t max_words) {
  if (max_elements < 1) max_elements = 1;
  if (max_words < 0) max_words = 0;
  Carve m{nullptr, 0};
  KitContext* unused;
  return carve_all(m, &unused, max_elements, max_words) + 16;  // room to align the block
}

KitContext* kit_initialize(void* block, size_t size, int32_t max_elements, int32_t max_words, KitDims layout_size,
                           KitErrorFn error_fn, void* error_user_data) {
  if (max_elements < 1) max_elements = 1;
  if (max_words < 0) max_words = 0;
  // The least size includes 16 spare bytes, so the arrays still fit after the base has been moved
  // up to a multiple of 16, at most 15 bytes on.
  if (!block || size < kit_min_memory_size(max_elements, max_words)) {
    KitContext probe{};
    probe.error_fn = error_fn;
    probe.error_user = error_user_data;
    report_text(&probe, KIT_ERROR_BLOCK_TOO_SMALL, "memory block is smaller than kit_min_memory_size");
    return nullptr;
  }
  char* base = (char*)(((uintptr_t)block + 15) & ~(uintptr_t)15);
  Carve m{base, 0};
  KitContext* c;
  // The context lives inside the caller's block and owns nothing else, so the block must outlive
  // it and no separate release is needed. It does not become current until kit_set_current is
  // called.
  carve_all(m, &c, max_elements, max_words);
  c->layout = layout_size;
  c->error_fn = error_fn;
  c->error_user = error_user_data;
  c->pointer.state = KIT_POINTER_RELEASED;
  c->frame = 1;
  c->last_gen = 1;
  cache_clear(c);
  return c;
}

void kit_set_current(KitContext* context) { g_current = context; }
KitContext* kit_get_current() { return g_current; }

// Does not touch the cache: widths found with an earlier function stay in use until
// kit_reset_measure_cache is called.
void kit_set_measure_text(KitMeasureFn fn, void* user_data) {
  if (!g_current) return;
  g_current->measure = fn;
  g_current->measure_user = user_data;
}

void kit_set_culling(bool enabled) {
  if (g_current) g_current->culling = enabled;
}

// Call this before kit_begin_layout, where the kit's root takes its size from these dimensions.
void kit_set_layout_dimensions(KitDims size) {
  if (g_current) g_current->layout = size;
}

KitDims kit_layout_dimensions() { return g_current ? g_current->layout : KitDims{0, 0}; }

void kit_reset_measure_cache() {
  KitContext* c = g_current;
  if (!c) return;
  cache_clear(c);
  // Texts declared so far this frame measure their words again when wrapped.
  if (c->in_frame)
    for (int32_t i = 0; i < c->elem_count; ++i) c->elems[i].entry = -1;
}

// ---- Pointer and scrolling -------------------------------------------------------------------

namespace {

// True when the point is in the element's box and not cut away by its enclosing clips. A clip box
// of no size means that nothing of the element is visible.
bool under_pointer(const LastEntry& e, KitVec2 position) {
  const bool clipped_out =
      e.has_clip && !(e.clip_box.width > 0 && e.clip_box.height > 0 && box_holds(e.clip_box, position));
  return box_holds(e.box, position) && !clipped_out;
}

}  // namespace

// Works on the last finished layout, so it can be called before the new frame is declared. It
// updates the pressed state, collects the ids under the pointer and runs the hover callbacks.
void kit_set_pointer_state(KitVec2 position, bool down) {
  KitContext* c = g_current;
  if (!c) return;
  const bool was_down = c->pointer.state == KIT_POINTER_PRESSED || c->pointer.state == KIT_POINTER_PRESSED_THIS_FRAME;
  c->pointer.position = position;
  // The two THIS_FRAME states last for one call: holding the button over three calls gives
  // PRESSED_THIS_FRAME, PRESSED, PRESSED.
  c->pointer.state = down ? (was_down ? KIT_POINTER_PRESSED : KIT_POINTER_PRESSED_THIS_FRAME)
                          : (was_down ? KIT_POINTER_RELEASED_THIS_FRAME : KIT_POINTER_RELEASED);
  c->over_count = 0;
  // From the topmost root down, so that a capturing one can stop the walk before the roots beneath
  // it.
  for (int32_t r = c->last_root_count - 1; r >= 0; --r) {
    const LastRoot& root = c->last_roots[r];
    // The root's entries are in tree order, parents first: the last one under
    // the pointer with a callback is the innermost.
    int32_t innermost = -1;
    for (int32_t i = root.first; i < root.first + root.count; ++i)
      if (c->last[i].hover && under_pointer(c->last[i], position)) innermost = i;
    for (int32_t i = root.first; i < root.first + root.count; ++i) {
      const LastEntry& e = c->last[i];
      if (!under_pointer(e, position)) continue;
      // Recorded before the callback runs, so that kit_pointer_over already answers true for this
      // element inside it.
      c->over_ids[c->over_count++] = e.id.id;
      if (!e.hover) continue;
      KitPointerData pointer = c->pointer;
      // Set for an outer element when another one with a callback, later in the same tree, is
      // under the pointer too; clear for the innermost.
      pointer.inner_target = i != innermost;
      e.hover(e.id, pointer, e.hover_user);
    }
    if (root.floating && root.capture == KIT_POINTER_CAPTURE && box_holds(root.box, position)) break;
  }
}

// Moves one container by the wheel delta; the two unnamed parameters have no effect. It uses the
// boxes of the last layout and the position from kit_set_pointer_state, so call it after that.
void kit_update_scroll_containers(bool, KitVec2 wheel_delta, float) {
  KitContext* c = g_current;
  if (!c || (wheel_delta.x == 0 && wheel_delta.y == 0)) return;
  int32_t best = -1;
  for (int32_t i = 0; i < c->scroll_count; ++i) {
    const Scroll& s = c->scrolls[i];
    if (!s.config.kit_scroll || !box_holds(s.box, c->pointer.position)) continue;
    // Among containers under the pointer the one opened last wins: a nested container is opened
    // after the one around it.
    if (best < 0 || s.elem > c->scrolls[best].elem) best = i;
  }
  if (best < 0) return;
  Scroll& s = c->scrolls[best];
  if (s.config.horizontal)
    s.position.x = clampf(s.position.x + wheel_delta.x, fminf(0, s.viewport.width - s.content.width), 0);
  if (s.config.vertical)
    s.position.y = clampf(s.position.y + wheel_delta.y, fminf(0, s.viewport.height - s.content.height), 0);
}

// ---- One frame ---------------------------------------------------------------------------------

int32_t kit_duplicate_id_count() { return g_current ? g_current->duplicate_ids : 0; }

const char* kit_duplicate_id_name() { return g_current ? g_current->duplicate_name : ""; }

// Starts a frame: the counts go back to zero while the word cache, scroll table and last layout
// stay. Text, element and hover calls belong between this and kit_end_layout.
void kit_begin_layout() {
  KitContext* c = g_current;
  if (!c) return;
  ++c->frame;
  c->reported = 0;
  c->duplicate_ids = 0;
  c->duplicate_name[0] = '\0';
  c->in_frame = true;
  // Must follow the raising of the frame number, by which entries are judged unused, and must come
  // before any text is declared.
  cache_reclaim(c);
  c->elem_count = 0;
  c->line_count = 0;
  c->cmd_count = 0;
  c->root_count = 0;
  c->dropped_depth = 0;
  for (int32_t i = 0; i < c->scroll_count; ++i) c->scrolls[i].seen = false;
  // The kit's own root: the layout area.
  Elem& r = c->elems[0];
  memset(&r, 0, sizeof r);
  r.id = kit_id("\x01kit-root");
  r.parent = r.first_child = r.last_child = r.next_sibling = r.float_target = r.clip_elem = r.scroll = -1;
  r.decl.layout.sizing = KitSizing{kit_fixed(c->layout.width), kit_fixed(c->layout.height)};
  c->elem_count = 1;
  id_insert(c, 0);
  c->roots[c->root_count++] = Root{0, 0};
  c->open_stack[0] = 0;
  c->open_depth = 1;
}

static void open_with(KitContext* c, KitElementId id, bool anonymous) {
  if (!c || !c->in_frame) return;
  if (c->dropped_depth > 0 || c->elem_count >= c->cap_elems) {
    report_once(c, KIT_ERROR_ELEMENTS_CAPACITY, "element capacity reached; further elements are dropped");
    // Once one element has been dropped, everything opened inside it is dropped too, and each open
    // is counted so that its close can be told from that of a kept element.
    ++c->dropped_depth;
    return;
  }
  const int32_t pi = c->open_stack[c->open_depth - 1];
  Elem& p = c->elems[pi];
  const int32_t i = c->elem_count++;
  Elem& e = c->elems[i];
  memset(&e, 0, sizeof e);
  if (anonymous) {
    const uint32_t n = (uint32_t)p.child_count;
    // An anonymous id comes from the parent's id and the number of children linked so far. It
    // stays the same from frame to frame as long as what comes before it under that parent does.
    e.id = KitElementId{mix_index(p.id.id, n + 1), n, p.id.id, KitString{0, ""}};
  } else {
    e.id = id;
  }
  e.parent = pi;
  e.first_child = e.last_child = e.next_sibling = e.float_target = e.clip_elem = e.scroll = e.entry = -1;
  // A named duplicate is reported each time, not once a frame; an anonymous clash is passed over
  // in silence.
  if (!id_insert(c, i) && !anonymous) {
    // The name goes into the log line: without it the id cannot be traced.
    char name[64], text[128];
    snprintf(name, sizeof name, "%.*s:%u", (int)id.string_id.length, id.string_id.chars ? id.string_id.chars : "",
             id.offset);
    if (c->duplicate_ids++ == 0) memcpy(c->duplicate_name, name, sizeof name);
    snprintf(text, sizeof text, "duplicate element id %s; the first keeps the id", name);
    report_text(c, KIT_ERROR_DUPLICATE_ID, text);
  }
  // Linked to the parent now; a floating element unlinks itself when configured.
  if (p.last_child >= 0) c->elems[p.last_child].next_sibling = i;
  else p.first_child = i;
  p.last_child = i;
  ++p.child_count;
  c->open_stack[c->open_depth++] = i;
}

void kit_open(KitElementId id) { open_with(g_current, id, false); }
void kit_open_anonymous() { open_with(g_current, KitElementId{}, true); }

// Takes a floating element out of its parent's list, so that it takes no space there. Its parent
// index stays, because it may be the attach target.
static void unlink_child(KitContext* c, int32_t i) {
  Elem& e = c->elems[i];
  Elem& p = c->elems[e.parent];
  int32_t prev = -1;
  for (int32_t k = p.first_child; k >= 0; prev = k, k = c->elems[k].next_sibling) {
    if (k != i) continue;
    if (prev >= 0) c->elems[prev].next_sibling = e.next_sibling;
    else p.first_child = e.next_sibling;
    if (p.last_child == i) p.last_child = prev;
    --p.child_count;
    e.next_sibling = -1;
    return;
  }
}

// Applies to the innermost open element. The kit's own root and texts cannot be configured, and
// outside a frame or inside a dropped element the call does nothing.
void kit_configure(const KitElementDecl* decl) {
  KitContext* c = g_current;
  Elem* e = open_elem(c);
  if (!e || !decl || e == &c->elems[0] || e->is_text) return;
  const int32_t i = (int32_t)(e - c->elems);
  e->decl = *decl;
  e->clips = decl->clip.horizontal || decl->clip.vertical;
  const bool floating = decl->floating.attach_to != KIT_ATTACH_TO_NONE;
  if (floating && !e->floating) {
    e->floating = true;
    unlink_child(c, i);
    // Each floating element becomes the root of its own tree. The test above keeps a second call
    // from adding it twice; that call just updates its z.
    c->roots[c->root_count++] = Root{i, decl->floating.z_index};
  } else if (floating) {
    for (int32_t r = 0; r < c->root_count; ++r)
      if (c->roots[r].elem == i) c->roots[r].z = decl->floating.z_index;
  }
  if (e->clips && decl->clip.kit_scroll && e->scroll < 0) {
    int32_t s = scroll_find(c, e->id.id);
    // A container seen for the first time starts at position 0. If the table is full it gets no
    // entry, and child_offset then uses the declared offset.
    if (s < 0 && c->scroll_count < c->cap_elems) {
      s = c->scroll_count++;
      c->scrolls[s] = Scroll{e->id.id, KitVec2{0, 0}, KitDims{0, 0}, KitDims{0, 0}, decl->clip, e->box, i, false};
    }
    if (s >= 0) {
      c->scrolls[s].seen = true;
      c->scrolls[s].elem = i;
      c->scrolls[s].config = decl->clip;
    }
    e->scroll = s;
  }
}

void kit_on_hover(KitHoverFn fn, intptr_t user_word) {
  Elem* e = open_elem(g_current);
  if (!e || e == &g_current->elems[0]) return;
  e->hover = fn;
  e->hover_user = user_word;
}

// Opens, measures and closes a text in one go, so it must not be followed by kit_close. The
// characters are not copied: they must stay valid until the render commands have been used.
void kit_text(KitString text, const KitTextConfig* config) {
  KitContext* c = g_current;
  if (!c || !c->in_frame || !config) return;
  if (c->dropped_depth > 0) return;
  open_with(c, KitElementId{}, true);
  if (c->dropped_depth > 0) {
    // The open just above was refused and counted; since no kit_close will follow for a text, the
    // count is taken back here.
    --c->dropped_depth;
    return;
  }
  Elem& e = c->elems[c->open_stack[c->open_depth - 1]];
  e.is_text = true;
  e.text = text.chars ? text.chars : "";
  e.text_len = text.chars && text.length > 0 ? text.length : 0;
  e.tcfg = *config;
  measure_text(c, e);
  close_one(c);
}

void kit_close() {
  KitContext* c = g_current;
  if (!c || !c->in_frame) return;
  if (c->dropped_depth > 0) {
    --c->dropped_depth;
    return;
  }
  // Depth 1 is the kit's own root, which must stay open so that open_with finds a parent.
  if (c->open_depth <= 1) {
    report_once(c, KIT_ERROR_UNBALANCED, "close without an open element");
    return;
  }
  close_one(c);
}

// ---- Ending a frame, step by step -------------------------------------------------------

// Floating targets and enclosing clips (parents come first).
static void resolve_trees(KitContext* c) {
  Elem* el = c->elems;
  for (int32_t i = 1; i < c->elem_count; ++i) {
    Elem& e = el[i];
    if (!e.floating) {
      const Elem& p = el[e.parent];
      // Passes the nearest clip container down the tree. The parent's own value is final by then,
      // because parents have lower indexes.
      e.clip_elem = p.clips ? e.parent : p.clip_elem;
      continue;
    }
    e.clip_elem = -1;
    e.float_target = -1;
    if (e.decl.floating.attach_to == KIT_ATTACH_TO_PARENT) {
      // Attaching to the kit's root is the same as attaching to the layout area, which -1 stands
      // for.
      e.float_target = e.parent == 0 ? -1 : e.parent;
    } else if (e.decl.floating.attach_to == KIT_ATTACH_TO_ELEMENT) {
      // The target must be declared before: its size and box are final by
      // the time this element is sized and placed.
      const int32_t t = id_find(c, e.decl.floating.parent_id);
      if (t < 0 || t > i)
        report_text(c, KIT_ERROR_FLOATING_TARGET_NOT_FOUND,
                    "floating target id not declared before the element; attached to the root");
      else if (t > 0)
        e.float_target = t;
    }
  }
}

// Widths: fit bottom-up, shares top-down, then text wrapping; heights the
// same way once wrapped texts know theirs.
static void size_all(KitContext* c) {
  Elem* el = c->elems;
  const int32_t n = c->elem_count;
  for (int32_t i = n - 1; i >= 0; --i) fit_axis(c, el[i], 0);
  for (int32_t i = 0; i < n; ++i) size_children(c, el[i], 0);
  // Wrapping needs final widths and decides the number of lines, which the height pass turns into
  // heights. Moving it before or after either neighbour would give wrong text heights.
  for (int32_t i = 0; i < n; ++i)
    if (el[i].is_text) wrap_text(c, el[i]);
  for (int32_t i = n - 1; i >= 0; --i) fit_axis(c, el[i], 1);
  for (int32_t i = 0; i < n; ++i) size_children(c, el[i], 1);
}

// Content and viewport of each scroll container, its position clamped.
static void clamp_scrolls(KitContext* c) {
  for (int32_t i = 0; i < c->elem_count; ++i) {
    const Elem& e = c->elems[i];
    if (e.scroll < 0) continue;
    Scroll& s = c->scrolls[e.scroll];
    s.viewport = KitDims{e.size[0], e.size[1]};
    // Content is the size found in the fit pass, padding included, before children were grown or
    // shrunk.
    s.content = KitDims{e.content[0], e.content[1]};
    // With a viewport of 100 and content of 260 the position may run from -160 to 0. If the
    // content fits, the lower bound is 0 and the position returns to the start.
    s.position.x = clampf(s.position.x, fminf(0, s.viewport.width - s.content.width), 0);
    s.position.y = clampf(s.position.y, fminf(0, s.viewport.height - s.content.height), 0);
  }
}

// Boxes, parents first; then what the enclosing clips of each element's own
// tree leave visible.
static void place_all(KitContext* c) {
  Elem* el = c->elems;
  const int32_t n = c->elem_count;
  el[0].box = KitBox{0, 0, c->layout.width, c->layout.height};
  for (int32_t i = 0; i < n; ++i) {
    Elem& e = el[i];
    if (e.floating) {
      e.box.width = e.size[0];
      e.box.height = e.size[1];
      place_floating(c, e);
    }
    place_children(c, e);
  }
  el[0].has_visible = false;
  for (int32_t i = 1; i < n; ++i) {
    Elem& e = el[i];
    const Elem& p = el[e.parent];
    // A floating element begins without any clip, so it can reach beyond the containers it was
    // declared in.
    e.has_visible = !e.floating && (p.clips || p.has_visible);
    // Nested clips narrow each other: an outer box from 0 to 100 and an inner one from 80 to 180
    // leave 80 to 100 for the inner one's children.
    if (e.has_visible) e.visible = p.clips ? (p.has_visible ? intersect(p.visible, p.box) : p.box) : p.visible;
  }
}

// Scroll containers keep their last box; those not declared this frame are
// forgotten.
static void settle_scrolls(KitContext* c) {
  for (int32_t i = 0; i < c->elem_count; ++i) {
    Elem& e = c->elems[i];
    if (e.scroll >= 0) c->scrolls[e.scroll].box = e.box;
    e.scroll = -1;  // table indexes move below
  }
  // Backwards, since the last entry fills each gap: the one moved in has already been checked.
  for (int32_t i = c->scroll_count - 1; i >= 0; --i)
    if (!c->scrolls[i].seen) c->scrolls[i] = c->scrolls[--c->scroll_count];
}

// Roots by ascending z, declaration order for equal z (a stable insertion sort).
static void sort_roots(KitContext* c) {
  for (int32_t i = 1; i < c->root_count; ++i) {
    const Root r = c->roots[i];
    int32_t j = i - 1;
    // The strict comparison keeps equal values in order: z of 0, 5, -1, 5 becomes -1, 0, 5, 5 with
    // the two fives as declared. A negative z is drawn beneath the main tree.
    for (; j >= 0 && c->roots[j].z > r.z; --j) c->roots[j + 1] = c->roots[j];
    c->roots[j + 1] = r;
  }
}

// Render commands and the last-layout table, root by root.
static void emit_all(KitContext* c) {
  // A new stamp empties the last-layout hash before it is refilled.
  ++c->last_gen;
  c->last_count = 0;
  c->last_root_count = 0;
  for (int32_t r = 0; r < c->root_count; ++r) {
    const Elem& re = c->elems[c->roots[r].elem];
    LastRoot& lr = c->last_roots[c->last_root_count++];
    lr = LastRoot{c->last_count, 0, re.floating, re.decl.floating.pointer_capture, re.box};
    walk_root(c, c->roots[r].elem, c->roots[r].z);
    // The count is known only after the walk, which appends this root's rows without a break.
    lr.count = c->last_count - lr.first;
  }
}

// Runs the steps in a fixed order: each reads what the earlier ones left. Positions are clamped
// after sizing and before placing, so children never use a stale offset. The returned array lies
// in the block and is overwritten by the next frame.
KitRenderCommandArray kit_end_layout() {
  KitContext* c = g_current;
  if (!c || !c->in_frame) return KitRenderCommandArray{0, c ? c->cmds : nullptr};
  // Elements left open are reported but still laid out, because each was linked to its parent when
  // opened.
  if (c->open_depth > 1 || c->dropped_depth > 0)
    report_once(c, KIT_ERROR_UNBALANCED, "elements left open at the end of the layout");
  c->in_frame = false;
  resolve_trees(c);
  size_all(c);
  clamp_scrolls(c);
  place_all(c);
  settle_scrolls(c);
  sort_roots(c);
  emit_all(c);
  return KitRenderCommandArray{c->cmd_count, c->cmds};
}

// ---- Queries -------------------------------------------------------------------------------------

bool kit_pointer_over(KitElementId id) {
  KitContext* c = g_current;
  if (!c || id.id == 0) return false;
  for (int32_t i = 0; i < c->over_count; ++i)
    if (c->over_ids[i] == id.id) return true;
  return false;
}

bool kit_hovered() {
  Elem* e = open_elem(g_current);
  return e && kit_pointer_over(e->id);
}

// Reads the last finished layout: while a frame is being declared it gives the previous frame's
// box. An unknown id gives a zeroed result.
KitElementData kit_get_element_data(KitElementId id) {
  KitContext* c = g_current;
  if (!c) return KitElementData{};
  const int32_t i = last_find(c, id.id);
  if (i < 0) return KitElementData{};
  return KitElementData{c->last[i].box, true};
}

KitScrollData kit_get_scroll_container_data(KitElementId id) {
  KitContext* c = g_current;
  if (!c) return KitScrollData{};
  const int32_t s = scroll_find(c, id.id);
  if (s < 0) return KitScrollData{};
  Scroll& sc = c->scrolls[s];
  // The position is a pointer into the scroll table, so writing through it scrolls the container.
  // Use it at once: settle_scrolls may move entries at the end of a layout.
  return KitScrollData{&sc.position, sc.viewport, sc.content, sc.config, true};
}

int32_t kit_elements_free() {
  KitContext* c = g_current;
  // The kit's own root counts as used once a frame has begun.
  return c ? c->cap_elems - c->elem_count : 0;
}

int32_t kit_root_count() { return g_current ? g_current->root_count : 0; }

// Roots come in declaration order while the frame is being built and by ascending z after
// kit_end_layout.
bool kit_root_get(int32_t index, KitRootInfo* out) {
  KitContext* c = g_current;
  if (!c || !out || index < 0 || index >= c->root_count) return false;
  const Elem& e = c->elems[c->roots[index].elem];
  *out = KitRootInfo{c->roots[index].elem, KitVec2{0, 0}, c->roots[index].z, e.floating, e.decl.floating.pointer_capture};
  return true;
}

int32_t kit_element_count() { return g_current ? g_current->elem_count : 0; }

// Boxes and the enclosing clip's id are filled in by kit_end_layout, so read them after it. The
// clip id is 0 when there is none, and the text points at the caller's characters.
bool kit_element_get(int32_t index, KitElementInfo* out) {
  KitContext* c = g_current;
  if (!c || !out || index < 0 || index >= c->elem_count) return false;
  const Elem& e = c->elems[index];
  *out = KitElementInfo{e.id,
                        e.box,
                        e.is_text,
                        KitString{e.text_len, e.is_text ? e.text : ""},
                        e.floating,
                        e.decl.floating.pointer_capture,
                        e.hover,
                        e.hover_user,
                        e.clip_elem >= 0 ? c->elems[e.clip_elem].id.id : 0u,
                        e.first_child,
                        e.next_sibling,
                        e.child_count};
  return true;
}
