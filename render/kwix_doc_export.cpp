/*
 * Exports a viewed document as plain text and HTML, whole or for a byte range, and finds the link
 * at a text offset. The plain text comes from the view, while the HTML comes from decoding the
 * handle's bytes again into a display model and walking its node tree. Ranges and offsets refer to
 * the plain text, so text nodes are located in it by searching for their contents in storage
 * order. Link targets, whether from the document or recognised in its text, become anchors only if
 * they pass text_is_http_url. Results are handed out as malloc copies, which the caller releases
 * with free.
 */
#include "render/kwix_doc_export.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kwix/kwix_decode.h"

namespace {

// A decoded document and its display model, in an arena of its own.
struct Decoded {
  KwixArena arena{};
  KwixDocument document{};
  KwixDisplay model{};
  bool ok = false;
  // Decoding and building share one arena sized from the input: 1000 bytes get 8000 + 262144. Any
  // failing step leaves ok false, and callers must check it before using the model.
  explicit Decoded(const std::vector<uint8_t>& bytes) {
    if (bytes.empty() || kwix_arena_init(&arena, 8 * bytes.size() + 262144) != KWIX_OK) return;
    ok = kwix_decode(bytes.data(), bytes.size(), nullptr, &document, &arena) == KWIX_OK &&
         kwix_display_build(&document, &arena, &model) == KWIX_OK;
  }
  // Frees the storage behind the model, so node pointers must not be used after the object is
  // gone.
  ~Decoded() { kwix_arena_free(&arena); }
  const KwixNode* node(int32_t i) const { return i >= 0 && (uint32_t)i < model.count ? &model.nodes[i] : nullptr; }
  // A negative root means node 0; node() still answers null if the model is empty.
  int32_t root() const { return model.root < 0 ? 0 : model.root; }
};

char* dup_string(const std::string& s) {
  // The extra byte copies the terminator that std::string keeps after its contents.
  char* p = (char*)std::malloc(s.size() + 1);
  if (p) std::memcpy(p, s.data(), s.size() + 1);
  return p;
}

// All or nothing: if either copy fails, both are freed and both outputs are null, so the caller
// never owns just one.
bool hand_out(const std::string& plain, const std::string& html, char** out_plain, char** out_html) {
  *out_plain = dup_string(plain);
  *out_html = dup_string(html);
  if (*out_plain && *out_html) return true;
  std::free(*out_plain);
  std::free(*out_html);
  *out_plain = *out_html = nullptr;
  return false;
}

bool starts_with(const char* t, size_t n, const char* prefix) {
  size_t k = std::strlen(prefix);
  return n >= k && std::memcmp(t, prefix, k) == 0;
}

// A refused target is not an error; callers then write the link's text without an anchor.
bool link_target_ok(const KwixNode& n) {
  return n.link_target.data && text_is_http_url((const char*)n.link_target.data, (size_t)n.link_target.length);
}

void open_link(std::string* html, const KwixNode& link) {
  *html += "<a href=\"";
  html_escape_append(html, (const char*)link.link_target.data, (size_t)link.link_target.length, true);
  *html += "\">";
}

// Style tags of a text node, opened in order and closed in reverse.
struct StyleTags {
  // The tests overlap: size 22 in bold opens h2 and strong, and size 14 with flags 3 opens strong,
  // em and code.
  bool heading, strong, em, code;
  explicit StyleTags(const KwixNode& n) {
    bool bold = n.style.flags & 1;
    heading = n.style.size > 21 && bold;
    strong = bold;
    em = (n.style.flags & 2) != 0;
    code = n.style.size == 14;
  }
  void open(std::string* h) const {
    if (heading) *h += "<h2>";
    if (strong) *h += "<strong>";
    if (em) *h += "<em>";
    if (code) *h += "<code>";
  }
  void close(std::string* h) const {
    if (code) *h += "</code>";
    if (em) *h += "</em>";
    if (strong) *h += "</strong>";
    if (heading) *h += "</h2>";
  }
};

// Follows sibling indexes until one falls outside the model; a negative index marks the end.
void export_children(const KwixDisplay* model, int32_t node, std::string* html, bool plain) {
  const KwixNode& n = model->nodes[node];
  for (int32_t c = n.first_child; c >= 0 && (uint32_t)c < model->count; c = model->nodes[c].next_sibling)
    kwix_html_export_node(model, c, html, plain);
}

bool whole_export(KwixViewHandle* handle, std::string* plain, std::string* html) {
  if (!handle || !handle->view) return false;
  Decoded d(handle->bytes);
  if (!d.ok) return false;
  const KwixNode* root = d.node(d.root());
  if (!root) return false;
  for (int32_t c = root->first_child; c >= 0;) {
    const KwixNode* n = d.node(c);
    if (!n) break;
    // The first pane under the root holds the content. Its children are exported directly because
    // kwix_html_export_node writes nothing for a pane that is not the root.
    if (n->kind == KWIX_NODE_PANE) {
      export_children(&d.model, c, html, false);
      break;  // later children of the root are left out
    }
    kwix_html_export_node(&d.model, c, html, false);
    c = n->next_sibling;
  }
  size_t length = 0;
  const char* text = handle->view->plain_text(&length);
  plain->assign(text, length);
  return true;
}

// Calls visit(node index, found position) for each text node found in the
// plain text in storage order, each search going on after the last match;
// stops when visit answers true.
template <typename Visit>
void walk_text_nodes(const Decoded& d, const std::string& plain, Visit visit) {
  // Searching on from the last match tells repeated texts apart: nodes "a", "b", "a" in "a b a"
  // are found at 0, 2 and 4. A node that is not found is skipped and leaves the position as it
  // was.
  size_t p = 0;
  for (uint32_t i = 0; i < d.model.count; ++i) {
    const KwixNode& n = d.model.nodes[i];
    if (n.kind != KWIX_NODE_TEXT || !n.text.data || n.text.length == 0) continue;
    size_t q = plain.find(std::string((const char*)n.text.data, (size_t)n.text.length), p);
    if (q == std::string::npos) continue;
    p = q + (size_t)n.text.length;
    if (visit((int32_t)i, q)) return;
  }
}

}  // namespace

bool text_is_http_url(const char* t, size_t n) {
  if (!t || n <= 7) return false;
  size_t from;
  if (starts_with(t, n, "https://")) {
    if (n == 8) return false;
    from = 8;
  } else if (starts_with(t, n, "http://")) {
    from = 7;
  } else {
    return false;
  }
  for (size_t i = from; i < n; ++i) {
    // The cast matters: where char is signed, bytes of 0x80 and above would be negative and be
    // refused as control characters.
    unsigned char c = (unsigned char)t[i];
    if (c <= 0x20 || c == '<' || c == '"' || c == '\'' || c == '>') return false;
  }
  return true;
}

// Quotes need escaping only inside attributes, which this code writes in double quotes.
void html_escape_append(std::string* html, const char* text, size_t length, bool attribute) {
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '&')
      *html += "&amp;";
    else if (c == '<')
      *html += "&lt;";
    else if (c == '>')
      *html += "&gt;";
    else if (attribute && c == '"')
      *html += "&quot;";
    else
      *html += c;
  }
}

void html_append_text(std::string* html, const char* t, size_t n, bool plain) {
  bool item_open = false;
  for (size_t i = 0; i < n;) {
    bool line_start = i == 0 || t[i - 1] == '\n';
    // A bullet and a space at a line start, four bytes in UTF-8, open a one-item list that the
    // next newline closes in place of a line break. "• a", newline, "b" becomes a list holding "a"
    // followed directly by "b".
    if (line_start && n - i >= 4 && std::memcmp(t + i, "\xE2\x80\xA2 ", 4) == 0) {
      *html += "<ul><li>";
      item_open = true;
      i += 4;
      continue;
    }
    if (t[i] == '\n') {
      if (item_open) {
        *html += "</li></ul>";
        item_open = false;
      } else {
        *html += "<br>";
      }
      ++i;
      continue;
    }
    // In plain mode addresses stay text, because the caller has already opened an anchor or
    // dropped one on purpose.
    if (!plain && (starts_with(t + i, n - i, "http://") || starts_with(t + i, n - i, "https://"))) {
      // The candidate ends at a space, control character, closing bracket or angle bracket, then
      // loses trailing commas and full stops, so a sentence's final dot stays outside the link.
      size_t j = i;
      while (j < n && (unsigned char)t[j] > 0x20 && t[j] != ')' && t[j] != '<' && t[j] != '>') ++j;
      while (j > i && (t[j - 1] == ',' || t[j - 1] == '.')) --j;
      if (text_is_http_url(t + i, j - i)) {
        *html += "<a href=\"";
        html_escape_append(html, t + i, j - i, true);
        *html += "\">";
        html_escape_append(html, t + i, j - i, false);
        *html += "</a>";
        i = j;
        continue;
      }
    }
    // Going byte by byte does not harm multi-byte characters, since only ASCII characters are ever
    // replaced.
    html_escape_append(html, t + i, 1, false);
    ++i;
  }
  if (item_open) *html += "</li></ul>";
}

void kwix_html_export_node(const KwixDisplay* model, int32_t node, std::string* html, bool plain) {
  if (!model || !html || node < 0 || (uint32_t)node >= model->count) return;
  const KwixNode& n = model->nodes[node];
  int32_t root = model->root < 0 ? 0 : model->root;
  auto tagged = [&](const char* tag) {
    *html += "<";
    *html += tag;
    *html += ">";
    export_children(model, node, html, plain);
    *html += "</";
    *html += tag;
    *html += ">";
  };
  switch (n.kind) {
    case KWIX_NODE_PANE:
      if (node == root) export_children(model, node, html, plain);
      break;
    case KWIX_NODE_BLOCK:
      tagged("p");
      break;
    case KWIX_NODE_TABLE:
      tagged("table");
      break;
    case KWIX_NODE_TABLE_ROW:
      tagged("tr");
      break;
    case KWIX_NODE_TABLE_CELL:
      tagged("td");
      break;
    case KWIX_NODE_LIST:
      tagged(n.list_type == 1 ? "ol" : "ul");
      break;
    case KWIX_NODE_LIST_ITEM:
      tagged("li");
      break;
    case KWIX_NODE_LINK:
      if (link_target_ok(n)) {
        // Children are exported in plain mode so that an address in the link's own text does not
        // create an anchor inside this one.
        open_link(html, n);
        export_children(model, node, html, true);
        *html += "</a>";
      } else {
        export_children(model, node, html, true);
      }
      break;
    case KWIX_NODE_TEXT: {
      StyleTags tags(n);
      tags.open(html);
      if (n.text.data) html_append_text(html, (const char*)n.text.data, (size_t)n.text.length, plain);
      tags.close(html);
      break;
    }
    case KWIX_NODE_PARA_BREAK:
      *html += "<br><br>";
      break;
    default:  // document, nav, rule, image
      export_children(model, node, html, plain);
  }
}

int kwix_doc_export_text(KwixViewHandle* handle, char** out_plain, char** out_html) {
  // Outputs are cleared before anything can fail, so a 0 result leaves null in whichever pointers
  // were given.
  if (out_plain) *out_plain = nullptr;
  if (out_html) *out_html = nullptr;
  if (!out_plain || !out_html) return 0;
  std::string plain, html;
  if (!whole_export(handle, &plain, &html)) return 0;
  return hand_out(plain, html, out_plain, out_html) ? 1 : 0;
}

int kwix_doc_export_range(KwixViewHandle* handle, uint64_t start, uint64_t end, char** out_plain, char** out_html) {
  if (out_plain) *out_plain = nullptr;
  if (out_html) *out_html = nullptr;
  if (!out_plain || !out_html) return 0;
  std::string plain, whole_html;
  if (!whole_export(handle, &plain, &whole_html)) return 0;
  uint64_t n = plain.size();
  // The ends may come in either order and are clamped to the text: 12 and 4 in a text of 10 bytes
  // select 4 to 10.
  uint64_t a = std::min(std::min(start, end), n), b = std::min(std::max(start, end), n);
  if (a == 0 && b == n) return hand_out(plain, whole_html, out_plain, out_html) ? 1 : 0;
  std::string range_plain = plain.substr((size_t)a, (size_t)(b - a));
  std::string html;
  Decoded d(handle->bytes);
  if (!d.ok) {
    html_append_text(&html, range_plain.data(), range_plain.size(), false);
  } else {
    // Marks how far the range has been written. With range 2 to 9 and nodes at 0 to 4 and 5 to 11,
    // it writes 2 to 4 from the first node, the gap 4 to 5 as bare text, then 5 to 9.
    size_t e = (size_t)a;
    walk_text_nodes(d, plain, [&](int32_t i, size_t q) {
      const KwixNode& node = d.model.nodes[i];
      size_t from = std::max((size_t)a, q), to = std::min(q + (size_t)node.text.length, (size_t)b);
      if (to <= from) return false;
      if (e < from) html_append_text(&html, plain.data() + e, from - e, false);
      const KwixNode *item = nullptr, *list = nullptr, *link = nullptr;
      // The walk goes on to the top and later matches overwrite earlier ones, so the outermost
      // item, list and link are used.
      for (const KwixNode* up = d.node(node.parent); up; up = d.node(up->parent)) {
        if (up->kind == KWIX_NODE_LIST_ITEM) item = up;
        if (up->kind == KWIX_NODE_LIST) list = up;
        if (up->kind == KWIX_NODE_LINK) link = up;
      }
      const char* list_tag = list && list->list_type == 1 ? "ol" : "ul";
      // Each text node gets complete tags of its own, which keeps the fragment balanced even when
      // the range starts or ends inside an item.
      if (item) html += std::string("<") + list_tag + "><li>";
      bool linked = link && link_target_ok(*link);
      if (linked) open_link(&html, *link);
      StyleTags tags(node);
      tags.open(&html);
      html_append_text(&html, plain.data() + from, to - from, linked);
      tags.close(&html);
      if (linked) html += "</a>";
      if (item) html += std::string("</li></") + list_tag + ">";
      e = to;
      return false;
    });
    // Text after the last matched node, or the whole range if none matched, is still written.
    if (e < b) html_append_text(&html, plain.data() + e, (size_t)b - e, false);
  }
  return hand_out(range_plain, html, out_plain, out_html) ? 1 : 0;
}

int kwix_doc_link_at(KwixViewHandle* handle, uint64_t offset, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  std::string plain, html;
  if (!whole_export(handle, &plain, &html)) return 0;
  Decoded d(handle->bytes);
  if (!d.ok) return 0;
  int found = 0;
  walk_text_nodes(d, plain, [&](int32_t i, size_t q) {
    const KwixNode& node = d.model.nodes[i];
    // The end is inclusive: a three-byte text at 5 answers for offsets 5 to 8. Where two nodes
    // touch, the earlier is tried first and the search goes on if it has no usable link.
    if (offset < q || offset > q + node.text.length) return false;
    for (const KwixNode* up = d.node(node.parent); up; up = d.node(up->parent)) {
      // The length must be below size to leave room for the terminator; a target that does not fit
      // is passed over rather than cut short.
      if (up->kind == KWIX_NODE_LINK && up->link_target.length < size && link_target_ok(*up)) {
        std::memcpy(buffer, up->link_target.data, (size_t)up->link_target.length);
        buffer[up->link_target.length] = '\0';
        found = 1;
        return true;
      }
    }
    return false;
  });
  return found;
}
