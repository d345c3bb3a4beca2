#include "gui/shell/frame_loop.h"

// Stand-in until the frame loop replaces it: no window yet, so nothing runs.
int app_run(App*) { return 0; }
