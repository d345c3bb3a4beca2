// Export of a view's document for the clipboard and link clicks: the plain
// text in which the view counts its offsets, an HTML fragment of a few plain
// tags (paragraphs, tables, lists, links, headings, bold, italic, code, line
// breaks) for the whole document or a byte range, and the http(s) link
// target under an offset. Each call decodes the handle's bytes anew in an
// arena of its own. Output strings are malloc'd; the caller frees them.
// GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kwix/kwix_display.h"
#include "render/kwix_view_api.h"

// 1 with both strings; 0 with both outputs null.
int kwix_doc_export_text(KwixViewHandle* handle, char** out_plain, char** out_html);
// Offsets count bytes of the plain text, in either order; clamped to it.
int kwix_doc_export_range(KwixViewHandle* handle, uint64_t start, uint64_t end, char** out_plain, char** out_html);
// 1 with the link target covering `offset` (both ends included); 0 otherwise,
// with the buffer emptied when it is usable.
int kwix_doc_link_at(KwixViewHandle* handle, uint64_t offset, char* buffer, size_t size);

// Pieces
bool text_is_http_url(const char* text, size_t length);
void html_escape_append(std::string* html, const char* text, size_t length, bool attribute);
// Bullet lines become one-item lists, line feeds <br>; outside plain mode
// http(s) addresses become links.
void html_append_text(std::string* html, const char* text, size_t length, bool plain);
void kwix_html_export_node(const KwixDisplay* model, int32_t node, std::string* html, bool plain);
