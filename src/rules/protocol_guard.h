// The protocol-file guard: which file paths in a tool's input the agent may not use, because
// they name one of the workspace's own files (by name anywhere inside the workspace, by
// identity under another name), and the path checks behind that decision.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zererir {

// The tool-input members the guard examines, in this order.
inline constexpr std::array<std::string_view, 2> WRITE_TARGET_KEYS = {"file_path", "notebook_path"};

// The tools that name a file to write. They are never handed to the engine as allowed tools,
// so each of their uses comes to the guard, even when the tool is always allowed.
inline constexpr std::array<std::string_view, 4> FILE_WRITING_TOOLS = {"Write", "Edit", "MultiEdit",
                                                                       "NotebookEdit"};

// The text of the first write-target member of `input` that is not empty; none when all are.
std::optional<std::string> write_target_path(const nlohmann::ordered_json& input);

// The protocol file name that `input`'s first non-empty write-target member aims at inside
// `workspace`, as the input wrote its last component, or the protocol file that member
// names under another name (a link); nullopt when it aims at none. A relative path is taken
// from `workspace`; a path that cannot be resolved counts as aimed at the file its name says.
// A path through a process's links in /proc is refused too (its name, else the whole path),
// as the daemon cannot resolve it the way the engine would.
std::optional<std::string> protocol_write_target(const std::string& workspace,
                                                 const nlohmann::ordered_json& input);

// The absolute `path` with every symbolic link on the way followed, as the kernel would to
// create it: a link whose target does not exist yet is followed too, and components that do
// not exist stand as written. None when a link cannot be read, links loop, or the path leads
// through a process's link in /proc (see below).
std::optional<std::string> resolve_links(const std::string& path);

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
