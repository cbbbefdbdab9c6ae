// The deployment self-check behind `zererir --check`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"

namespace zererir {

// Prints the report on standard output, one line per item as soon as it is decided; returns 0
// when every item passed, else 1. Touches nothing in the workspace; its only effects are the
// endpoint probe's GET and the session directory probe in the home directory.
int run_check(const Config& config);

// Whether a C library version text such as "2.35" is at least 2.28, comparing the
// dot-separated parts as whole numbers from the left (a sequence that runs out first is the
// smaller). A text of another shape (empty parts, signs, letters, blanks) cannot be judged
// and counts as unsupported.
bool glibc_version_supported(std::string_view version);

// One GET of the configured endpoint, unchanged and without credential: (reachable, detail).
// Any HTTP status is reachable ("HTTP 200", "HTTP 401，服务有响应"); a failure to get one is
// not ("CURLE_COULDNT_CONNECT: ...").
std::pair<bool, std::string> _probe_endpoint(const Config& config);

// The endpoint as it may be shown: a password inside the URL's user part is masked.
std::string displayable_endpoint(std::string_view endpoint);

}  // namespace zererir
