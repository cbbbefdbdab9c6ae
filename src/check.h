// The deployment self-check behind `zererir --check`.
#pragma once

#include "config.h"

// Prints the report on standard output; returns 0 when every item passed, else 1.
int run_check(const Config& config);
