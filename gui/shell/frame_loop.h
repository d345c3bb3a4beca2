// The frame loop: runs the window until the record's running flag is cleared.
// Main thread; called once by app_main.
#pragma once

struct App;

// The run result: 0 success, non-zero failure.
int app_run(App* app);
