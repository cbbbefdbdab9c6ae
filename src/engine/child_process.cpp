/*
 * Finds the engine's executable and starts it with three pipes, turning what goes wrong on the way
 * into an EngineError of kind start with a complete text. A name goes through resolve_executable
 * first, and the absolute path it returns is what start_child expects. start_child checks the
 * directory and the variable names, then hands one set of options to process::spawn; a SpawnError
 * from there is translated by its stage.
 */
#include "engine/child_process.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "engine/engine_error.h"
#include "process/environment.h"
#include "process/executable.h"
#include "process/spawn.h"

namespace engine {

namespace {

namespace process = zererir::process;

// Being noreturn, it lets resolve_executable end on a call to it without returning a value.
[[noreturn]] void fail_start(const std::string& text) { throw EngineError(ErrorKind::start, text); }

// The texts of a failed start, by what they report.

constexpr const char* NO_EXECUTABLE_NAMED = "no engine executable named";

std::string bad_variable_name_text(std::string_view name) {
  return "invalid environment variable name for the engine: \"" + std::string(name) + "\"";
}

std::string pipe_failure_text(int error) {
  return zererir::system_failure_text("cannot create a pipe", "", error);
}

std::string pipe_setup_failure_text(std::string_view call, int error) {
  return "cannot set up a pipe: " + zererir::system_failure_text(call, "", error);
}

std::string unusable_executable_text(std::string_view path, std::string_view reason) {
  return "engine executable " + std::string(path) + " cannot be run: " + std::string(reason);
}

std::string not_on_path_text(std::string_view name, std::string_view directories) {
  return "engine executable \"" + std::string(name) + "\" not found on PATH (" +
         std::string(directories) + ")";
}

std::string unusable_directory_text(std::string_view directory, int error) {
  return zererir::system_failure_text("engine working directory", directory, error);
}

std::string not_a_directory_text(std::string_view directory) {
  return "engine working directory " + std::string(directory) + " is not a directory";
}

// `call`: the system call that failed, with its object where that says more.
std::string start_failure_text(std::string_view path, std::string_view call, int error) {
  return "cannot start engine " + std::string(path) + ": " +
         zererir::system_failure_text(call, "", error);
}

std::string silent_child_text(std::string_view path) {
  return "cannot start engine " + std::string(path) + ": no word from it";
}

// The engine's text for a start the process unit could not make.
std::string spawn_failure_text(const process::SpawnError& error, const std::string& path,
                               const std::string& working_directory) {
  switch (error.stage) {
    case process::SpawnError::Stage::prepare:
      // This stage covers both creating the pipes and preparing them, so the name of the call
      // decides which text fits.
      if (error.call == "pipe2") return pipe_failure_text(error.error);
      return pipe_setup_failure_text(error.call, error.error);
    case process::SpawnError::Stage::fork:
      return start_failure_text(path, error.call, error.error);
    case process::SpawnError::Stage::child_setup:
      // The directory is named with its call: the engine must never run anywhere else.
      return start_failure_text(
          path, error.call == "chdir" ? error.call + " " + working_directory : error.call,
          error.error);
    case process::SpawnError::Stage::no_report:
      break;
  }
  // Reached for no_report; the switch has no default, so a compiler can warn when a new stage has
  // no case.
  return silent_child_text(path);
}

}  // namespace

std::string resolve_executable(const std::string& name) {
  namespace fs = std::filesystem;
  if (name.empty()) fail_start(NO_EXECUTABLE_NAMED);
  if (!process::searched_on_path(name)) {
    // The path must not depend on the current directory, as the child may change to another one
    // before it runs the file. From /work, "./bin/../engine" becomes "/work/engine".
    const std::string path = fs::absolute(name).lexically_normal().string();
    if (const process::Unusable unusable = process::unusable(path))
      fail_start(unusable_executable_text(path, unusable.reason()));
    return path;
  }
  if (std::optional<std::string> found = process::find_on_path(name)) return *found;
  fail_start(not_on_path_text(name, process::search_directories()));
}

ChildProcess start_child(const std::string& path, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment,
                         const std::string& working_directory) {
  // Checked ahead of the start for a clearer text; the directory can still vanish afterwards,
  // which then comes back as a failed chdir of the child.
  if (!working_directory.empty()) {
    struct stat info {};
    if (::stat(working_directory.c_str(), &info) != 0)
      fail_start(unusable_directory_text(working_directory, errno));
    if (!S_ISDIR(info.st_mode)) fail_start(not_a_directory_text(working_directory));
  }
  // Done before the spawn, so a refused name leaves no process or pipe behind.
  for (const auto& [name, value] : environment)
    if (!process::is_variable_name(name)) fail_start(bad_variable_name_text(name));
  process::SpawnOptions options;
  // The path itself goes first, as the program's argv[0]: {"--version"} becomes {path,
  // "--version"}.
  options.arguments = {path};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.environment = process::merged_environment(environment);
  options.working_directory = working_directory;
  options.input = options.output = options.errors = process::StandardStream::pipe();
  // Makes the child's pid its group id too, which lets a caller signal the engine together with
  // the tools in its group.
  options.new_process_group = true;
  // Linux sends this signal when the thread that started the child ends, so that thread has to
  // live as long as the engine is needed.
  options.parent_death_signal = SIGKILL;
  try {
    const process::Spawned child = process::spawn(path, options);
    // The caller now owns the pid and the descriptors: it has to close all three and reap the
    // child.
    return ChildProcess{child.pid, child.input, child.output, child.errors};
  } catch (const process::SpawnError& error) {
    fail_start(spawn_failure_text(error, path, working_directory));
  }
}

}  // namespace engine
