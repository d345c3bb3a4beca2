// Loads the system's GL driver on a helper thread while the core starts.
// Creating the window's renderer later would load and set up the same
// driver on the main thread (on a software GL most of that start's wait);
// warmed, the renderer finds the driver's libraries loaded and its display
// up. Nothing here picks or changes a renderer: the warm-up only runs when
// SDL's choice may be a GL renderer, and it never touches SDL.
#pragma once

#include <cstddef>

// Whether a warm-up can help, given SDL_RENDER_DRIVER and SDL_VIDEODRIVER
// (either may be null): not when SDL is told to draw without GL or to open
// no real window.
bool gl_warm_wanted(const char* render_driver, const char* video_driver);

// Starts the warm-up when the environment wants it; once per process.
void gl_warm_start();

// With a warm-up started: reserves and populates the heap the window's and
// the renderer's set-up will use (once per process). Nothing otherwise.
void gl_warm_heap_for_renderer();

// Waits for a started warm-up to end; at once when none runs. True when a
// warm-up ran and brought a GL display up.
bool gl_warm_wait();

// The GL driver's start allocates some 30 MB on the main thread (the context,
// its tables, the first frame's buffers), and faulting those pages in one at a
// time took longer than the driver's own work. A heap reserve is that much of
// the main heap, freed but kept below one piece that stays, so the next
// allocations reuse it; populated by the kernel in one call, its pages are in
// place before the renderer asks.
struct GlWarmHeapReserve {
  char* begin = nullptr;  // the freed range, for populating
  char* end = nullptr;
  void* fence = nullptr;  // kept for the process: it holds the range off the heap's top
};

// Allocates `bytes` in pieces small enough to come from the main heap, keeps
// the highest piece as the fence and frees the rest. False when the pieces
// were not one range (another allocator, a fragmented heap): then nothing is
// kept and the range is empty.
bool gl_warm_heap_reserve(size_t bytes, GlWarmHeapReserve* out);

// Faults the range's pages in without changing a byte. Safe while other
// threads use the memory.
void gl_warm_heap_populate(const GlWarmHeapReserve* reserve);
