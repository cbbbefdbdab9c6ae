// The clock as people read it: the local time of a moment in a strftime format, for the log's
// timestamps, the approvals' times, the notifications and the daily cap's dates.
#pragma once

#include <ctime>
#include <string>

namespace zererir {

// The local time of `moment` (by default now) in the given strftime format; a text of more
// than 63 bytes comes out empty.
std::string local_time(const char* format, std::time_t moment = std::time(nullptr));

}  // namespace zererir
