// The deployment self-check. Ten items run in a fixed order, each printed as soon as it is
// decided; a failed item never skips a later one. The check only asks about the workspace
// (stat and access, for the real user and group) and never opens anything in it. Its only
// effects are one GET of the endpoint and a probe file written and removed again in the
// engine's session directory.
#include "check.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/version_number.h"
#include "engine/engine_error.h"
#include "engine/engine_version.h"
#include "process/executable.h"
#include "version.h"

namespace zererir {

namespace fs = std::filesystem;

namespace {

// The items' texts. A label ending in "：" is followed by what was checked; a detail in
// full-width parentheses may follow that.
constexpr std::string_view ARCHITECTURE_LABEL = "架构：";
constexpr std::string_view GLIBC_UNKNOWN = "无法识别 glibc 版本（当前环境可能不是 Linux）";
constexpr std::string_view GLIBC_LABEL = "glibc：";
constexpr std::string_view GLIBC_REQUIREMENT = "（要求 ≥ 2.28）";
constexpr std::string_view WORKSPACE_LABEL = "工作区存在且可写：";
constexpr std::string_view FILE_WRITABLE_LABEL = "协议文件可写：";
constexpr std::string_view FILE_CREATABLE_LABEL = "协议文件可创建：";
constexpr std::string_view ENGINE_LABEL = "引擎 CLI 可执行：";
constexpr std::string_view ENGINE_FROM_PATH_LABEL = "cli_path 未配置：将使用 PATH 中的 ";
constexpr std::string_view PATH_UNSET = "未设置";
constexpr std::string_view SESSION_WRITABLE_LABEL = "会话目录可写：";
constexpr std::string_view SESSION_NOT_WRITABLE_LABEL = "会话目录不可写：";
constexpr std::string_view NO_HOME_DETAIL =
    "（无法确定主目录：HOME 未设置，用户数据库中也没有当前用户）";
constexpr std::string_view ENDPOINT_LABEL = "端点连通：";
constexpr std::string_view ENDPOINT_ANSWERS = "，服务有响应";
constexpr std::string_view PASSED_MARK = "[OK] ";
constexpr std::string_view FAILED_MARK = "[FAIL] ";
constexpr std::string_view SESSION_DIRECTORY_NAME = ".claude";
constexpr std::string_view PROBE_FILE_NAME = ".lumora-check";
constexpr std::string_view PROBE_FILE_CONTENT = "ok";
const VersionNumber MINIMUM_GLIBC{{2, 28}};

// Bounds on the endpoint probe: connecting (TCP and TLS), and every wait for the response.
constexpr long PROBE_TIMEOUT_SECONDS = 10;
constexpr int MAX_REDIRECTS = 10;

using Item = std::pair<bool, std::string>;

// `detail` in full-width parentheses.
std::string parenthesized(const std::string& detail) { return "（" + detail + "）"; }

std::string no_engine_on_path(const std::string& search) {
  return "cli_path 未配置，PATH 中也未找到 claude（PATH：" + search + "）";
}

std::string not_found_on_path(const std::string& search) {
  return "（PATH 中未找到：" + search + "）";
}

std::string no_version_detail(const std::string& error) {
  return "（无法取得版本：" + error + "）";
}

std::string unknown_version_detail(const std::string& version) {
  return "（无法识别版本：" + version + "）";
}

std::string old_version_detail(const std::string& version) {
  return "（版本 " + version + " 低于最低支持版本 " + std::string(engine::MINIMUM_ENGINE_VERSION) +
         "）";
}

std::string too_many_redirects(int limit) {
  return ": Maximum (" + std::to_string(limit) + ") redirects followed";
}

std::string heading(const std::string& config_path) {
  return std::string(PROGRAM_NAME) + " " + std::string(VERSION) + " 部署自检（配置：" +
         config_path + "）\n\n";
}

std::string summary(std::size_t items, std::ptrdiff_t failed) {
  if (failed > 0)
    return "自检完成：" + std::to_string(items) + " 项中 " + std::to_string(failed) + " 项失败\n";
  return "自检完成：全部 " + std::to_string(items) + " 项通过\n";
}

// Creating or replacing a file needs both write and search permission on its directory.
bool directory_writable(const std::string& path) {
  return ::access(path.c_str(), W_OK | X_OK) == 0;
}

Item check_architecture() {
  utsname name{};
  if (::uname(&name) != 0)
    return {false, std::string(ARCHITECTURE_LABEL) + system_error_text(errno)};
  const std::string machine = name.machine;
  return {machine == "x86_64" || machine == "amd64", std::string(ARCHITECTURE_LABEL) + machine};
}

Item check_glibc() {
  const char* reported = ::gnu_get_libc_version();
  const std::string version = reported ? reported : "";
  if (version.empty()) return {false, std::string(GLIBC_UNKNOWN)};
  return {glibc_version_supported(version),
          std::string(GLIBC_LABEL) + version + std::string(GLIBC_REQUIREMENT)};
}

Item check_workspace(const std::string& workspace) {
  const std::string message = std::string(WORKSPACE_LABEL) + workspace;
  struct stat info {};
  if (::stat(workspace.c_str(), &info) != 0) {
    if (errno == ENOENT) return {false, message};
    return {false, message + parenthesized(system_error_text(errno))};
  }
  return {S_ISDIR(info.st_mode) && directory_writable(workspace), message};
}

Item check_workspace_file(const std::string& workspace, std::string_view name) {
  const std::string path = join_path(workspace, name);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0)
    return {::access(path.c_str(), W_OK) == 0,
            std::string(FILE_WRITABLE_LABEL) + std::string(name)};
  if (errno == ENOENT)
    return {directory_writable(workspace), std::string(FILE_CREATABLE_LABEL) + std::string(name)};
  return {false, std::string(FILE_WRITABLE_LABEL) + std::string(name) +
                     parenthesized(system_error_text(errno))};
}

// The search path the engine is looked up on, as the report shows it.
std::string search_path() { return process::path_variable().value_or(std::string(PATH_UNSET)); }

// The executable the daemon would run: `cli_path`, or with an empty one the `claude` found
// on PATH. It must answer `--version` with a version the engine client accepts.
Item check_engine_executable(const std::string& cli_path) {
  std::string message;
  std::string path;
  if (cli_path.empty()) {
    const std::optional<std::string> found = process::find_on_path("claude");
    if (!found) return {false, no_engine_on_path(search_path())};
    path = *found;
    message = std::string(ENGINE_FROM_PATH_LABEL) + path;
  } else if (process::searched_on_path(cli_path)) {
    // A bare name is looked up on PATH, as the daemon does when it starts the engine.
    message = std::string(ENGINE_LABEL) + cli_path;
    const std::optional<std::string> found = process::find_on_path(cli_path);
    if (!found) return {false, message + not_found_on_path(search_path())};
    path = *found;
  } else {
    path = normal_form(cli_path);
    message = std::string(ENGINE_LABEL) + path;
    // A missing file needs no reason; one that cannot be looked at is told why.
    if (const process::Unusable unusable = process::unusable(cli_path)) {
      if (unusable.kind == process::Unusable::Kind::no_status && unusable.error != ENOENT)
        return {false, message + parenthesized(unusable.reason())};
      return {false, message};
    }
  }
  std::string version;
  try {
    version = engine::query_engine_version(path);
  } catch (const engine::EngineError& error) {
    return {false, message + no_version_detail(error.what())};
  }
  if (!engine::parse_engine_version(version))
    return {false, message + unknown_version_detail(version)};
  if (engine::unsupported_version_reason(version))
    return {false, message + old_version_detail(version.substr(0, version.find(' ')))};
  return {true, message};
}

// Creates the directory if needed, then writes and removes the probe file. Returns the
// system's description of the first failure, or nothing.
std::optional<std::string> probe_session_directory(const std::string& directory) {
  std::error_code error;
  fs::create_directories(fs::path(directory).parent_path(), error);
  if (error) return error.message();
  // The engine keeps its conversations there: a directory the check creates is the owner's
  // alone, whatever the umask (mkdir only ever takes permissions away). An existing one is
  // left as it is.
  if (::mkdir(directory.c_str(), 0700) == 0) {
    if (::chmod(directory.c_str(), 0700) != 0) return system_error_text(errno);
  } else if (errno != EEXIST) {
    return system_error_text(errno);
  }
  const std::string probe = join_path(directory, PROBE_FILE_NAME);
  // O_NOFOLLOW: a link planted at the probe's name must not make the check truncate its target.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return system_error_text(errno);
  const ssize_t written = ::write(fd, PROBE_FILE_CONTENT.data(), PROBE_FILE_CONTENT.size());
  int failure = written < 0 ? errno : 0;
  if (failure == 0 && static_cast<std::size_t>(written) != PROBE_FILE_CONTENT.size())
    failure = ENOSPC;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  // The probe file is removed even after a failed write: the check leaves nothing behind.
  if (::unlink(probe.c_str()) != 0 && failure == 0) failure = errno;
  if (failure != 0) return system_error_text(failure);
  return std::nullopt;
}

Item check_session_directory() {
  const std::optional<std::string> home = home_directory();
  if (!home)
    return {false, std::string(SESSION_NOT_WRITABLE_LABEL) + "~/" +
                       std::string(SESSION_DIRECTORY_NAME) + std::string(NO_HOME_DETAIL)};
  std::error_code error;
  const fs::path absolute_home = fs::absolute(*home, error);
  const std::string directory =
      normal_form(join_path(error ? *home : absolute_home.string(), SESSION_DIRECTORY_NAME));
  if (const std::optional<std::string> failure = probe_session_directory(directory))
    return {false, std::string(SESSION_NOT_WRITABLE_LABEL) + directory + parenthesized(*failure)};
  return {true, std::string(SESSION_WRITABLE_LABEL) + directory};
}

// --- endpoint probe ---------------------------------------------------------------------------

#define ZERERIR_CURL_CODE(code) \
  case code:                    \
    return #code;

// libcurl gives descriptions but not the codes' names; these are the ones an HTTP GET meets.
std::string curl_code_name(CURLcode code) {
  switch (code) {
    ZERERIR_CURL_CODE(CURLE_UNSUPPORTED_PROTOCOL)
    ZERERIR_CURL_CODE(CURLE_FAILED_INIT)
    ZERERIR_CURL_CODE(CURLE_URL_MALFORMAT)
    ZERERIR_CURL_CODE(CURLE_NOT_BUILT_IN)
    ZERERIR_CURL_CODE(CURLE_COULDNT_RESOLVE_PROXY)
    ZERERIR_CURL_CODE(CURLE_COULDNT_RESOLVE_HOST)
    ZERERIR_CURL_CODE(CURLE_COULDNT_CONNECT)
    ZERERIR_CURL_CODE(CURLE_WEIRD_SERVER_REPLY)
    ZERERIR_CURL_CODE(CURLE_HTTP2)
    ZERERIR_CURL_CODE(CURLE_PARTIAL_FILE)
    ZERERIR_CURL_CODE(CURLE_WRITE_ERROR)
    ZERERIR_CURL_CODE(CURLE_READ_ERROR)
    ZERERIR_CURL_CODE(CURLE_OUT_OF_MEMORY)
    ZERERIR_CURL_CODE(CURLE_OPERATION_TIMEDOUT)
    ZERERIR_CURL_CODE(CURLE_RANGE_ERROR)
    ZERERIR_CURL_CODE(CURLE_SSL_CONNECT_ERROR)
    ZERERIR_CURL_CODE(CURLE_ABORTED_BY_CALLBACK)
    ZERERIR_CURL_CODE(CURLE_INTERFACE_FAILED)
    ZERERIR_CURL_CODE(CURLE_TOO_MANY_REDIRECTS)
    ZERERIR_CURL_CODE(CURLE_GOT_NOTHING)
    ZERERIR_CURL_CODE(CURLE_SSL_ENGINE_NOTFOUND)
    ZERERIR_CURL_CODE(CURLE_SSL_ENGINE_SETFAILED)
    ZERERIR_CURL_CODE(CURLE_SEND_ERROR)
    ZERERIR_CURL_CODE(CURLE_RECV_ERROR)
    ZERERIR_CURL_CODE(CURLE_SSL_CERTPROBLEM)
    ZERERIR_CURL_CODE(CURLE_SSL_CIPHER)
    ZERERIR_CURL_CODE(CURLE_PEER_FAILED_VERIFICATION)
    ZERERIR_CURL_CODE(CURLE_BAD_CONTENT_ENCODING)
    ZERERIR_CURL_CODE(CURLE_SSL_CACERT_BADFILE)
    ZERERIR_CURL_CODE(CURLE_SSL_SHUTDOWN_FAILED)
    ZERERIR_CURL_CODE(CURLE_AGAIN)
    ZERERIR_CURL_CODE(CURLE_SSL_CRL_BADFILE)
    ZERERIR_CURL_CODE(CURLE_SSL_ISSUER_ERROR)
    ZERERIR_CURL_CODE(CURLE_SSL_PINNEDPUBKEYNOTMATCH)
    ZERERIR_CURL_CODE(CURLE_SSL_INVALIDCERTSTATUS)
    ZERERIR_CURL_CODE(CURLE_HTTP2_STREAM)
    ZERERIR_CURL_CODE(CURLE_RECURSIVE_API_CALL)
    ZERERIR_CURL_CODE(CURLE_HTTP3)
    ZERERIR_CURL_CODE(CURLE_QUIC_CONNECT_ERROR)
    ZERERIR_CURL_CODE(CURLE_PROXY)
    ZERERIR_CURL_CODE(CURLE_SSL_CLIENTCERT)
    ZERERIR_CURL_CODE(CURLE_UNRECOVERABLE_POLL)
    default:
      return "CURLE_" + std::to_string(static_cast<int>(code));
  }
}

#undef ZERERIR_CURL_CODE

std::string failure_detail(CURLcode code, const char* error_text) {
  const std::string description =
      error_text != nullptr && *error_text != '\0' ? error_text : curl_easy_strerror(code);
  return curl_code_name(code) + ": " + description;
}

// What the probe keeps of one response: the target of a redirect, and whether a body began.
struct ResponseHead {
  std::string location;
  bool body_refused = false;
};

// Keeps the Location of the latest response head; a status line starts a new head (interim
// 1xx responses and a proxy's CONNECT answer come before the final one).
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* head) {
  auto& response = *static_cast<ResponseHead*>(head);
  std::string_view line(data, size * count);
  constexpr std::string_view LOCATION = "location:";
  if (line.starts_with("HTTP/")) {
    response.location.clear();
  } else if (line.size() > LOCATION.size() &&
             ::strncasecmp(line.data(), LOCATION.data(), LOCATION.size()) == 0) {
    line.remove_prefix(LOCATION.size());
    const std::size_t first = line.find_first_not_of(" \t");
    const std::size_t last = line.find_last_not_of(" \t\r\n");
    response.location =
        first == std::string_view::npos ? "" : std::string(line.substr(first, last - first + 1));
  }
  return size * count;
}

// Ends the transfer at the first byte of a body: only the status matters.
std::size_t refuse_body(char*, std::size_t, std::size_t, void* head) {
  static_cast<ResponseHead*>(head)->body_refused = true;
  return 0;  // less than offered: libcurl ends the transfer with CURLE_WRITE_ERROR
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a Location names, relative to the URL that answered; nothing when it
// cannot be read as a URL. Schemes are not judged here: the next GET refuses all but HTTP(S).
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK)
    return std::nullopt;
  char* resolved = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return std::nullopt;
  std::string result = resolved;
  curl_free(resolved);
  return result;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// One GET of `url` without following redirects; the response head is all that is read.
CURLcode fetch_head(CURL* curl, const std::string& url, char* error_text, ResponseHead& head) {
  curl_easy_reset(curl);
  error_text[0] = '\0';
  head = ResponseHead{};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by the caller, so only the five redirect statuses are followed;
  // neither the endpoint nor a redirect may lead to anything but HTTP(S).
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, PROBE_TIMEOUT_SECONDS);
  // Once connected, the only wait left is the one for the response head (the body is never
  // read). libcurl's speed check counts body bytes only, so "under 1 byte per second for 10 s"
  // means: the head has not fully arrived 10 s after the request. That bounds every wait by
  // 10 s; a head dribbled out over more than 10 s also counts as a time-out. The speed check
  // is preferred to a progress callback because the failure keeps libcurl's own kind,
  // CURLE_OPERATION_TIMEDOUT, and description.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, PROBE_TIMEOUT_SECONDS);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, refuse_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &head);
  return curl_easy_perform(curl);
}

}  // namespace

bool glibc_version_supported(std::string_view version) {
  const std::optional<VersionNumber> parsed = parse_version_number(version);
  return parsed && *parsed >= MINIMUM_GLIBC;
}

std::pair<bool, std::string> _probe_endpoint(const Config& config) {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) return {false, failure_detail(initialised, nullptr)};
  const CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {false, failure_detail(CURLE_FAILED_INIT, nullptr)};

  std::string url = config.endpoint;
  char error_text[CURL_ERROR_SIZE];
  for (int redirects = 0;; ++redirects) {
    ResponseHead head;
    const CURLcode result = fetch_head(curl.get(), url, error_text, head);
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && head.body_refused))
      return {false, failure_detail(result, error_text)};
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    const std::optional<std::string> target = is_followed_redirect(status) && !head.location.empty()
                                                  ? resolve_location(url, head.location)
                                                  : std::nullopt;
    if (target) {
      if (redirects == MAX_REDIRECTS)
        return {false,
                curl_code_name(CURLE_TOO_MANY_REDIRECTS) + too_many_redirects(MAX_REDIRECTS)};
      url = *target;
      continue;
    }
    if (status >= 200 && status <= 299) return {true, "HTTP " + std::to_string(status)};
    return {true, "HTTP " + std::to_string(status) + std::string(ENDPOINT_ANSWERS)};
  }
}

std::string displayable_endpoint(std::string_view endpoint) {
  const std::size_t scheme_end = endpoint.find("://");
  if (scheme_end == std::string_view::npos) return std::string(endpoint);
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t authority_end = endpoint.find_first_of("/?#", authority_start);
  const std::string_view authority =
      endpoint.substr(authority_start, authority_end - authority_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(endpoint);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(endpoint);
  return std::string(endpoint.substr(0, authority_start + colon + 1)) + "***" +
         std::string(endpoint.substr(authority_start + at));
}

int run_check(const Config& config) {
  std::vector<Item> results;
  const auto check = [&results](bool ok, const std::string& message) {
    std::cout << (ok ? PASSED_MARK : FAILED_MARK) << message << '\n' << std::flush;
    results.emplace_back(ok, message);
  };
  const auto record = [&check](const Item& item) { check(item.first, item.second); };

  std::cout << heading(config.config_path) << std::flush;
  record(check_architecture());
  record(check_glibc());
  record(check_workspace(config.workspace));
  for (const std::string_view name : WORKSPACE_FILES)
    record(check_workspace_file(config.workspace, name));
  record(check_engine_executable(config.cli_path));
  const auto [reachable, detail] = _probe_endpoint(config);
  check(reachable, std::string(ENDPOINT_LABEL) + displayable_endpoint(config.endpoint) +
                       parenthesized(detail));
  record(check_session_directory());

  const auto failed =
      std::count_if(results.begin(), results.end(), [](const Item& item) { return !item.first; });
  std::cout << '\n' << summary(results.size(), failed) << std::flush;
  return failed > 0 ? 1 : 0;
}

}  // namespace zererir
