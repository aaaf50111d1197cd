// The writer, driven directly: blocks of result text deflated elsewhere and finished in any
// order still reach each file in block order, as one stream of the same bytes as the text
// written in one piece.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "result_table.h"
#include "results.h"
#include "test_input_util.h"
#include "writer.h"

using namespace input_test;

namespace {

// Lines of pairs, long enough that a block of them fills several gzip blocks.
std::string pair_lines(int block, size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i)
    text += "rs" + std::to_string(block) + "_" + std::to_string(i) + ":g" + std::to_string(i % 37) +
            " 0." + std::to_string((i * 7919 + block) % 1000003) + "\n";
  return text;
}

std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string text;
  char buffer[1 << 16];
  int n;
  while ((n = gzread(f, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  gzclose(f);
  return text;
}

// Deflates nothing when handed a job; deflates the waited-for job and every job handed out
// after it first, so that later blocks are done before earlier ones.
struct BackwardsCompressor {
  std::deque<std::shared_ptr<CompressionJob>> pending;

  Compressor make() {
    return Compressor{[this](std::shared_ptr<CompressionJob> job) { pending.push_back(job); },
                      [this](CompressionJob& job) {
                        while (!job.done.load()) {
                          std::shared_ptr<CompressionJob> last = pending.back();
                          pending.pop_back();
                          deflate_block(last->text.data(), last->text.size(), last->block);
                          last->done.store(true);
                        }
                      }};
  }
};

}  // namespace

TEST(Writer, BlocksReachTheirFilesInOrderWhateverOrderTheyAreDeflatedIn) {
  RunSettings s;
  s.tbtonly = 1;
  s.prefix = temp_path("writer.SNP.0");
  ResultFiles files;
  ASSERT_TRUE(open_result_files(files, s, 2).ok());
  BackwardsCompressor backwards;
  ResultWriter w;
  start_writer(w, s, files, backwards.make());
  w.queued_limit = 2;  // the writer must wait for blocks long before the end

  std::string all;
  ::testing::internal::CaptureStdout();
  for (int b = 0; b < 6; ++b) {
    BlockOutput block;
    block.number = b;
    SnpOutput& snp = block.snps.emplace_back();
    snp.index = b;
    snp.timed = true;
    block.text.of[TBT] = pair_lines(b, GZIP_BLOCK + 1000 * b + 17);
    all += block.text.of[TBT];
    emit_block(w, block);
  }
  finish_writer(w);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(backwards.pending.empty());

  const std::string path = run_file(s.prefix, TBT);
  EXPECT_TRUE(gunzip(path) == all);
  // The same text written in one piece gives the same bytes.
  const std::string whole = temp_path("whole.gz");
  GzipWriter direct;
  ASSERT_TRUE(gzip_writer_open(direct, whole.c_str()));
  gzip_writer_write(direct, all.data(), all.size());
  ASSERT_TRUE(gzip_writer_close(direct));
  EXPECT_TRUE(read_file(path) == read_file(whole));
  EXPECT_EQ(gunzip(run_file(s.prefix, CORR)), "");  // opened, no lines under --tbtonly
  for (const std::string& p : {path, whole, run_file(s.prefix, CORR), run_file(s.prefix, LOG_SUFFIX)})
    std::remove(p.c_str());
}
