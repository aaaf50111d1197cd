#include "gzip_writer.h"

#include <isa-l.h>
#include <isa-l/crc.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "vector_state.h"

namespace {

// gzip header: deflate, no name, no time stamp, Unix.
constexpr unsigned char HEADER[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
// The last block: empty, fixed Huffman codes, marked final.
constexpr unsigned char FINAL_BLOCK[2] = {0x03, 0x00};
// Input the level-1 compressor keeps back from its main loop when it flushes.
constexpr size_t FIRST_CALL = 16;

void put(GzipWriter& w, const void* data, size_t size) {
  if (size > 0 && !w.failed && std::fwrite(data, 1, size, w.fp) != size) w.failed = true;
}

void put_le32(GzipWriter& w, uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 24)};
  put(w, b, 4);
}

struct Deflater {
  isal_zstream stream;
  std::vector<uint8_t> level_buffer = std::vector<uint8_t>(ISAL_DEF_LVL1_DEFAULT);
};

}  // namespace

void deflate_block(const char* text, size_t length, DeflatedBlock& out) {
  thread_local std::unique_ptr<Deflater> deflater;
  if (!deflater) deflater = std::make_unique<Deflater>();
  isal_zstream& s = deflater->stream;
  isal_deflate_init(&s);
  s.level = 1;
  s.level_buf = deflater->level_buffer.data();
  s.level_buf_size = static_cast<uint32_t>(deflater->level_buffer.size());
  s.flush = SYNC_FLUSH;  // ends on a byte boundary, not the final block
  s.end_of_stream = 0;
  // Incompressible text grows by a few bytes per stored block of 64 KiB.
  out.data.resize(length + length / 8 + 1024);
  s.next_out = out.data.data();
  s.avail_out = static_cast<uint32_t>(out.data.size());
  // The first FIRST_CALL bytes go in a call of their own. ISA-L's level-1 match finder
  // (2.30, every x86 variant) hashes a register that still holds the stream's address
  // where it should hash the text when it starts a stream, so one bucket of its table,
  // and with it the bytes, would depend on where this thread's stream lies in memory
  // (which differs between runs and threads). A call of at most 16 bytes never reaches
  // that code: its tail routine, which hashes the text, takes the whole call and starts
  // the history.
  const size_t first = std::min(length, FIRST_CALL);
  s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
  s.avail_in = static_cast<uint32_t>(first);
  isal_deflate(&s);
  s.avail_in = static_cast<uint32_t>(length - first);
  if (s.avail_in > 0) isal_deflate(&s);
  out.data.resize(out.data.size() - s.avail_out);
  out.crc = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(text), length);
  out.length = length;
  clear_upper_vector_state();
}

bool gzip_writer_open(GzipWriter& w, const char* path) {
  w = GzipWriter{};
  w.fp = std::fopen(path, "wb");
  if (w.fp == nullptr) return false;
  w.pending.reserve(GZIP_BLOCK);
  put(w, HEADER, sizeof HEADER);
  return true;
}

void gzip_writer_put_block(GzipWriter& w, const DeflatedBlock& block) {
  put(w, block.data.data(), block.data.size());
  w.crc = static_cast<uint32_t>(crc32_combine(w.crc, block.crc, static_cast<z_off_t>(block.length)));
  w.length += block.length;
}

void gzip_writer_cut(GzipWriter& w, const char* text, size_t length,
                     std::vector<std::string>& full_blocks) {
  while (length > 0) {
    size_t take = std::min(length, GZIP_BLOCK - w.pending.size());
    w.pending.append(text, take);
    text += take;
    length -= take;
    if (w.pending.size() == GZIP_BLOCK) {
      full_blocks.push_back(std::move(w.pending));
      if (w.spare.empty()) {
        w.pending = std::string();
        w.pending.reserve(GZIP_BLOCK);
      } else {
        w.pending = std::move(w.spare.back());
        w.spare.pop_back();
      }
    }
  }
}

void gzip_writer_recycle(GzipWriter& w, std::string&& text) {
  if (text.capacity() < GZIP_BLOCK || w.spare.size() >= 64) return;
  text.clear();
  w.spare.push_back(std::move(text));
}

void gzip_writer_write(GzipWriter& w, const char* text, size_t length) {
  std::vector<std::string> full;
  gzip_writer_cut(w, text, length, full);
  for (const std::string& block : full) {
    deflate_block(block.data(), block.size(), w.scratch);
    gzip_writer_put_block(w, w.scratch);
  }
}

bool gzip_writer_close(GzipWriter& w) {
  if (w.fp == nullptr) return false;
  if (!w.pending.empty()) {
    deflate_block(w.pending.data(), w.pending.size(), w.scratch);
    gzip_writer_put_block(w, w.scratch);
    w.pending.clear();
  }
  put(w, FINAL_BLOCK, sizeof FINAL_BLOCK);
  put_le32(w, w.crc);
  put_le32(w, static_cast<uint32_t>(w.length));
  if (std::fclose(w.fp) != 0) w.failed = true;
  w.fp = nullptr;
  return !w.failed;
}
