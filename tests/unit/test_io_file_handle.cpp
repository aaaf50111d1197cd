// File handles: opening, the open failure, gzip detection, whole-line reads, writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_handle.h"
#include "test_input_util.h"

using namespace input_test;

namespace {

// Runs FileHandle against real temporary files, pipes and a device that refuses writes, and
// compares exit status, channel, text and stream pointers with what is expected. Handles come from
// opened when flags give the kind of file, or from opened_input when it is detected from content.
// Reading tests drain the handle with all_lines and then call close_file, whose result also tells
// whether writing worked. Unless the caller passes a Status, all_lines itself expects the input to
// end with an ok status; otherwise it hands the final status over to be checked.
std::vector<std::string> all_lines(FileHandle& handle, Status* failure = nullptr) {
  std::vector<std::string> lines;
  std::string line;
  // read_line returns false both at the end of the file and on a failure; only the status left by
  // the last call tells the two apart.
  Status read;
  while (read_line(handle, line, read)) lines.push_back(line);
  EXPECT_TRUE(failure != nullptr || read.ok()) << read.text;
  if (failure) *failure = read;
  return lines;
}

// Checks with EXPECT because a fatal gtest assertion needs a function returning void. The caller
// closes the returned handle.
FileHandle opened(const std::string& path, int is_gz, int is_write) {
  FileHandle handle;
  const Status status = open_file(path.c_str(), is_gz, is_write, handle);
  EXPECT_TRUE(status.ok()) << status.text;
  return handle;
}

FileHandle opened_input(const std::string& path) {
  FileHandle handle;
  const Status status = open_input_file(path.c_str(), handle);
  EXPECT_TRUE(status.ok()) << status.text;
  return handle;
}

}  // namespace

TEST(InputFileHandle, OpenFailureIsStatus255WithMessageForStdout) {
  const std::string missing = temp_path("does_not_exist.txt");
  // Opening a missing file for writing would create it, so the write cases need a parent directory
  // that does not exist.
  const std::string no_dir = temp_path("no_such_dir") + "/out.txt";
  struct Case {
    std::string path;
    int is_gz, is_write;
    std::string text;
  };
  const std::vector<Case> cases = {
      {missing, 0, 0, "Cannot open file " + missing + " for reading\n"},
      {missing, 1, 0, "Cannot open file " + missing + " for reading\n"},
      {no_dir, 0, 1, "Cannot open file " + no_dir + " for writing\n"},
      {no_dir, 1, 1, "Cannot open file " + no_dir + " for writing\n"},
      // A write flag other than 1 means reading.
      {missing, 0, 2, "Cannot open file " + missing + " for reading\n"},
  };
  for (const Case& c : cases) {
    FileHandle handle;
    const Status status = open_file(c.path.c_str(), c.is_gz, c.is_write, handle);
    EXPECT_EQ(status.exit_status, 255) << c.path;
    EXPECT_EQ(status.channel, Channel::out) << c.path;
    EXPECT_EQ(status.text, c.text);
  }
  // An input whose open failure is an input error of the run.
  FileHandle handle;
  // The same missing path now gives exit status 1 instead of 255, the error channel, and a text
  // without the line break at its end.
  const Status input = open_input_file(missing.c_str(), handle, OpenFailure::input_error);
  EXPECT_EQ(input.exit_status, 1);
  EXPECT_EQ(input.channel, Channel::error);
  EXPECT_EQ(input.text, "Cannot open file " + missing + " for reading");
}

TEST(InputFileHandleDeathTest, OpenFailureEndsWithItsMessageOnStdoutOnly) {
  const std::string missing = temp_path("does_not_exist.txt");
  // gtest runs the block in a child process and matches the regex against its stderr alone, so
  // "^$" demands that nothing was written there.
  EXPECT_EXIT(
      {
        FileHandle handle;
        end_with(open_file(missing.c_str(), 0, 0, handle));
      },
      ::testing::ExitedWithCode(255), "^$");
}

TEST(InputFileHandle, SuffixFormsDottedNameAndFlagsOtherThanOneArePlain) {
  const std::string prefix = temp_path("out.SNP.0");
  FileHandle log;
  // The suffix follows the whole prefix after a dot, so out.SNP.0 becomes out.SNP.0.mm.log. The
  // gzip flag 2 is not 1, hence fp is set and gzfp stays null.
  ASSERT_TRUE(open_file_with_suffix(prefix.c_str(), "mm.log", 2, 1, log).ok());
  EXPECT_EQ(log.path, prefix + ".mm.log");
  EXPECT_NE(log.fp, nullptr);
  EXPECT_EQ(log.gzfp, nullptr);
  handle_printf(log, "%s %d\n", "line", 7);
  EXPECT_EQ(close_file(log), 0);
  EXPECT_EQ(read_file(prefix + ".mm.log"), "line 7\n");

  // The handle keeps is_write as passed, 2 rather than 0, although the file is opened for reading.
  FileHandle in = opened((prefix + ".mm.log"), 0, 2);
  EXPECT_EQ(in.is_write, 2);
  EXPECT_EQ(all_lines(in), std::vector<std::string>{"line 7"});
  close_file(in);
}

TEST(InputFileHandle, CloseClearsStreamAndKeepsCounts) {
  const std::string path = write_file("counts.txt", "1 2\n");
  FileHandle handle = opened(path, 0, 0);
  EXPECT_EQ(handle.n_rows, 0);
  EXPECT_EQ(handle.n_value_cols, 0);
  EXPECT_EQ(handle.n_header_cols, 0);
  handle.n_rows = 3;
  handle.n_value_cols = 2;
  EXPECT_EQ(close_file(handle), 0);
  EXPECT_EQ(handle.fp, nullptr);
  EXPECT_EQ(handle.n_rows, 3);
  EXPECT_EQ(handle.n_value_cols, 2);

  FileHandle gz = opened(write_gz("counts.gz", "1\n"), 1, 0);
  EXPECT_EQ(close_file(gz), 0);
  EXPECT_EQ(gz.gzfp, nullptr);
}

TEST(InputFileHandle, FailedWritesAreReportedAtClose) {
  // /dev/full can be opened but fails writes as if the disk had no space left; systems without it
  // skip the test.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (int is_gz : {0, 1}) {
    FileHandle handle = opened("/dev/full", is_gz, 1);
    // About 629 kB in all. Buffering can make a single write look successful, so the failure must
    // still be known when close_file returns.
    for (int i = 0; i < 20000; ++i) handle_printf(handle, "%d some text to fill buffers\n", i);
    EXPECT_EQ(close_file(handle), -1) << "is_gz " << is_gz;
  }
  FileHandle marked = opened(temp_path("marked.txt"), 0, 1);
  // This file accepts writes, so the flag alone must be enough to make close_file return -1.
  marked.write_failed = 1;
  EXPECT_EQ(close_file(marked), -1);
}

TEST(InputFileHandle, GzipWritesRoundTripIncludingLongFormattedText) {
  const std::string path = temp_path("round.txt.gz");
  // Formatting this into a small fixed buffer would lose text.
  const std::string long_text(5000, 'x');
  FileHandle out = opened(path, 1, 1);
  handle_printf(out, "%s\t%-.*lg\n", "rs1", 7, 0.123456789);
  handle_printf(out, "%s\n", long_text.c_str());
  handle_write(out, "tail\n", 5);
  EXPECT_EQ(close_file(out), 0);

  FileHandle in = opened_input(path);
  EXPECT_EQ(in.is_gz, 1);
  EXPECT_EQ(all_lines(in), (std::vector<std::string>{"rs1\t0.1234568", long_text, "tail"}));
  close_file(in);
}

TEST(InputFileHandle, InputFileKindComesFromContent) {
  struct Case {
    const char* name;
    std::string content;
    bool gz;
    int expect_gz;
    std::vector<std::string> lines;
  };
  // Name and content may disagree: plain_named.gz is plain, zipped.txt is gzip. A gzip file of no
  // text still has a header, so it counts as gzip with no lines, while one_byte.txt ends before a
  // two-byte gzip mark could be complete.
  const std::vector<Case> cases = {
      {"plain.txt", "a b\nc d\n", false, 0, {"a b", "c d"}},
      {"plain_named.gz", "a b\n", false, 0, {"a b"}},
      {"zipped.txt", "a b\nc d\n", true, 1, {"a b", "c d"}},
      {"empty.txt", "", false, 0, {}},
      {"empty_zipped.gz", "", true, 1, {}},
      // Starts like gzip but is not: the two bytes must survive detection.
      {"false_magic.txt", "\x1f" "ab\nx\n", false, 0, {"\x1f" "ab", "x"}},
      {"one_byte.txt", "\x1f", false, 0, {"\x1f"}},
  };
  for (const Case& c : cases) {
    const std::string path = c.gz ? write_gz(c.name, c.content) : write_file(c.name, c.content);
    FileHandle handle = opened_input(path);
    EXPECT_EQ(handle.is_gz, c.expect_gz) << c.name;
    EXPECT_EQ(handle.path, path);
    EXPECT_EQ(all_lines(handle), c.lines) << c.name;
    EXPECT_EQ(close_file(handle), 0);
  }
}

TEST(InputFileHandle, PlainInputThroughPipeIsReadIntact) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "first line\nsecond\n";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The 18 bytes already wait in the pipe. With a write end left open, the reader would never see
  // the end of the input.
  close(fds[1]);
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  FileHandle handle = opened_input(path);
  EXPECT_EQ(handle.is_gz, 0);
  EXPECT_EQ(all_lines(handle), (std::vector<std::string>{"first line", "second"}));
  close_file(handle);
  close(fds[0]);
}

// A pipe cannot give back the bytes peeked at, so its gzip stream is inflated by the handle
// itself: concatenated members are one stream, a stream cut short is an error.
TEST(InputFileHandle, GzipThroughPipeIsRead) {
  std::string body;
  for (int i = 0; i < 30000; ++i) body += std::to_string(i) + " 0.5\n";
  const std::string gz = read_file(write_gz("piped.gz", body)) +
                         read_file(write_gz("piped2.gz", "last member\n"));
  std::vector<std::string> expected;
  for (int i = 0; i < 30000; ++i) expected.push_back(std::to_string(i) + " 0.5");
  expected.push_back("last member");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The gzip data may be larger than a pipe holds, so a child writes while this process reads; one
  // process doing both in turn could block forever in write.
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    _exit(write(fds[1], gz.data(), gz.size()) == static_cast<ssize_t>(gz.size()) ? 0 : 3);
  }
  close(fds[1]);
  FileHandle handle = opened_input(("/dev/fd/" + std::to_string(fds[0])));
  EXPECT_EQ(handle.is_gz, 1);
  EXPECT_TRUE(all_lines(handle) == expected);
  close_file(handle);
  close(fds[0]);
  // Waiting comes after reading, since the child may be blocked in write until the pipe is
  // drained.
  waitpid(child, nullptr, 0);
}

TEST(InputFileHandle, GzipThroughPipeCutShortIsAReadFailure) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += std::to_string(i * 7919 % 10007) + " 0.5 1.5\n";
  const std::string whole = read_file(write_gz("whole_piped.gz", body));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // Only the first half is sent, so the pipe ends in the middle of the gzip stream.
    _exit(write(fds[1], whole.data(), whole.size() / 2) > 0 ? 0 : 3);
  }
  close(fds[1]);
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  FileHandle h = opened_input(path);
  Status failure;
  all_lines(h, &failure);
  EXPECT_EQ(failure.exit_status, 1);
  EXPECT_EQ(failure.text, "Cannot read file " + path + ": unexpected end of file");
  close_file(h);
  close(fds[0]);
  waitpid(child, nullptr, 0);
}

TEST(InputFileHandle, LinesOfAnyLengthAreReadWhole) {
  // Around the internal chunk size, and far beyond the old 1,000,000-byte limit.
  std::vector<std::string> lines = {std::string(65534, 'a'), std::string(65535, 'b'),
                                    std::string(65536, 'c'), std::string(2500000, 'd'), "",
                                    "end\r"};
  std::string content;
  for (const std::string& l : lines) content += l + "\n";
  for (bool gz : {false, true}) {
    const std::string path = gz ? write_gz("long.gz", content) : write_file("long.txt", content);
    FileHandle handle = opened_input(path);
    // Only the line feed is removed: the empty line comes back as an empty string and the last
    // line keeps its carriage return.
    std::vector<std::string> got = all_lines(handle);
    ASSERT_EQ(got.size(), lines.size()) << "gz " << gz;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(got[i] == lines[i]) << "line " << i;
    close_file(handle);
  }
}

TEST(InputFileHandle, LastLineWithoutLineBreakIsALine) {
  FileHandle handle = opened_input(write_file("no_eol.txt", "a\nlast"));
  EXPECT_EQ(all_lines(handle), (std::vector<std::string>{"a", "last"}));
  close_file(handle);
}

TEST(InputFileHandle, ReadFaultsAreFailuresNamingTheFile) {
  // The explicit length 11 keeps the text after the embedded null, where construction from the
  // bare literal would stop.
  const std::string nul = write_file("nul.txt", std::string("1 2\0 3\n4 5\n", 11));
  // A gzip file cut short loses data: that must not pass as the end of the file.
  std::string body;
  for (int i = 0; i < 20000; ++i) body += std::to_string(i * 7919 % 10007) + " 0.5 1.5\n";
  const std::string whole = read_file(write_gz("whole.gz", body));
  const std::string cut = write_file("cut.gz", whole.substr(0, whole.size() / 2));
  for (const std::string& path : {nul, cut}) {
    FileHandle h = opened_input(path);
    Status failure;
    all_lines(h, &failure);
    EXPECT_EQ(failure.exit_status, 1) << path;
    EXPECT_EQ(failure.channel, Channel::error);
    // Searching backwards from position 0 makes this a starts-with test, so one check serves both
    // files whatever reason follows the path.
    EXPECT_EQ(failure.text.rfind("Cannot read file " + path + ": ", 0), 0u) << failure.text;
    close_file(h);
  }
}
