/*
 * Holds the process-wide pointer to the current recorder, null when idle.
 */
#include "render/render_trace.h"

#ifdef OMBRIX_FAILPOINTS
namespace {
RenderTrace* g_trace = nullptr;
}
void render_trace_set(RenderTrace* trace) { g_trace = trace; }
RenderTrace* render_trace_get() { return g_trace; }
#endif
