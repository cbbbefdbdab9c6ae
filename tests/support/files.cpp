/*
 * Gives tests a scratch directory and helpers that handle files as whole strings. TempDir creates
 * its directory on construction and deletes the tree on destruction, ignoring errors there because
 * a destructor must not throw. read_file returns an empty string for a file it cannot open,
 * whereas list_directory throws on such a directory.
 */
#include "support/files.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zererir {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zererir-test-XXXXXX";
  // mkdtemp overwrites the six X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  _path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may have removed write permission to provoke failures; restore it first.
  for (auto it = fs::recursive_directory_iterator(_path, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator opens a subdirectory only when incremented, so access must be restored before
    // that step.
    if (it->is_directory(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(_path, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

void append_file(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::app);
  file << content;
}

bool file_exists(const std::string& path) {
  std::error_code ignored;
  // symlink_status does not follow links, so a dangling symlink counts as existing; a failed
  // lookup gives false.
  return fs::exists(fs::symlink_status(path, ignored));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // A final line end adds no empty line: "a\n" and "a" both give one line.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zererir
