#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

using namespace zererir;

namespace {

mode_t mode_of(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// Limits the size of files this process writes to `bytes` for its lifetime, so a write fails
// even for root; SIGXFSZ is ignored meanwhile so the failure is an error, not a signal.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : _previous_handler(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &_previous);
    rlimit limited = _previous;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &_previous);
    std::signal(SIGXFSZ, _previous_handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit _previous{};
  void (*_previous_handler)(int);
};

// The system_error `action` throws; fails the test when it throws none.
std::system_error thrown_system_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::system_error& error) {
    return error;
  }
  ADD_FAILURE() << "no std::system_error thrown";
  return std::system_error(0, std::generic_category());
}

TEST(JoinPathTest, OneSeparatorNothingResolved) {
  EXPECT_EQ(join_path("/srv/ws", "output.log"), "/srv/ws/output.log");
  EXPECT_EQ(join_path("/srv/ws/", "output.log"), "/srv/ws/output.log");
  EXPECT_EQ(join_path("/", ".state.json"), "/.state.json");
  EXPECT_EQ(join_path("ws/../x", "a"), "ws/../x/a");
}

TEST(PathFormsTest, ComponentsAndNormalForm) {
  struct Case {
    std::string path;
    std::vector<std::string_view> components;
    std::string normal;
  };
  const Case cases[] = {
      {"", {}, "."},
      {".", {}, "."},
      {"/", {}, "/"},
      {"./site.json", {"site.json"}, "site.json"},
      {"a//b/", {"a", "b"}, "a/b"},
      {"/a/./b", {"a", "b"}, "/a/b"},
      {"../a/../b", {"..", "a", "..", "b"}, "../a/../b"},
      {"//x", {"x"}, "/x"},
      {"a/.", {"a"}, "a"},
      {"/.../x/./", {"...", "x"}, "/.../x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_components(c.path), c.components) << c.path;
    EXPECT_EQ(normal_form(c.path), c.normal) << c.path;
  }
}

// Every unit's failure texts name the step, the object and the system's text in one form;
// file_error's, which std::system_error builds, is the same.
TEST(SystemFailureTextTest, OneFormWithOrWithoutAnObject) {
  EXPECT_EQ(system_failure_text("read", "inotify", EIO), "read inotify: " + system_error_text(EIO));
  EXPECT_EQ(system_failure_text("inotify_init1", "", EMFILE),
            "inotify_init1: " + system_error_text(EMFILE));
  for (const int error : {ENOENT, EACCES, ENOSPC, EIO})
    EXPECT_EQ(file_error(error, "cannot open", "/srv/ws/output.log").what(),
              system_failure_text("cannot open", "/srv/ws/output.log", error))
        << error;
}

TEST(FileStatusTest, KindsOfFiles) {
  TempDir dir;
  write_file(dir.file("regular"), "12345");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const std::optional<FileStatus> regular = file_status(dir.file("regular"));
  ASSERT_TRUE(regular);
  EXPECT_EQ(regular->size, 5);
  EXPECT_TRUE(regular->regular);
  struct stat st {};
  ::stat(dir.file("regular").c_str(), &st);
  EXPECT_EQ(regular->inode, static_cast<std::int64_t>(st.st_ino));
  EXPECT_FALSE(file_status(dir.path()).value().regular);
  EXPECT_FALSE(file_status(dir.file("fifo")).value().regular);
  // Absent, also below something that is no directory.
  EXPECT_FALSE(file_status(dir.file("missing")));
  EXPECT_FALSE(file_status(dir.file("regular/below")));
}

TEST(FileStatusTest, OtherFailuresThrowNamingThePath) {
  const std::string path = "/" + std::string(300, 'n');
  const std::system_error error = thrown_system_error([&] { file_status(path); });
  EXPECT_EQ(error.code().value(), ENAMETOOLONG);
  EXPECT_EQ(std::string(error.what()).find("cannot take the status of " + path), 0u);
}

TEST(ReadableFileTest, ReadsInBlocksUpToTheLimitThenOnToTheEnd) {
  TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 3 * ReadableFile::READ_BLOCK; ++i)
    content += std::to_string(i) + ",";
  write_file(dir.file("f"), content);
  ReadableFile file(dir.file("f"));
  ASSERT_TRUE(file.regular());
  const auto limit = static_cast<std::int64_t>(ReadableFile::READ_BLOCK + 7);
  std::vector<std::size_t> blocks;
  std::string head;
  EXPECT_EQ(file.read_blocks(limit,
                             [&](std::string_view block) {
                               blocks.push_back(block.size());
                               head.append(block);
                             }),
            limit);
  EXPECT_EQ(blocks, (std::vector<std::size_t>{ReadableFile::READ_BLOCK, 7}));
  EXPECT_EQ(head, content.substr(0, static_cast<std::size_t>(limit)));
  std::string rest;
  EXPECT_EQ(file.read_to_end(rest), static_cast<std::int64_t>(content.size()) - limit);
  EXPECT_EQ(head + rest, content);
  EXPECT_EQ(file.read_blocks(10, [](std::string_view) { ADD_FAILURE(); }), 0);
}

TEST(ReadableFileTest, AFifoOpensWithoutWaitingAndIsNotRegular) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ReadableFile(dir.file("fifo")).regular());
}

TEST(ReadableFileTest, AMissingFileThrowsNamingThePath) {
  TempDir dir;
  const std::system_error error = thrown_system_error([&] { ReadableFile(dir.file("gone")); });
  EXPECT_EQ(error.code().value(), ENOENT);
  EXPECT_EQ(std::string(error.what()).find("cannot open " + dir.file("gone")), 0u);
}

TEST(ReadWholeFileTest, ReadsRegularFilesWholeAndNothingElse) {
  TempDir dir;
  const std::string content(2 * ReadableFile::READ_BLOCK + 3, 'x');
  write_file(dir.file("f"), content);
  write_file(dir.file("empty"), "");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_whole_file(dir.file("f")), content);
  EXPECT_EQ(read_whole_file(dir.file("empty")), "");
  EXPECT_EQ(read_whole_file(dir.file("fifo")), std::nullopt);
  EXPECT_EQ(read_whole_file(dir.path()), std::nullopt);
  const std::system_error error = thrown_system_error([&] { read_whole_file(dir.file("gone")); });
  EXPECT_EQ(error.code().value(), ENOENT);
  EXPECT_EQ(std::string(error.what()).find("cannot open " + dir.file("gone")), 0u);
}

TEST(CreateFileTest, CreatesWithTheContentButNeverOverAnExistingFile) {
  TempDir dir;
  create_file(dir.file("new"), "content\n");
  EXPECT_EQ(read_file(dir.file("new")), "content\n");
  const std::system_error error =
      thrown_system_error([&] { create_file(dir.file("new"), "other"); });
  EXPECT_EQ(error.code().value(), EEXIST);
  EXPECT_EQ(std::string(error.what()).find("cannot create " + dir.file("new")), 0u);
  EXPECT_EQ(read_file(dir.file("new")), "content\n");
}

TEST(WriteAllTest, ReportsTheErrorAndHowMuchLanded) {
  TempDir dir;
  const int fd = ::open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::size_t written = 99;
  EXPECT_EQ(write_all(fd, "complete", &written), 0);
  EXPECT_EQ(written, 8u);
  {
    const FileSizeLimit limit(12);
    EXPECT_EQ(write_all(fd, "cut short", &written), EFBIG);
  }
  EXPECT_EQ(written, 4u);
  ::close(fd);
  EXPECT_EQ(read_file(dir.file("f")), "completecut ");
  EXPECT_EQ(write_all(fd, "closed"), EBADF);
}

TEST(AtomicWriteTest, ReplacesContentWithOwnerOnlyFile) {
  TempDir dir;
  const std::string target = dir.file("status.json");
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  atomic_write_text(target, "new\n");
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"status.json"});
}

TEST(AtomicWriteTest, CreatesMissingDirectories) {
  TempDir dir;
  atomic_write_text(dir.file("a/b/.state.json"), "x");
  EXPECT_EQ(read_file(dir.file("a/b/.state.json")), "x");
}

TEST(AtomicWriteTest, ReplacesSymbolicLinkNotItsDestination) {
  TempDir dir;
  write_file(dir.file("elsewhere"), "keep");
  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("status.json"));
  atomic_write_text(dir.file("status.json"), "new");
  EXPECT_EQ(read_file(dir.file("elsewhere")), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("status.json")));
  EXPECT_EQ(read_file(dir.file("status.json")), "new");
}

TEST(AtomicWriteTest, FailedRenameLeavesOldContentAndNoTemporaryFile) {
  TempDir dir;
  // A directory in the target's place makes the rename fail after the write.
  std::filesystem::create_directory(dir.file("status.json"));
  write_file(dir.file("status.json/inside"), "old");
  EXPECT_THROW(atomic_write_text(dir.file("status.json"), "new"), std::system_error);
  EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"status.json"});
  EXPECT_EQ(read_file(dir.file("status.json/inside")), "old");
}

TEST(AtomicWriteTest, FailedWriteLeavesOldContentAndNoTemporaryFile) {
  // A file-size limit makes the write of the temporary file fail, even for root.
  TempDir dir;
  write_file(dir.file("status.json"), "old");
  {
    const FileSizeLimit limit(4);
    EXPECT_THROW(atomic_write_text(dir.file("status.json"), "new content"), std::system_error);
  }
  EXPECT_EQ(read_file(dir.file("status.json")), "old");
  EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"status.json"});
}

TEST(AtomicWriteTest, PiecesAroundTheBufferSizeArriveWholeAndInOrder) {
  // Pieces that fill the buffer exactly, overflow it, and exceed it on their own.
  constexpr std::size_t MIB = 1 << 20;
  const std::vector<std::size_t> sizes = {1, MIB - 1, 1, 2 * MIB, 10, MIB, 0, 3};
  std::string expected;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    pieces.emplace_back(sizes[i], static_cast<char>('a' + i));
    expected += pieces.back();
  }
  TempDir dir;
  atomic_write_with(dir.file("big"), [&](const ContentSink& sink) {
    for (const std::string& piece : pieces) sink(piece);
  });
  EXPECT_TRUE(read_file(dir.file("big")) == expected);
}

TEST(AtomicWriteTest, AFailingProducerLeavesOldContentAndNoTemporaryFile) {
  TempDir dir;
  write_file(dir.file(".state.json"), "old");
  EXPECT_THROW(atomic_write_with(dir.file(".state.json"),
                                 [](const ContentSink& sink) {
                                   sink(std::string(3 << 20, 'x'));
                                   throw std::runtime_error("stopped");
                                 }),
               std::runtime_error);
  EXPECT_EQ(read_file(dir.file(".state.json")), "old");
  EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{".state.json"});
}

}  // namespace

// A pending interrupt stops a save before its rename and a read between two blocks, once
// interrupts are to stop long work: the file keeps its old content, no temporary file is
// left, and the interrupt stays pending for the stop handling to take. A file read whole is
// read all the same.
TEST(InterruptTest, APendingInterruptStopsLongReadsAndWrites) {
  TempDir dir;
  const std::string target = dir.file("status.json");
  write_file(target, "old");
  block_interrupt();
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(interrupt_pending());

  // Off, as during the start-up: the interrupt waits.
  atomic_write_text(target, "new");
  EXPECT_EQ(read_file(target), "new");

  set_interrupt_stops_long_work(true);
  EXPECT_THROW(atomic_write_text(target, std::string(3 << 20, 'x')), Interrupted);
  EXPECT_THROW(atomic_write_text(target, "short"), Interrupted);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{"status.json"});
  ReadableFile file(target);
  std::string content;
  EXPECT_THROW(file.read_to_end(content), Interrupted);
  EXPECT_EQ(read_whole_file(target), "new");
  set_interrupt_stops_long_work(false);

  const int descriptor = open_interrupt_descriptor();
  EXPECT_TRUE(take_interrupt(descriptor));
  EXPECT_FALSE(take_interrupt(descriptor));
  ::close(descriptor);
  EXPECT_FALSE(interrupt_pending());
  unblock_interrupt();
}
