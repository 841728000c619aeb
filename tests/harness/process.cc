// Placeholder until the harness lands.
#include "tests/harness/process.h"
