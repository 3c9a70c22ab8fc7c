// Zlib streams shaped as other writers (or a hostile one) make them, for the restore's tests and
// benchmarks. Each is written by zlib itself or byte by byte by the format's rules; what a
// stream restores to is decided by zlib's uncompress, never by the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "test_data.h"

namespace kelvaro::test {

using Bytes = std::vector<uint8_t>;

struct Shape {
  Bytes Stream;
  uint64_t Size;  // what uncompress restores it to
  // The raw deflate data inside: the stream without its zlib header and Adler-32 trailer.
  Bytes Raw() const { return Bytes(Stream.begin() + 2, Stream.end() - 4); }
};

// zlib at level 6 with Z_SYNC_FLUSH after every `every` bytes of data: marks everywhere, and
// references across them.
Shape SyncFlushed(const std::string& data, size_t every);
// data in blocks of `block` bytes as pigz writes them: each compressed on its own at level 6
// with the 32 KiB before it as its dictionary, ending in a sync flush's empty stored block (the
// last one in the final block), all in one zlib stream.
Shape PrimedBlocks(const std::string& data, size_t block);
// count pieces of a few bytes, each a short block and an empty stored block (Z_FULL_FLUSH).
Shape TinyPieces(size_t count);
// count empty stored blocks, then the final block: no data at all.
Shape EmptyStoredBlocks(size_t count);
// count pieces of piece_bytes of text, each ending in stored bytes that end like a mark (a
// restore of the piece on its own runs to its end and then finds no block boundary), and each
// starting with a reference into the piece before it.
Shape FailingAtTheirEnd(size_t count, size_t piece_bytes);
// Tiny blocks of fixed codes (Z_FIXED, Z_BLOCK every `every` bytes): no mark, no byte boundary.
Shape TinyFixedBlocks(const std::string& data, size_t every);
// One stream of text in blocks of fixed codes of `text_every` bytes, each followed by a stored
// block of `stored_every` bytes of noise: every stored header comes right after a fixed block's
// end-of-block code, seven zero bits, so a block finder may see it a few bits early.
Shape FixedThenStored(const std::string& text, size_t text_every, size_t stored_every);
// data as one zlib stream at level and strategy (level 0: stored blocks), no flush at all: what
// every other writer makes.
Shape OneStream(const std::string& data, int level, int strategy);
// data as one zlib stream as libdeflate writes it at level (at its highest, 12, its blocks are
// long).
Shape Libdeflate(const std::string& data, int level);
// One stream whose later part reaches back before the output's start: empty fixed blocks
// (ending lead bytes into the raw deflate data, with a stored block of a few bytes), then data
// compressed against a preset dictionary the stream never sends. zlib refuses it as too far
// back.
Shape ReachingBeforeTheStart(const std::string& data, size_t lead);

// Raw deflate data as a zlib stream: the header, the data, and the Adler-32 of what zlib's raw
// inflate makes of it; throws where zlib refuses it.
Shape Wrapped(const Bytes& raw);

// Where each block of a zlib stream starts (its header's first bit, the final block's too), as
// zlib's inflate stops at the boundaries; throws unless the stream restores to data_length bytes.
std::vector<uint64_t> BlockStarts(const Bytes& stream, size_t data_length);

// zlib's verdict: true with the output when uncompress gives exactly expected bytes.
bool Uncompress(const Bytes& stream, uint64_t expected, Bytes* out);

}  // namespace kelvaro::test
