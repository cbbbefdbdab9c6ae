#include "config/config_permissions.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/files.h"

namespace zererir {

std::optional<std::string> config_permission_warning(const Config& config) {
  if (config.auth_key.empty()) return std::nullopt;
  // stat, not lstat: the file that was read, wherever a link led.
  struct stat info {};
  if (::stat(config.config_path.c_str(), &info) != 0) return std::nullopt;
  if ((info.st_mode & (S_IROTH | S_IWOTH)) == 0) return std::nullopt;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return "警告：配置文件 " + normal_form(config.config_path) + " 含有 auth_key，其权限 " + mode +
         " 允许属主和属组以外的用户读写（可用 chmod o-rwx 收紧）";
}

}  // namespace zererir
