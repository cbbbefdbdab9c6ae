// The warning about a configuration file whose credential other users of the host may read.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"

namespace zererir {

// The one warning line (without newline) when `auth_key` is not empty and the file
// `config.config_path` names may be read or written by others than its owner and group;
// nothing otherwise, also when the file can no longer be examined. Only a warning: the
// daemon and the self-check go on as before.
std::optional<std::string> config_permission_warning(const Config& config);

}  // namespace zererir
