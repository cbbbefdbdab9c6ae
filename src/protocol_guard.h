// Path checks behind the protocol-file guard that go beyond names: which file a path is, and
// whether the daemon can tell at all where a path leads for the engine.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zererir {

// The tools that name a file to write. They are never handed to the engine as allowed tools,
// so each of their uses comes to the guard, even when the tool is always allowed.
inline constexpr std::array<std::string_view, 4> FILE_WRITING_TOOLS = {"Write", "Edit", "MultiEdit",
                                                                       "NotebookEdit"};

// Whether resolving the absolute `path` would follow a symbolic link inside a process's
// directory of a proc file system (its working directory, root, executable, descriptors and
// the like). Such a link leads somewhere else for every process, so where it leads for the
// engine cannot be told from here. Links in the file system's top directory ("self",
// "mounts") are followed like any other.
bool resolves_through_process_link(const std::string& path);

// The name of the protocol file of `workspace` that `path` is, by device and inode with links
// followed (another name, a symbolic or a hard link, is the same file); nullopt when `path`
// does not exist or is none of them. A relative `path` is taken from our working directory.
std::optional<std::string> protocol_file_identity(const std::string& workspace,
                                                  const std::string& path);

}  // namespace zererir
