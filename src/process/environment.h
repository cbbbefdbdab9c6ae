// The environment handed to a child: ours, with some variables set or left out.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zererir::process {

// Our environment as NAME=value entries, with every variable of `extra` set to its value
// there (replacing ours of that name, appended after ours). The names in `extra` must be
// valid (is_variable_name).
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra);

// Our environment without every variable `leave_out` picks by its name and value.
std::vector<std::string> environment_without(
    const std::function<bool(std::string_view name, std::string_view value)>& leave_out);

// Whether `name` can name a variable: not empty and without "=".
bool is_variable_name(std::string_view name);

}  // namespace zererir::process
