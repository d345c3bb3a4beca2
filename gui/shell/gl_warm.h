// Loads the system's GL driver on a helper thread while the core starts.
// Creating the window's renderer later would load and set up the same
// driver on the main thread (on a software GL most of that start's wait);
// warmed, the renderer finds the driver's libraries loaded and its display
// up. Nothing here picks or changes a renderer: the warm-up only runs when
// SDL's choice may be a GL renderer, and it never touches SDL.
#pragma once

// Whether a warm-up can help, given SDL_RENDER_DRIVER and SDL_VIDEODRIVER
// (either may be null): not when SDL is told to draw without GL or to open
// no real window.
bool gl_warm_wanted(const char* render_driver, const char* video_driver);

// Starts the warm-up when the environment wants it; once per process.
void gl_warm_start();

// Waits for a started warm-up to end; at once when none runs. True when a
// warm-up ran and brought a GL display up.
bool gl_warm_wait();
