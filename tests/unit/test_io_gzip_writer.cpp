// The gzip writer's promise: the bytes of a file depend only on its text, whichever
// thread deflates a block, in whatever order, with whatever buffers it used before.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gzip_writer.h"

namespace {

// Short texts whose first bytes come back later: the compressor's first hash entries
// decide whether those repeats become matches, so any dependence of those entries on
// something other than the text shows in the bytes.
std::vector<std::string> repeating_texts(int count) {
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string head(8, ' '), t;
    for (char& c : head) c = static_cast<char>('a' + rng() % 26);
    t = head;
    for (int j = 0; j < 24; ++j) t += static_cast<char>('A' + (i + j * 7) % 26);
    t += head.substr(2) + head + "\t0.123\n";
    texts.push_back(t);
  }
  return texts;
}

// Lines like the result files', several blocks long.
std::string result_like_text(size_t bytes) {
  std::mt19937 rng(11);
  std::string t;
  char line[96];
  while (t.size() < bytes) {
    std::snprintf(line, sizeof line, "rs%u:ENSG%05u\t%.7g\t%.7g\n",
                  static_cast<unsigned>(rng() % 100000), static_cast<unsigned>(rng() % 3000), std::ldexp(static_cast<double>(rng()), -32 - int(rng() % 20)),
                  static_cast<double>(rng()) / 4e9);
    t += line;
  }
  return t;
}

std::vector<std::vector<unsigned char>> deflate_all(const std::vector<std::string>& texts) {
  std::vector<std::vector<unsigned char>> out;
  DeflatedBlock block;
  for (const std::string& t : texts) {
    deflate_block(t.data(), t.size(), block);
    out.push_back(block.data);
  }
  return out;
}

std::string inflate_gzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string text;
  char buffer[1 << 16];
  int n;
  while ((n = gzread(f, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(gzclose_r(f), Z_OK);
  return text;
}

std::string read_bytes(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

}  // namespace

TEST(GzipWriter, BlocksAreTheSameBytesInEveryThreadAndOrder) {
  const std::vector<std::string> texts = repeating_texts(30000);
  const auto reference = deflate_all(texts);
  // Each thread has a deflater of its own at another address, used before for other text.
  std::vector<std::vector<std::vector<unsigned char>>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> reversed(texts.rbegin(), texts.rend());
      const std::string other = result_like_text(GZIP_BLOCK);
      DeflatedBlock warm;
      deflate_block(other.data(), other.size(), warm);
      got[t] = deflate_all(t % 2 ? reversed : texts);
      if (t % 2) std::reverse(got[t].begin(), got[t].end());
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t) {
    int differ = 0;
    for (size_t i = 0; i < texts.size(); ++i) differ += got[t][i] != reference[i];
    EXPECT_EQ(differ, 0) << "thread " << t;
  }
}

TEST(GzipWriter, FileIsItsTextHoweverTheTextArrives) {
  const std::string text = result_like_text(3 * GZIP_BLOCK + 12345);
  const std::string dir = ::testing::TempDir();
  std::vector<std::string> bytes;
  // Whole, in pieces of assorted sizes, and cut with the blocks deflated elsewhere.
  for (int way = 0; way < 3; ++way) {
    const std::string path = dir + "/gzw" + std::to_string(way) + "_" +
                             std::to_string(getpid()) + ".gz";
    GzipWriter w;
    ASSERT_TRUE(gzip_writer_open(w, path.c_str()));
    if (way == 0) {
      gzip_writer_write(w, text.data(), text.size());
    } else if (way == 1) {
      for (size_t at = 0, step = 1; at < text.size(); at += step, step = step * 3 % 70001 + 1)
        gzip_writer_write(w, text.data() + at, std::min(step, text.size() - at));
    } else {
      std::vector<std::string> full;
      gzip_writer_cut(w, text.data(), text.size(), full);
      std::vector<DeflatedBlock> blocks(full.size());
      std::vector<std::thread> threads;
      for (size_t b = 0; b < full.size(); ++b)
        threads.emplace_back([&, b] { deflate_block(full[b].data(), full[b].size(), blocks[b]); });
      for (std::thread& t : threads) t.join();
      for (const DeflatedBlock& b : blocks) gzip_writer_put_block(w, b);
    }
    ASSERT_TRUE(gzip_writer_close(w));
    EXPECT_EQ(inflate_gzip(path), text);
    bytes.push_back(read_bytes(path));
    std::remove(path.c_str());
  }
  EXPECT_EQ(bytes[1], bytes[0]);
  EXPECT_EQ(bytes[2], bytes[0]);
}
