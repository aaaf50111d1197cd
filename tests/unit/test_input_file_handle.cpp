// File handles: opening, the open failure exit, gzip detection, whole-line reads, writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_handle.h"
#include "test_input_util.h"

using namespace input_test;

namespace {

// Lines come without their line feed but keep a carriage return. A read fault ends the process
// inside read_line, so false means the end of the file and a short list cannot hide a failed read.
std::vector<std::string> all_lines(FileHandle& handle) {
  std::vector<std::string> lines;
  std::string line;
  while (read_line(handle, line)) lines.push_back(line);
  return lines;
}

// The open failure message goes to stdout; the death test sees stderr, so stdout is
// pointed there inside the dying child.
void open_with_stdout_on_stderr(const std::string& path, int is_gz, int is_write) {
  // Text still buffered for stdout must leave before the descriptor is switched, or it would come
  // out on stderr and spoil the exact match.
  fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  open_file(path.c_str(), is_gz, is_write);
}

}  // namespace

// Status 255 belongs to open_file, while the readers' fatal end gives 1. The write cases need a
// path in a directory that does not exist, since a missing file alone would simply be created.
TEST(InputFileHandleDeathTest, OpenFailureExits255WithMessageOnStdout) {
  const std::string missing = temp_path("does_not_exist.txt");
  const std::string no_dir = temp_path("no_such_dir") + "/out.txt";
  EXPECT_EXIT(open_with_stdout_on_stderr(missing, 0, 0), ::testing::ExitedWithCode(255),
              exactly("Cannot open file " + missing + " for reading\n"));
  EXPECT_EXIT(open_with_stdout_on_stderr(missing, 1, 0), ::testing::ExitedWithCode(255),
              exactly("Cannot open file " + missing + " for reading\n"));
  EXPECT_EXIT(open_with_stdout_on_stderr(no_dir, 0, 1), ::testing::ExitedWithCode(255),
              exactly("Cannot open file " + no_dir + " for writing\n"));
  EXPECT_EXIT(open_with_stdout_on_stderr(no_dir, 1, 1), ::testing::ExitedWithCode(255),
              exactly("Cannot open file " + no_dir + " for writing\n"));
  // A write flag other than 1 means reading.
  EXPECT_EXIT(open_with_stdout_on_stderr(missing, 0, 2), ::testing::ExitedWithCode(255),
              literal("for reading"));
}

// Counterpart of the test above without the redirection: the message goes to stdout, so stderr has
// to be empty.
TEST(InputFileHandleDeathTest, OpenFailureWritesNothingOnStderr) {
  const std::string missing = temp_path("does_not_exist.txt");
  EXPECT_EXIT(open_file(missing.c_str(), 0, 0), ::testing::ExitedWithCode(255), "^$");
}

// The suffix is joined with a dot and the dots of the prefix stay. Only a gzip flag of 1 means
// gzip: with 2 the plain stream fp is set and gzfp stays null.
TEST(InputFileHandle, SuffixFormsDottedNameAndFlagsOtherThanOneArePlain) {
  const std::string prefix = temp_path("out.SNP.0");
  FileHandle log = open_file_with_suffix(prefix.c_str(), "mm.log", 2, 1);
  EXPECT_EQ(log.path, prefix + ".mm.log");
  EXPECT_NE(log.fp, nullptr);
  EXPECT_EQ(log.gzfp, nullptr);
  handle_printf(log, "%s %d\n", "line", 7);
  EXPECT_EQ(close_file(log), 0);
  EXPECT_EQ(read_file(prefix + ".mm.log"), "line 7\n");

  // The flag 2 is kept in the handle as given but opens for reading. Taken as writing, it would
  // truncate the log that was just written.
  FileHandle in = open_file((prefix + ".mm.log").c_str(), 0, 2);
  EXPECT_EQ(in.is_write, 2);
  EXPECT_EQ(all_lines(in), std::vector<std::string>{"line 7"});
  close_file(in);
}

// Closing nulls the stream pointer and leaves the counts alone, so they can still be read from a
// closed handle. They are set by hand here and have nothing to do with the content "1 2".
TEST(InputFileHandle, CloseClearsStreamAndKeepsCounts) {
  const std::string path = write_file("counts.txt", "1 2\n");
  FileHandle handle = open_file(path.c_str(), 0, 0);
  EXPECT_EQ(handle.n_rows, 0);
  EXPECT_EQ(handle.n_value_cols, 0);
  EXPECT_EQ(handle.n_header_cols, 0);
  handle.n_rows = 3;
  handle.n_value_cols = 2;
  EXPECT_EQ(close_file(handle), 0);
  EXPECT_EQ(handle.fp, nullptr);
  EXPECT_EQ(handle.n_rows, 3);
  EXPECT_EQ(handle.n_value_cols, 2);

  FileHandle gz = open_file(write_gz("counts.gz", "1\n").c_str(), 1, 0);
  EXPECT_EQ(close_file(gz), 0);
  EXPECT_EQ(gz.gzfp, nullptr);
}

// /dev/full can be opened, but every write to it fails for want of space. Buffering can delay that
// failure, so the result of close_file is where a caller learns that output was lost.
TEST(InputFileHandle, FailedWritesAreReportedAtClose) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (int is_gz : {0, 1}) {
    FileHandle handle = open_file("/dev/full", is_gz, 1);
    // About 629 kB of text, so that buffers overflow and writes fail before the close as well as
    // in it.
    for (int i = 0; i < 20000; ++i) handle_printf(handle, "%d some text to fill buffers\n", i);
    EXPECT_EQ(close_file(handle), -1) << "is_gz " << is_gz;
  }
  FileHandle marked = open_file(temp_path("marked.txt").c_str(), 0, 1);
  // The stream itself is fine here: the flag alone must turn the result into -1, so an earlier
  // failure is not forgotten when the final flush succeeds.
  marked.write_failed = 1;
  EXPECT_EQ(close_file(marked), -1);
}

TEST(InputFileHandle, GzipWritesRoundTripIncludingLongFormattedText) {
  const std::string path = temp_path("round.txt.gz");
  const std::string long_text(5000, 'x');
  FileHandle out = open_file(path.c_str(), 1, 1);
  // The precision comes from the argument 7, so 0.123456789 is written as 0.1234568. The minus
  // sign has no effect without a width.
  handle_printf(out, "%s\t%-.*lg\n", "rs1", 7, 0.123456789);
  handle_printf(out, "%s\n", long_text.c_str());
  handle_write(out, "tail\n", 5);
  EXPECT_EQ(close_file(out), 0);

  FileHandle in = open_input_file(path.c_str());
  EXPECT_EQ(in.is_gz, 1);
  EXPECT_EQ(all_lines(in), (std::vector<std::string>{"rs1\t0.1234568", long_text, "tail"}));
  close_file(in);
}

// A gzip file is known by its first two bytes, 0x1f 0x8b, and not by its name: plain_named.gz is
// read as plain and zipped.txt as gzip. A gzip file of no content still has its header, so it
// counts as gzip and gives no lines.
TEST(InputFileHandle, InputFileKindComesFromContent) {
  struct Case {
    const char* name;
    std::string content;
    bool gz;
    int expect_gz;
    std::vector<std::string> lines;
  };
  // The literal "\x1f" "ab" is split because a hexadecimal escape takes in every hex digit that
  // follows, and a and b are such digits. In one_byte.txt the file ends before a second byte can
  // be compared, and the one that was read must still be returned.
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
    FileHandle handle = open_input_file(path.c_str());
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
  // The text is far smaller than a pipe's buffer, so the write ends before anything reads and no
  // second process is needed.
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // With the last write end closed, the reader meets the end of the file after the text instead of
  // waiting for more.
  close(fds[1]);
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  FileHandle handle = open_input_file(path.c_str());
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
  // Two complete gzip files back to back form one valid stream, so the line of the second must
  // follow the 30000 of the first.
  const std::string gz = read_file(write_gz("piped.gz", body)) +
                         read_file(write_gz("piped2.gz", "last member\n"));
  std::vector<std::string> expected;
  for (int i = 0; i < 30000; ++i) expected.push_back(std::to_string(i) + " 0.5");
  expected.push_back("last member");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The compressed data may exceed what a pipe holds, and a single process would then block in
  // write with nobody reading. The child writes while the parent reads.
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
    // otherwise run or be written twice.
    _exit(write(fds[1], gz.data(), gz.size()) == static_cast<ssize_t>(gz.size()) ? 0 : 3);
  }
  // The parent's copy of the write end must go before reading, or the pipe would never report its
  // end.
  close(fds[1]);
  FileHandle handle = open_input_file(("/dev/fd/" + std::to_string(fds[0])).c_str());
  EXPECT_EQ(handle.is_gz, 1);
  // A plain comparison keeps a mismatch from printing 30001 lines.
  EXPECT_TRUE(all_lines(handle) == expected);
  close_file(handle);
  close(fds[0]);
  // Reaps the child, after the reader has drained the pipe and nothing can hold up its write.
  waitpid(child, nullptr, 0);
}

TEST(InputFileHandleDeathTest, GzipThroughPipeCutShortIsFatal) {
  std::string body;
  // The multiplication scrambles the numbers (0, 7919, 5831, ...) so that they compress poorly and
  // half of the file ends amid the data. The largest product, 19999 * 7919, is about 158 million
  // and fits an int.
  for (int i = 0; i < 20000; ++i) body += std::to_string(i * 7919 % 10007) + " 0.5 1.5\n";
  const std::string whole = read_file(write_gz("whole_piped.gz", body));
  EXPECT_EXIT(
      {
        open_test_log();
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        if (fork() == 0) {
          close(fds[0]);
          // Only the first half is sent. The exit then closes the pipe, so the reader meets its
          // end inside the gzip stream.
          _exit(write(fds[1], whole.data(), whole.size() / 2) > 0 ? 0 : 3);
        }
        close(fds[1]);
        FileHandle h = open_input_file(("/dev/fd/" + std::to_string(fds[0])).c_str());
        std::string line;
        while (read_line(h, line)) {
        }
      },
      ::testing::ExitedWithCode(1), "ERROR: Cannot read file /dev/fd/[0-9]+: unexpected end of file");
}

// An empty line counts as a line, and the carriage return of "end\r" is part of its text.
TEST(InputFileHandle, LinesOfAnyLengthAreReadWhole) {
  // Around the internal chunk size, and far beyond the old 1,000,000-byte limit.
  std::vector<std::string> lines = {std::string(65534, 'a'), std::string(65535, 'b'),
                                    std::string(65536, 'c'), std::string(2500000, 'd'), "",
                                    "end\r"};
  std::string content;
  for (const std::string& l : lines) content += l + "\n";
  for (bool gz : {false, true}) {
    const std::string path = gz ? write_gz("long.gz", content) : write_file("long.txt", content);
    FileHandle handle = open_input_file(path.c_str());
    std::vector<std::string> got = all_lines(handle);
    // Has to stop the test on a mismatch, as the loop below indexes got by the expected number of
    // lines.
    ASSERT_EQ(got.size(), lines.size()) << "gz " << gz;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(got[i] == lines[i]) << "line " << i;
    close_file(handle);
  }
}

TEST(InputFileHandle, LastLineWithoutLineBreakIsALine) {
  FileHandle handle = open_input_file(write_file("no_eol.txt", "a\nlast").c_str());
  EXPECT_EQ(all_lines(handle), (std::vector<std::string>{"a", "last"}));
  close_file(handle);
}

TEST(InputFileHandleDeathTest, ReadFaultsAreFatalAndNameTheFile) {
  // The length of 11 is needed because the text contains a zero byte: without it the string would
  // end after "1 2". The file must be refused, not read as a line cut short at that byte.
  const std::string nul = write_file("nul.txt", std::string("1 2\0 3\n4 5\n", 11));
  EXPECT_EXIT(
      {
        open_test_log();
        FileHandle h = open_input_file(nul.c_str());
        std::string line;
        while (read_line(h, line)) {
        }
      },
      ::testing::ExitedWithCode(1), literal("ERROR: Cannot read file " + nul + ": "));

  // A gzip file cut short loses data: that must not pass as the end of the file.
  std::string body;
  for (int i = 0; i < 20000; ++i) body += std::to_string(i * 7919 % 10007) + " 0.5 1.5\n";
  const std::string whole = read_file(write_gz("whole.gz", body));
  // Same scrambled text as in the pipe test, but cut in a regular file, so the fault must be
  // noticed on this way of reading too.
  const std::string cut = write_file("cut.gz", whole.substr(0, whole.size() / 2));
  EXPECT_EXIT(
      {
        open_test_log();
        FileHandle h = open_input_file(cut.c_str());
        std::string line;
        while (read_line(h, line)) {
        }
      },
      ::testing::ExitedWithCode(1), literal("ERROR: Cannot read file " + cut + ": "));
}
