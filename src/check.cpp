#include "check.h"

#include <iostream>

#include "version.h"

int run_check(const Config& config) {
  std::cout << PROGRAM_NAME << ' ' << VERSION << " 部署自检（配置：" << config.config_path
            << "）\n";
  return 1;
}
