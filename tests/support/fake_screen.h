#pragma once
// A view core on a headless screen, for tests: cells, selection, boxes and answers in memory.

#include "view/headless_screen.h"
#include "view/view_core.h"

namespace kestrel::test {

struct ViewHarness {
    HeadlessScreen screen;
    ViewCore core{screen};
    ViewHarness() { screen.attach(&core); }
    ~ViewHarness() { core.windowDestroyed(); }
};

} // namespace kestrel::test
