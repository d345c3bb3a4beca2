// ombrix-png-copy BMP PNG: a PNG copy of a screenshot the desktop program saved
// (BMP), for viewing where BMP is awkward. Exit 0, 1 when it cannot, 2 on a
// bad command line.
#include <cstdio>

#include "gui/shell/frame_setup.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ombrix-png-copy SCREENSHOT.bmp COPY.png\n");
    return 2;
  }
  if (app_screenshot_png_copy(argv[1], argv[2]) != 0) {
    std::fprintf(stderr, "ombrix-png-copy: could not copy %s to %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
