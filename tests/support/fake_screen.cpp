#include "fake_screen.h"
