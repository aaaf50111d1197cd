// Gzip output whose bytes depend only on the text written: the text is cut into blocks of
// GZIP_BLOCK bytes, each deflated on its own (so that any thread can compress any block)
// and ending on a byte boundary, and the blocks are joined into one gzip member with the
// CRCs combined. So the same text gives the same file however it was written, and by
// however many threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr size_t GZIP_BLOCK = size_t{1} << 18;

struct DeflatedBlock {
  std::vector<unsigned char> data;  // raw deflate, not final, ending on a byte boundary
  uint32_t crc = 0;                 // CRC-32 of the text
  size_t length = 0;                // bytes of text
};

// Deflates one block of text (at most GZIP_BLOCK bytes); safe to call from any thread.
void deflate_block(const char* text, size_t length, DeflatedBlock& out);

struct GzipWriter {
  FILE* fp = nullptr;
  std::string pending;  // text of the block being filled
  uint32_t crc = 0;
  uint64_t length = 0;
  bool failed = false;
  DeflatedBlock scratch;
  std::vector<std::string> spare;  // rooms of blocks written, for the next ones to fill
};

// Opens path for writing (nullptr when it cannot be created); the gzip header is written.
bool gzip_writer_open(GzipWriter& w, const char* path);
// Appends text, compressing and writing every block that fills.
void gzip_writer_write(GzipWriter& w, const char* text, size_t length);
// Appends text without compressing: every block that fills is moved to full_blocks, for the
// caller to deflate (deflate_block, any thread) and hand back in order (gzip_writer_put_block).
void gzip_writer_cut(GzipWriter& w, const char* text, size_t length,
                     std::vector<std::string>& full_blocks);
// Gives the room of a block's text back (its text deflated and written), for a later block:
// a fresh room of GZIP_BLOCK bytes costs its pages' first touch each time.
void gzip_writer_recycle(GzipWriter& w, std::string&& text);
// Writes the next block, deflated elsewhere.
void gzip_writer_put_block(GzipWriter& w, const DeflatedBlock& block);
// Compresses what is pending, ends the member and closes the file; false when a write failed.
bool gzip_writer_close(GzipWriter& w);
