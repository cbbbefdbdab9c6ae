// Entry point: the command line, the configuration, then the self-check or the daemon.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "check.h"
#include "config/config.h"
#include "config/config_permissions.h"
#include "daemon.h"
#include "version.h"

using namespace zererir;

namespace {

constexpr const char* USAGE = "用法：zererir [-h] [--config CONFIG] [--check] [--version]\n";
constexpr const char* HELP =
    "\n"
    "lumora 守护进程：以工作区文件为接口的编程助手运行时\n"
    "\n"
    "选项：\n"
    "  -h, --help       显示此帮助信息并退出\n"
    "  --config CONFIG  配置文件路径\n"
    "  --check          部署自检（不启动服务）\n"
    "  --version        显示程序版本号并退出\n";
// Between the program's name and a complaint about the command line.
constexpr std::string_view ERROR_LABEL = ": 错误：";
constexpr std::string_view MISSING_CONFIG_VALUE = "参数 --config 需要一个值";
// Before the message of a configuration that cannot be used.
constexpr std::string_view CONFIG_ERROR_LABEL = "配置错误：";
// Between the program's name and the failure that ended it.
constexpr std::string_view FAILURE_LABEL = " 异常退出：";

std::string unrecognised_argument(std::string_view arg) {
  return "无法识别的参数：" + std::string(arg);
}

std::string ambiguous_argument(std::string_view name) {
  return "有歧义的参数：" + std::string(name);
}

std::string argument_takes_no_value(std::string_view name) {
  return "参数 " + std::string(name) + " 不接受值";
}

struct Options {
  std::string config = std::string(DEFAULT_CONFIG_PATH);
  bool check = false;
};

// Names what getopt_long refused in `arg`: an ambiguous prefix or an unknown option.
std::string describe_refused(const std::string& arg) {
  const std::string name = arg.substr(0, arg.find('='));
  int matches = 0;
  for (const char* option : {"--config", "--check", "--version", "--help"})
    if (name.size() > 2 && std::string_view(option).starts_with(name)) ++matches;
  if (matches > 1) return ambiguous_argument(name);
  if (matches == 1) return argument_takes_no_value(name);
  return unrecognised_argument(arg);
}

[[noreturn]] void refuse(const std::string& error) {
  std::cerr << USAGE << PROGRAM_NAME << ERROR_LABEL << error << '\n';
  std::exit(2);
}

// Options are read in order: --help and --version act where they stand, and the first
// error is reported once the whole command line has been read, as long as neither of them
// came first.
Options parse_args(const std::vector<std::string>& argv) {
  enum { OPTION_CONFIG = 1000, OPTION_CHECK, OPTION_VERSION };
  static const option LONG_OPTIONS[] = {{"config", required_argument, nullptr, OPTION_CONFIG},
                                        {"check", no_argument, nullptr, OPTION_CHECK},
                                        {"version", no_argument, nullptr, OPTION_VERSION},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  std::vector<std::string> storage = {std::string(PROGRAM_NAME)};
  storage.insert(storage.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (std::string& arg : storage) args.push_back(arg.data());
  args.push_back(nullptr);

  Options options;
  std::string error;
  const auto note = [&](const std::string& message) {
    if (error.empty()) error = message;
  };
  opterr = 0;
  optind = 0;  // re-initialise getopt for every call
  // A leading "-" returns positional arguments in place, "-:" reports a missing value.
  const int argc = static_cast<int>(args.size()) - 1;
  for (int previous = 1, c;
       (c = getopt_long(argc, args.data(), "-:h", LONG_OPTIONS, nullptr)) != -1;
       previous = optind) {
    const std::string arg = args[previous] ? args[previous] : "";
    switch (c) {
      case 'h':
        std::cout << USAGE << HELP;
        std::exit(0);
      case OPTION_VERSION:
        std::cout << PROGRAM_NAME << ' ' << VERSION << '\n';
        std::exit(0);
      case OPTION_CHECK:
        options.check = true;
        break;
      case OPTION_CONFIG:
        // A value that looks like an option was not meant as the path.
        if (arg.find('=') == std::string::npos && optarg[0] == '-' && optarg[1] != '\0')
          note(std::string(MISSING_CONFIG_VALUE));
        else
          options.config = optarg;
        break;
      case 1:
        note(unrecognised_argument(optarg));
        break;
      case ':':
        note(std::string(MISSING_CONFIG_VALUE));
        break;
      default:
        note(describe_refused(arg));
        break;
    }
  }
  if (optind < argc) note(unrecognised_argument(args[optind]));
  if (!error.empty()) refuse(error);
  return options;
}

}  // namespace

[[noreturn]] void main_entry(const std::vector<std::string>& argv) {
  const Options options = parse_args(argv);
  Config config;
  try {
    config = Config::load(options.config);
  } catch (const ConfigError& error) {
    std::cerr << CONFIG_ERROR_LABEL << error.what() << '\n';
    std::exit(2);
  }
  if (const std::optional<std::string> warning = config_permission_warning(config))
    std::cerr << *warning << '\n';
  // The self-check has no stop handling: an interrupt ends it as it ends any program.
  if (options.check) unblock_interrupt();
  try {
    std::exit(options.check ? run_check(config) : run_daemon(config));
  } catch (const std::exception& error) {
    std::cerr << PROGRAM_NAME << FAILURE_LABEL << error.what() << '\n';
    std::exit(1);
  }
}

int main(int argc, char** argv) {
  // Before anything else: an interrupt sent while the daemon starts up then waits for its
  // stop handling instead of ending the process half-way.
  block_interrupt();
  main_entry(std::vector<std::string>(argv + 1, argv + argc));
}
