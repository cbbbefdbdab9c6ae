// Temporary directories and whole-file reads and writes for the tests and the benchmarks.
#pragma once

#include <string>
#include <vector>

namespace zererir {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
void append_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// `lines`, each ended by "\n": the opposite of lines_of, for messages.
std::string joined(const std::vector<std::string>& lines);
// The entry names of a directory, sorted.
std::vector<std::string> list_directory(const std::string& path);

}  // namespace zererir
