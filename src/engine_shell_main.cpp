// zererir-shell: the program the engine runs each of its shell commands through (its shell
// prefix, CLAUDE_CODE_SHELL_PREFIX). The engine hands it the whole command line it built as
// one argument. It removes every variable that carries a credential from the environment and
// runs the line with the shell the engine would have used, so no command the agent starts
// (an approved one, its background tasks, the programs they start) inherits the endpoint's
// credential, which the engine itself needs.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "rules/credential_rules.h"

namespace {

constexpr const char* DEFAULT_SHELL = "/bin/bash";

// $SHELL when it names bash or zsh by an absolute path, as the engine picks its shell; else
// bash.
const char* chosen_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || shell[0] != '/' || ::access(shell, X_OK) != 0) return DEFAULT_SHELL;
  const std::string_view name =
      std::string_view(shell).substr(std::string_view(shell).rfind('/') + 1);
  return name == "bash" || name == "zsh" ? shell : DEFAULT_SHELL;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "zererir-shell: expected the shell command to run as its argument\n");
    return 2;
  }
  for (std::string_view name : zererir::CREDENTIAL_VARIABLES)
    if (::unsetenv(std::string(name).c_str()) != 0) {
      std::fprintf(stderr, "zererir-shell: cannot remove %s: %s\n", std::string(name).c_str(),
                   std::strerror(errno));
      return 126;
    }
  const char* shell = chosen_shell();
  // Arguments after the command line become the shell's positional parameters, as with -c.
  std::vector<char*> arguments = {const_cast<char*>(shell), const_cast<char*>("-c")};
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  ::execv(shell, arguments.data());
  std::fprintf(stderr, "zererir-shell: cannot run %s: %s\n", shell, std::strerror(errno));
  return 127;
}
