// File helpers as housekeeping and change detection use them: wildcard
// listings that match in any case, list regular files (directories only on
// request) and never a symbolic link; change stamps that see a same-tick
// rewrite and a replacement by rename; whole-file reads of binary content
// past the read buffer; existence checks; whole-line appends, also while
// another process holds the log's lock (a reader, pulsing or not, or a
// writer) and by two processes sharing a log on a disk that fills and frees.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "files_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;  // no trailing "/": FindFiles must add it
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << content;
  }
  // Sets the modification time so that two writes look like one kernel tick.
  void SetMtime(const std::string& name, const struct timespec& when) {
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(name).c_str(), times, 0), 0);
  }
  std::vector<std::string> Names(const std::string& pattern, bool with_dirs, const std::string& dir = {}) {
    std::vector<std::string> names;
    for (const plat::FoundFile& f : plat::FindFiles(dir.empty() ? dir_ : dir, pattern, with_dirs))
      names.push_back(f.name + (f.is_dir ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(FilesTest, FindFilesFoldsCaseAndNeverListsSymlinks) {
  Write("a.tmp", "1");
  Write("B.TMP", "22");
  Write("c.Tmp", "333");
  Write("d.txt", "4");
  Write(".e.tmp", "5");
  Write("[x].tmp", "6");
  ASSERT_EQ(mkdir(Path("SUB.TMP").c_str(), 0755), 0);
  ASSERT_EQ(symlink("a.tmp", Path("link.tmp").c_str()), 0);
  ASSERT_EQ(symlink("SUB.TMP", Path("dirlink.tmp").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Path("dangling.tmp").c_str()), 0);

  using V = std::vector<std::string>;
  struct Case {
    const char* pattern;
    bool with_dirs;
    V expected;
  };
  const Case cases[] = {
      {"*.TMP", false, V{".e.tmp", "B.TMP", "[x].tmp", "a.tmp", "c.Tmp"}},
      {"*.tmp", true, V{".e.tmp", "B.TMP", "SUB.TMP/", "[x].tmp", "a.tmp", "c.Tmp"}},
      {"?.TmP", false, V{"B.TMP", "a.tmp", "c.Tmp"}},
      {"A.TMP", false, V{"a.tmp"}},
      {"[x].TMP", false, V{"[x].tmp"}},
      {"*", false, V{".e.tmp", "B.TMP", "[x].tmp", "a.tmp", "c.Tmp", "d.txt"}},
      {"*LINK*", true, V{}},
      {"*.log", true, V{}},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.pattern, c.with_dirs), c.expected) << c.pattern;

  EXPECT_EQ(Names("*", true, dir_ + "/"), (V{".e.tmp", "B.TMP", "SUB.TMP/", "[x].tmp", "a.tmp", "c.Tmp", "d.txt"}));
  EXPECT_TRUE(plat::FindFiles(Path("missing"), "*").empty());

  const std::vector<plat::FoundFile> found = plat::FindFiles(dir_, "c.tmp");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].size, 3);
  EXPECT_FALSE(found[0].is_dir);
  EXPECT_GT(found[0].mtime, 0);
}

TEST_F(FilesTest, FileStampSeesEveryKindOfChange) {
  const struct timespec tick = {1767225600, 123456789};
  Write("TOLVA.INI", "Debug=yes\r\n");
  SetMtime("TOLVA.INI", tick);
  const plat::FileStamp before = plat::GetFileStamp(Path("TOLVA.INI"));
  ASSERT_TRUE(before.exists);
  EXPECT_EQ(before.mtime_ns, 1767225600123456789LL);
  EXPECT_EQ(before.size, 11);
  EXPECT_EQ(plat::GetFileStamp(Path("TOLVA.INI")), before);

  // Rewritten in place within the same tick: only the size tells.
  Write("TOLVA.INI", "Debug=no\r\n");
  SetMtime("TOLVA.INI", tick);
  plat::FileStamp after = plat::GetFileStamp(Path("TOLVA.INI"));
  EXPECT_NE(after, before);
  EXPECT_EQ(after.inode, before.inode);

  // Replaced by rename with the same size and time: only the inode tells.
  const plat::FileStamp old = after;
  Write("TOLVA.TMP", "Debug=No\r\n");
  SetMtime("TOLVA.TMP", tick);
  ASSERT_EQ(rename(Path("TOLVA.TMP").c_str(), Path("TOLVA.INI").c_str()), 0);
  after = plat::GetFileStamp(Path("TOLVA.INI"));
  EXPECT_EQ(after.size, old.size);
  EXPECT_EQ(after.mtime_ns, old.mtime_ns);
  EXPECT_NE(after, old);

  // Touched only: the nanoseconds tell.
  const plat::FileStamp untouched = after;
  SetMtime("TOLVA.INI", {tick.tv_sec, tick.tv_nsec + 1});
  EXPECT_NE(plat::GetFileStamp(Path("TOLVA.INI")), untouched);

  const plat::FileStamp missing = plat::GetFileStamp(Path("missing"));
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing, plat::FileStamp{});
}

TEST_F(FilesTest, ReadWholeFileAndFileExists) {
  std::string content;
  for (size_t i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i * 7 % 256));  // NULs included
  Write("big.bin", content);
  Write("empty", "");
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);

  std::string out = "old";
  ASSERT_TRUE(plat::ReadWholeFile(Path("big.bin"), out));
  EXPECT_EQ(out, content);
  ASSERT_TRUE(plat::ReadWholeFile(Path("empty"), out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(plat::ReadWholeFile(Path("missing"), out));
  EXPECT_FALSE(plat::ReadWholeFile(dir_, out));
  EXPECT_FALSE(plat::ReadWholeFile(Path("dangling"), out));

  EXPECT_TRUE(plat::FileExists(Path("empty")));
  EXPECT_TRUE(plat::FileExists(dir_));
  EXPECT_FALSE(plat::FileExists(Path("missing")));
  EXPECT_FALSE(plat::FileExists(Path("dangling")));
}

// A whole buffer through a pipe the reader empties more slowly than it is
// written (short writes); a descriptor that cannot be written is a failure.
TEST_F(FilesTest, WriteAllWritesEverythingOrFails) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const std::string data(1 << 20, 'w');
  std::string got;
  std::thread reader([&] {
    char block[4096];
    for (ssize_t n; (n = read(pipe_fds[0], block, sizeof block)) > 0;) got.append(block, static_cast<size_t>(n));
  });
  EXPECT_TRUE(plat::WriteAll(pipe_fds[1], data.data(), data.size()));
  close(pipe_fds[1]);
  reader.join();
  close(pipe_fds[0]);
  EXPECT_EQ(got, data);

  Write("read-only", "");
  const int fd = open(Path("read-only").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(plat::WriteAll(fd, "x", 1));
  close(fd);
}

// A file-size limit stands in for a full disk while it lives: the kernel
// writes what fits (a short write) and refuses the rest with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    Set(bytes);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  void Set(rlim_t bytes) {
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// --- appends while another process holds the log's lock ---

// A child that holds a lock of the given type on all of path, taken by
// command (F_SETLK: a process's lock, as lockf takes; F_OFD_SETLK: an open
// file description's), until it is killed. Its pid once it holds the lock,
// -1 when it could not take it.
pid_t HoldLock(const std::string& path, int command, short type) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open(path.c_str(), type == F_RDLCK ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    const bool locked = fd >= 0 && fcntl(fd, command, &lock) == 0;
    (void)!write(ready[1], locked ? "y" : "n", 1);
    for (;;) pause();
  }
  char locked = 0;
  const bool told = holder > 0 && read(ready[0], &locked, 1) == 1;
  close(ready[0]);
  close(ready[1]);
  if (told && locked == 'y') return holder;
  if (holder > 0) {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
  return -1;
}

void EndHolder(pid_t holder) {
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

// Under the file's lock a line that does not fit leaves the file as it was;
// without the lock (a reader holds it beyond the wait) another process may
// have appended behind the part, so the part stays. Either way the next line
// that fits follows.
TEST_F(FilesTest, AppendWholeCutsBackAPartOnlyUnderTheLock) {
  const std::string first(90, 'a');
  const std::string too_long(20, 'b');
  const std::string fits(10, 'c');
  const struct {
    bool reader;  // another process holds a shared lock all the while
    std::string after;
  } cases[] = {
      {false, first + fits},
      {true, first + too_long.substr(0, 10) + fits},
  };
  for (const auto& c : cases) {
    const std::string path = Path(c.reader ? "append-read-locked.log" : "append.log");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(plat::AppendWhole(fd, first.data(), first.size()), 0);
    const pid_t reader = c.reader ? HoldLock(path, F_SETLK, F_RDLCK) : 0;
    ASSERT_NE(reader, -1);

    int refused = 0, taken = 0;
    {
      FileSizeLimit limit(100);
      refused = plat::AppendWhole(fd, too_long.data(), too_long.size());
      limit.Set(110);  // room for the next line behind the part, if it stays
      taken = plat::AppendWhole(fd, fits.data(), fits.size());
    }
    close(fd);
    if (c.reader) EndHolder(reader);

    EXPECT_EQ(refused, EFBIG) << "reader " << c.reader;
    EXPECT_EQ(taken, 0) << "reader " << c.reader;
    std::string got;
    ASSERT_TRUE(plat::ReadWholeFile(path, got));
    EXPECT_EQ(got, c.after) << "reader " << c.reader;
  }
}

// A line of exactly length bytes: tag, number, filling, newline.
std::string LogLine(char tag, int number, size_t length) {
  std::string line = std::string(1, tag) + " " + std::to_string(number) + " ";
  line.resize(length - 1, tag);
  return line + "\n";
}

// Another process holds a lock on all of a log for as long as it likes: a
// process that may only read the file a shared lock, by a process's lock
// (lockf, fcntl) or an open file description's, or another writer a write
// lock. Lines are still appended, whole and in order, each counted as
// written without the lock. (A writer's lock held for one write still keeps
// other writers waiting: the shared-log scenes below.)
TEST_F(FilesTest, AppendWholeGoesOnWhileAnotherHoldsTheLock) {
  constexpr int kLines = 20;
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += LogLine('w', i, 50);
  const struct {
    int command;
    short type;
  } cases[] = {{F_SETLK, F_RDLCK}, {F_OFD_SETLK, F_RDLCK}, {F_SETLK, F_WRLCK}};
  for (const auto& c : cases) {
    const std::string what = "command " + std::to_string(c.command) + ", type " + std::to_string(c.type);
    const std::string path = Path("locked-" + std::to_string(c.command) + "-" + std::to_string(c.type) + ".log");
    const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(made, 0);
    close(made);
    const pid_t holder = HoldLock(path, c.command, c.type);
    ASSERT_NE(holder, -1) << what;
    // The lines are appended by a child, so that one that waits for ever is
    // found out and ended; it ends with 0 when every line was written, and
    // written without the lock.
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) _exit(2);
      (void)plat::TakeAppendsWithoutLock();
      for (int i = 0; i < kLines; ++i) {
        const std::string line = LogLine('w', i, 50);
        if (plat::AppendWhole(fd, line.data(), line.size()) != 0) _exit(1);
      }
      _exit(plat::TakeAppendsWithoutLock() == kLines ? 0 : 3);
    }
    int status = 0;
    pid_t ended = 0;
    for (int waited_ms = 0; ended == 0 && waited_ms < 30000; waited_ms += 10) {
      ended = waitpid(writer, &status, WNOHANG);
      if (ended == 0) usleep(10000);
    }
    if (ended == 0) {
      kill(writer, SIGKILL);
      waitpid(writer, &status, 0);
    }
    EndHolder(holder);
    EXPECT_EQ(ended, writer) << "the writer still waited after 30 s, " << what;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ", status " << status;
    std::string got;
    ASSERT_TRUE(plat::ReadWholeFile(path, got));
    EXPECT_EQ(got, expected) << what;
  }
}

// A reader that holds its shared lock 95 ms and lets go for 6 ms, over and
// over, is waited for about 100 ms in each second, however short each of its
// holds: lines are appended while it holds the lock in most of its holds
// (each one a line waiting for it would miss). The reader counts the holds
// during which the file grew.
TEST_F(FilesTest, AppendWholeWaitsForAPulsingReaderATenthOfEachSecond) {
  constexpr int kHolds = 30;
  const std::string path = Path("pulsed.log");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  int told[2];
  ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    const int rfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int grew = 0;
    for (int i = 0; rfd >= 0 && i < kHolds; ++i) {
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      if (fcntl(rfd, F_SETLKW, &lock) != 0) _exit(1);
      struct stat before, after;
      fstat(rfd, &before);
      usleep(95000);
      fstat(rfd, &after);
      if (after.st_size > before.st_size) ++grew;
      lock.l_type = F_UNLCK;
      fcntl(rfd, F_SETLK, &lock);
      usleep(6000);
    }
    _exit(write(told[1], &grew, sizeof grew) == sizeof grew ? 0 : 1);
  }
  close(told[1]);
  int grew = -1;
  int lines = 0;
  for (;;) {
    pollfd p{told[0], POLLIN, 0};
    if (poll(&p, 1, 0) == 1) {
      if (read(told[0], &grew, sizeof grew) != sizeof grew) grew = -1;
      break;
    }
    const std::string line = LogLine('p', lines++, 40);
    ASSERT_EQ(plat::AppendWhole(fd, line.data(), line.size()), 0);
    usleep(200);  // a few thousand lines a second, not a file of megabytes
  }
  close(told[0]);
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GE(grew, kHolds / 2) << "of " << kHolds << " holds, " << lines << " lines";
}

// --- two processes sharing a log on a full disk ---

// The scenes below run in a child of the test, which makes a mount namespace
// of its own; their exit code is 0, kNoMountHere when no file system can be
// mounted here (not root), else the step that failed.
constexpr int kNoMountHere = 77;

// Mounts a tmpfs of size bytes at fs (made here), seen only by this process
// and its children; 0 when done.
int MountSmallDisk(const std::string& fs, size_t size) {
  if (mkdir(fs.c_str(), 0700) != 0) return 2;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return kNoMountHere;
  if (mount("none", fs.c_str(), "tmpfs", 0, ("size=" + std::to_string(size)).c_str()) != 0) return kNoMountHere;
  return 0;
}

// Runs scene(dir) in a child and returns its exit code (-1: it did not exit).
int RunScene(int (*scene)(const std::string&), const std::string& dir) {
  const pid_t child = fork();
  if (child == 0) _exit(scene(dir));
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// True when the scene could not mount its disk: a skip, but a failure in CI
// (which runs as root).
bool NoMountHere(int code) {
  if (code != kNoMountHere) return false;
  const char* ci = getenv("CI");
  if (ci && std::string(ci) == "true") ADD_FAILURE() << "cannot mount a tmpfs in a mount namespace of its own";
  return true;
}

// What the cut-back hook of the process whose line did not fit needs.
struct SharedLogScene {
  std::string filler;      // the file that takes the disk's last pages
  int go = -1;             // tells the other process to append
  int done = -1;           // its AppendWhole result (an int) comes back here
  int other_result = -1;   // -1 until read
  bool hook_ran = false;
};
SharedLogScene scene;

// Between the failed write and the cut-back: space frees up and the other
// process appends, unless something holds it off (then it is left waiting).
void FreeSpaceAndLetTheOtherAppend(int) {
  scene.hook_ran = true;
  unlink(scene.filler.c_str());
  (void)!write(scene.go, "g", 1);
  pollfd p{scene.done, POLLIN, 0};
  // Well within the second for which the other waits for this one's lock.
  if (poll(&p, 1, 500) == 1) (void)!read(scene.done, &scene.other_result, sizeof(int));
}

// A tmpfs of four pages at dir/small, a log in it whose last page has 96 bytes free and a
// filler that takes the rest of the disk. This process appends a 200-byte
// line (the first 96 bytes fit); another process, with its own opening of
// the log, appends a 100-byte line in the hook. Writes "<own result> <other's
// result> <hook ran>" to dir/outcome and the log to dir/after.log.
int RunSharedLogScene(const std::string& dir) {
  const std::string fs = dir + "/small";
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (const int failed = MountSmallDisk(fs, 4 * page)) return failed;
  const std::string log = fs + "/RADIUS-20261215.LOG";
  std::string before;
  for (int i = 0; before.size() + 100 <= page - 96; ++i) before += LogLine('o', i, 100);
  if (before.size() != page - 96) return 3;
  {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 || !plat::WriteAll(fd, before.data(), before.size())) return 4;
    close(fd);
  }
  scene.filler = fs + "/filler";
  const int filler = open(scene.filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(512, 'f');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  close(filler);
  const int probe = open((fs + "/probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (probe < 0 || write(probe, "p", 1) != -1 || errno != ENOSPC) return 5;  // the disk is full
  close(probe);

  int go[2], done[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) return 6;
  const pid_t other = fork();
  if (other < 0) return 7;
  if (other == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    char c;
    if (fd < 0 || read(go[0], &c, 1) != 1) _exit(1);
    const std::string line = LogLine('B', 1, 100);
    const int result = plat::AppendWhole(fd, line.data(), line.size());
    _exit(write(done[1], &result, sizeof result) == sizeof result ? 0 : 1);
  }
  const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return 8;
  scene.go = go[1];
  scene.done = done[0];
  plat::SetAppendCutBackHookForTest(FreeSpaceAndLetTheOtherAppend);
  const std::string line = LogLine('A', 1, 200);
  const int result = plat::AppendWhole(fd, line.data(), line.size());
  plat::SetAppendCutBackHookForTest(nullptr);
  if (!scene.hook_ran) (void)!write(go[1], "g", 1);
  if (scene.other_result == -1 && read(done[0], &scene.other_result, sizeof(int)) != sizeof(int)) return 9;
  int status = 0;
  if (waitpid(other, &status, 0) != other || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 10;
  close(fd);
  std::string after;
  if (!plat::ReadWholeFile(log, after)) return 11;
  const std::string outcome = std::to_string(result) + " " + std::to_string(scene.other_result) + " " +
                              (scene.hook_ran ? "1" : "0");
  std::ofstream(dir + "/outcome") << outcome;
  std::ofstream(dir + "/after.log", std::ios::binary) << after;
  std::ofstream(dir + "/before.log", std::ios::binary) << before;
  return 0;
}

// Space frees up while a line that did not fit is being cut back, and another
// process appends its line meanwhile: the other line is kept whole, no part
// of the first one stays in the log, and the first is reported unwritten.
TEST_F(FilesTest, AppendWholeOnASharedLogCutsBackOnlyItsOwnPart) {
  const int code = RunScene(RunSharedLogScene, dir_);
  if (NoMountHere(code)) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own here";
  ASSERT_EQ(code, 0) << "the scene failed at step " << code;
  std::string outcome, after, before;
  ASSERT_TRUE(plat::ReadWholeFile(Path("outcome"), outcome));
  ASSERT_TRUE(plat::ReadWholeFile(Path("after.log"), after));
  ASSERT_TRUE(plat::ReadWholeFile(Path("before.log"), before));
  EXPECT_EQ(outcome, std::to_string(ENOSPC) + " 0 1");  // A unwritten, B written, A's write was short
  ASSERT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(after.substr(before.size()), LogLine('B', 1, 100));
}

// A tmpfs of sixteen pages at dir/small; two processes, each with its own
// opening of one log, append kFreeRunLines lines of 60 to 199 bytes (more
// than the disk holds) while this one fills the disk with a file and frees
// it again, over and over, from the moment both have written their first
// line (then both go on). Each writer puts what AppendWhole answered for each
// of its lines ('1' written, '0' not) in dir/results-<tag>; the log goes to
// dir/after.log.
constexpr int kFreeRunLines = 600;

size_t FreeRunLength(int number) { return 60 + static_cast<size_t>(number) * 37 % 140; }

int RunFreeRunningScene(const std::string& dir) {
  const std::string fs = dir + "/small";
  if (const int failed = MountSmallDisk(fs, 16 * static_cast<size_t>(sysconf(_SC_PAGESIZE)))) return failed;
  const std::string log = fs + "/ERROR-20261215.LOG";
  const int made = open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  if (made < 0) return 3;
  close(made);
  int ready[2], go[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return 4;
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = fork();
    if (writers[w] < 0) return 4;
    if (writers[w] == 0) {
      const char tag = w == 0 ? 'A' : 'B';
      const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) _exit(1);
      std::string results;
      for (int i = 0; i < kFreeRunLines; ++i) {
        const std::string line = LogLine(tag, i, FreeRunLength(i));
        results += plat::AppendWhole(fd, line.data(), line.size()) == 0 ? '1' : '0';
        char c;
        if (i == 0 && (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1)) _exit(1);
      }
      std::ofstream(dir + "/results-" + tag) << results;
      _exit(0);
    }
  }
  char c;
  if (read(ready[0], &c, 1) != 1 || read(ready[0], &c, 1) != 1 || write(go[1], "gg", 2) != 2) return 4;
  const std::string filler = fs + "/filler";
  const std::string block(512, 'f');
  int running = 2;
  while (running > 0) {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) close(fd);
    sched_yield();
    unlink(filler.c_str());
    for (pid_t& w : writers) {
      int status = 0;
      if (w > 0 && waitpid(w, &status, WNOHANG) == w) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 5;
        w = 0;
        --running;
      }
    }
  }
  std::string after;
  if (!plat::ReadWholeFile(log, after)) return 6;
  std::ofstream(dir + "/after.log", std::ios::binary) << after;
  return 0;
}

// The same two processes append many lines while the disk fills and frees
// again and again: the log holds only whole lines, each once, and exactly
// the ones AppendWhole reported written (both processes had some refused).
TEST_F(FilesTest, AppendWholeOnASharedLogWhileTheDiskFillsAndFrees) {
  const int code = RunScene(RunFreeRunningScene, dir_);
  if (NoMountHere(code)) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own here";
  ASSERT_EQ(code, 0) << "the scene failed at step " << code;
  std::string after;
  ASSERT_TRUE(plat::ReadWholeFile(Path("after.log"), after));
  std::map<std::string, int> present;  // line -> times
  for (size_t at = 0; at < after.size();) {
    const size_t end = after.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the log ends in part of a line";
    ++present[after.substr(at, end + 1 - at)];
    at = end + 1;
  }
  std::vector<std::string> wrong;  // "<tag> <number>: <times in the log> <what AppendWhole said>"
  for (const char tag : {'A', 'B'}) {
    std::string results;
    ASSERT_TRUE(plat::ReadWholeFile(Path(std::string("results-") + tag), results));
    ASSERT_EQ(results.size(), static_cast<size_t>(kFreeRunLines));
    EXPECT_EQ(results[0], '1') << tag;
    EXPECT_NE(results.find('0'), std::string::npos) << tag << ": the disk never filled for it";
    for (int i = 0; i < kFreeRunLines; ++i) {
      const auto found = present.find(LogLine(tag, i, FreeRunLength(i)));
      const int times = found == present.end() ? 0 : found->second;
      const bool written = results[static_cast<size_t>(i)] == '1';
      if (times != (written ? 1 : 0))
        wrong.push_back(std::string(1, tag) + " " + std::to_string(i) + ": " + std::to_string(times) +
                        (written ? " written" : " refused"));
      if (found != present.end()) present.erase(found);
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " lines not in the log as reported, the first: "
                             << (wrong.empty() ? "" : wrong.front());
  EXPECT_TRUE(present.empty()) << present.size() << " lines that are no whole line written, the first: "
                               << (present.empty() ? "" : present.begin()->first);
}

// A replacement that cannot be written leaves the old content and no
// temporary file; one that can replaces the content whole.
TEST_F(FilesTest, ReplaceFileNeverLeavesTheFileEmpty) {
  const std::string path = Path("DAY.STATS.BIN");
  ASSERT_EQ(plat::ReplaceFile(path, "0123456789ab", 12, 0640), 0);
  int refused = 0;
  {
    FileSizeLimit limit(4);
    refused = plat::ReplaceFile(path, "ABCDEFGHIJKL", 12, 0640);
  }
  EXPECT_EQ(refused, EFBIG);
  std::string got;
  ASSERT_TRUE(plat::ReadWholeFile(path, got));
  EXPECT_EQ(got, "0123456789ab");
  EXPECT_EQ(plat::FindFiles(dir_, "*.TMP").size(), 0u);
  ASSERT_EQ(plat::ReplaceFile(path, "ABCDEFGHIJKL", 12, 0640), 0);
  ASSERT_TRUE(plat::ReadWholeFile(path, got));
  EXPECT_EQ(got, "ABCDEFGHIJKL");
}

}  // namespace
