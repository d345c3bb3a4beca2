#include "gui/app_state.h"
