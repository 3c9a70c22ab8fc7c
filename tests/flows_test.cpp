// The streaming pipeline against two references from outside it: the containers the earlier
// whole-buffer code wrote (their CRC-32s, recorded before the pipeline replaced it), which the
// format requires us to keep writing byte for byte with any number of threads; and zlib itself,
// which must restore every stream we write, and whose streams we must restore under exactly
// zlib's rules (exact length, check, bytes behind the stream allowed).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "container/file_header.h"
#include "keys/derive_key.h"
#include "test_data.h"
#include "transform/memory_container.h"

namespace kelvaro {
namespace {

using concurrency::WorkerPool;
using encryption::Encryption;
using restore::Decryption;

constexpr size_t MiB = size_t{1} << 20;

std::vector<uint8_t> Sample(size_t n, uint32_t seed) {
  return test::AsBytes(test::MixedText(n, seed));
}

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  return test::AsBytes(test::RandomBytes(n, seed));
}

std::vector<uint8_t> Encrypt(unsigned threads, const std::vector<uint8_t>& data, const Key& key,
                             uint32_t nonce, size_t room = encryption::AnyRoom) {
  WorkerPool pool(threads);
  Encryption p(pool);
  EXPECT_TRUE(p.Prepare(room));
  std::vector<uint8_t> container;
  EXPECT_EQ(transform::EncryptToMemory(p, data.data(), data.size(), key, nonce, &container),
            PayloadStatus::Done);
  return container;
}

PayloadStatus Decrypt(const std::vector<uint8_t>& container, const Key& key,
                      std::vector<uint8_t>* restored, unsigned threads = 3,
                      size_t room = encryption::AnyRoom) {
  WorkerPool pool(threads);
  Decryption p(pool);
  EXPECT_TRUE(p.Prepare(room));
  return transform::DecryptFromMemory(p, container.data(), container.size(), key, restored);
}

// The container around a payload given before encryption, as another implementation might
// write it.
std::vector<uint8_t> Wrap(const std::vector<uint8_t>& stream, const Key& key, uint32_t nonce,
                          uint32_t unpacked_size, uint8_t packed = 1) {
  return test::AsBytes(
      test::CraftContainer(key, nonce, packed, unpacked_size, test::AsView(stream)));
}

std::vector<uint8_t> ZlibStream(const std::vector<uint8_t>& data) {
  uLongf n = compressBound(data.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress(out.data(), &n, data.data(), data.size()), Z_OK);
  out.resize(n);
  return out;
}

// zlib's stream of data at level 0: stored blocks, the last one final.
std::vector<uint8_t> Stored(const std::vector<uint8_t>& data) {
  uLongf n = compressBound(data.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress2(out.data(), &n, data.data(), data.size(), 0), Z_OK);
  out.resize(n);
  return out;
}

// The data with the mark bytes 00 00 FF FF every 100 kB.
std::vector<uint8_t> Marked(std::vector<uint8_t> data) {
  for (size_t at = 50000; at + 4 < data.size(); at += 100000) {
    data[at] = data[at + 1] = 0x00;
    data[at + 2] = data[at + 3] = 0xFF;
  }
  return data;
}

// zlib's stream with a flush every 2 MiB of input: a full flush makes independent pieces (restored
// side by side), a sync flush leaves references across the marks (restored serially).
std::vector<uint8_t> ZlibFlushed(const std::vector<uint8_t>& data, int flush) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 6), Z_OK);
  std::vector<uint8_t> out(compressBound(data.size()) + 1024);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (size_t at = 0; at < data.size() || at == 0; at += 2 * MiB) {
    const size_t n = std::min(2 * MiB, data.size() - at);
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = static_cast<uInt>(n);
    EXPECT_NE(deflate(&z, at + n >= data.size() ? Z_FINISH : flush), Z_STREAM_ERROR);
    if (data.empty()) break;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Flows, ContainersAreThoseTheWholeBufferCodeWrote) {
  // Made with the earlier code: Sample(n, 77), password "reference", nonce 0x12345678.
  struct Reference {
    size_t input, container;
    uint32_t crc;
  } references[] = {
      {0, 424, 0xddd95b79},
      {1, 428, 0xc14b4b1a},
      {416, 613, 0xe4548ffd},
      {417, 614, 0x1ae7850d},
      {2097151, 584721, 0x59aeb59c},
      {2097152, 584721, 0x30879017},
      {2097153, 584724, 0xcd4d00be},
      {4194303, 1926305, 0x7365bb72},
      {4194304, 1925953, 0x9f532f87},
      {4194305, 1925964, 0xe3749d20},
      {6291456, 3267359, 0xa9491f4c},
      {6291463, 3267376, 0xb101bebd},
      {10486994, 5193281, 0x1ee9ef79},
      {44040195, 22868618, 0x6fe2e249},
  };
  const Key key = test::PasswordKey("reference");
  const unsigned all = std::max(2u, std::thread::hardware_concurrency());
  // One compressing thread beside the reader, all, and all in the least room (one compressor and
  // the least arena), as under a tight memory limit.
  const size_t least = Encryption::LeastRoom();
  const std::pair<unsigned, size_t> runs[] = {
      {2u, encryption::AnyRoom}, {all, encryption::AnyRoom}, {all, least}};
  for (const auto& r : references) {
    const auto data = Sample(r.input, 77);
    for (const auto& [threads, room] : runs) {
      const auto c = Encrypt(threads, data, key, 0x12345678, room);
      EXPECT_EQ(c.size(), r.container)
          << r.input << " bytes, " << threads << " threads, room " << room;
      EXPECT_EQ(crc32(0, c.data(), static_cast<uInt>(c.size())), r.crc)
          << r.input << " bytes, " << threads << " threads, room " << room;
    }
  }
}

// Below the least room nothing is taken; at it and between, fewer compressors or fewer pieces
// restored side by side, and the buffers stay within the room.
TEST(Flows, PrepareFitsTheRoomOrRefuses) {
  WorkerPool pool(16);
  EXPECT_FALSE(Encryption(pool).Prepare(Encryption::LeastRoom() - 1));
  EXPECT_TRUE(Encryption(pool).Prepare(Encryption::LeastRoom()));
  EXPECT_FALSE(Decryption(pool).Prepare(Decryption::LeastRoom() - 1));
  EXPECT_TRUE(Decryption(pool).Prepare(Decryption::LeastRoom()));
  size_t before = 0;
  for (size_t room : {size_t{16} << 20, size_t{24} << 20, size_t{40} << 20, encryption::AnyRoom}) {
    Encryption p(pool);
    ASSERT_TRUE(p.Prepare(room)) << room;
    EXPECT_LE(p.BufferBytes() + p.Compressors() * (size_t{640} << 10), room);
    EXPECT_GE(p.Compressors(), before) << room;
    before = p.Compressors();
  }
  EXPECT_EQ(before, pool.Size() - 1);  // without a limit, one beside each thread but the writer
}

// A container made with all the memory restores in the least room, and the other way round.
TEST(Flows, TheLeastRoomRestoresWhatAnyRoomWrote) {
  const Key key = test::PasswordKey("pw");
  std::vector<uint8_t> data = Sample(9 * PieceBytes + 777, 5);
  const auto noise = Noise(3 * PieceBytes, 6);
  data.insert(data.begin() + 2 * PieceBytes, noise.begin(), noise.end());
  const size_t least_in = Encryption::LeastRoom();
  const size_t least_out = Decryption::LeastRoom();
  const auto wide = Encrypt(16, data, key, 9);
  const auto narrow = Encrypt(16, data, key, 9, least_in);
  EXPECT_TRUE(wide == narrow) << "the bytes depend on the room";
  std::vector<uint8_t> back;
  ASSERT_EQ(Decrypt(wide, key, &back, 16, least_out), PayloadStatus::Done);
  EXPECT_TRUE(back == data);
  back.clear();
  ASSERT_EQ(Decrypt(narrow, key, &back, 16), PayloadStatus::Done);
  EXPECT_TRUE(back == data);
}

// zlib reads our stream as one at and around the piece boundaries, for data that packs to stored
// blocks (noise), long matches (zeros) and ordinary ones; and we read it back.
TEST(Flows, ZlibRestoresWhatWeWriteAndSoDoWe) {
  const Key key = test::PasswordKey("pw");
  for (size_t n :
       {size_t{0}, size_t{1}, 2 * MiB, 4 * MiB - 1, 4 * MiB, 4 * MiB + 1, 6 * MiB, 8 * MiB + 3}) {
    for (int kind = 0; kind < 3; ++kind) {
      const std::vector<uint8_t> data = kind == 0   ? Sample(n, 5)
                                        : kind == 1 ? std::vector<uint8_t>(n, 0)
                                                    : Noise(n, 9);
      const auto c = Encrypt(4, data, key, 7);
      ASSERT_GT(c.size(), HeaderSize);
      std::vector<uint8_t> stream(c.begin() + HeaderSize, c.end());
      SealContext seal;
      SealInit(seal, key.Word, 7);
      SealXor(seal, stream.data(), static_cast<uint32_t>(stream.size()), 0);
      std::vector<uint8_t> back(n + 1);
      uLongf back_n = n;
      ASSERT_EQ(uncompress(back.data(), &back_n, stream.data(), stream.size()), Z_OK)
          << n << " kind " << kind;
      back.resize(back_n);
      EXPECT_TRUE(back == data) << n << " kind " << kind;
      std::vector<uint8_t> ours;
      EXPECT_EQ(Decrypt(c, key, &ours), PayloadStatus::Done) << n << " kind " << kind;
      EXPECT_TRUE(ours == data) << n << " kind " << kind;
    }
  }
}

// A stream from zlib, restored under zlib's rule: exactly UnpackedSize bytes, the check right,
// anything behind the stream ignored.
TEST(Flows, RestoresZlibStreamsUnderTheExactLengthRule) {
  const Key key = test::PasswordKey("pw");
  const auto data = Sample(5 * MiB + 77, 3);  // several output blocks
  const auto stream = ZlibStream(data);
  const auto n = static_cast<uint32_t>(data.size());
  auto with = [&](auto change) {
    auto s = stream;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    uint32_t unpacked;
    PayloadStatus status;
  } cases[] = {
      {"exact", stream, n, PayloadStatus::Done},
      {"bytes behind the stream", with([](auto& s) { s.insert(s.end(), 3 * MiB, 0xAA); }), n,
       PayloadStatus::Done},
      {"one byte fewer expected", stream, n - 1, PayloadStatus::NotRestored},
      {"one byte more expected", stream, n + 1, PayloadStatus::NotRestored},
      {"cut short by one byte", {stream.begin(), stream.end() - 1}, n, PayloadStatus::NotRestored},
      {"cut in the middle",
       {stream.begin(), stream.begin() + stream.size() / 2},
       n,
       PayloadStatus::NotRestored},
      {"trailer damaged", with([](auto& s) { s.back() ^= 1; }), n, PayloadStatus::NotRestored},
      {"header check wrong", with([](auto& s) { s[1] ^= 1; }), n, PayloadStatus::NotRestored},
      {"preset dictionary asked for", with([](auto& s) { s[1] = 0xBC; }), n,
       PayloadStatus::NotRestored},
      {"full flush every 2 MiB", ZlibFlushed(data, Z_FULL_FLUSH), n, PayloadStatus::Done},
      {"sync flush every 2 MiB", ZlibFlushed(data, Z_SYNC_FLUSH), n, PayloadStatus::Done},
      {"full flushes, one byte fewer expected", ZlibFlushed(data, Z_FULL_FLUSH), n - 1,
       PayloadStatus::NotRestored},
      {"full flushes, a bit flipped in a middle piece", with([&](auto& s2) {
         s2 = ZlibFlushed(data, Z_FULL_FLUSH);
         s2[s2.size() / 2] ^= 4;
       }),
       n, PayloadStatus::NotRestored},
      {"empty payload", {}, 0, PayloadStatus::NotRestored},
      {"one byte", {0x78}, 0, PayloadStatus::NotRestored},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(Decrypt(Wrap(c.stream, key, 11, c.unpacked), key, &out), c.status) << c.name;
    if (c.status == PayloadStatus::Done) {
      EXPECT_TRUE(out == data) << c.name;
    }
  }
  // zlib accepts a header with a smaller window (0x28 0x19: 1 KiB); so must we.
  const std::vector<uint8_t> small = {0x28, 0x15, 0x4B, 0x04, 0x00, 0x00, 0x62, 0x00, 0x62};
  std::vector<uint8_t> out;
  EXPECT_EQ(Decrypt(Wrap(small, key, 1, 1), key, &out), PayloadStatus::Done);
  EXPECT_EQ(out, std::vector<uint8_t>{'a'});
}

// Our own streams, restored in pieces: damage anywhere (in a piece, in a mark between pieces, in
// the trailer) is refused exactly as the serial restore refuses it, and data whose compressed
// form holds stray marks (stored noise) still comes back.
TEST(Flows, OurStreamsRestoreInPiecesOrAreRefused) {
  const Key key = test::PasswordKey("pw");
  const auto noise = Marked(Noise(9 * MiB, 12));  // stray marks in stored data, in every piece
  for (const auto& data : {Sample(9 * MiB + 5, 6), noise}) {
    const auto good = Encrypt(4, data, key, 3);
    std::vector<uint8_t> out;
    ASSERT_EQ(Decrypt(good, key, &out), PayloadStatus::Done);
    EXPECT_TRUE(out == data);
    std::vector<uint8_t> stream(good.begin() + HeaderSize, good.end());
    SealContext seal;
    SealInit(seal, key.Word, 3);
    SealXor(seal, stream.data(), static_cast<uint32_t>(stream.size()), 0);
    const auto marks = [&] {
      std::vector<size_t> at;
      for (size_t k = 2; k + 4 <= stream.size(); ++k)
        if (std::memcmp(stream.data() + k, "\0\0\xff\xff", 4) == 0) at.push_back(k);
      return at;
    }();
    ASSERT_GE(marks.size(), 4u);
    for (size_t flip : {marks[1] + 2, stream.size() / 2, stream.size() - 2}) {
      auto bad = stream;
      bad[flip] ^= 0x10;
      const auto c = Wrap(bad, key, 3, static_cast<uint32_t>(data.size()));
      uLongf n = data.size();
      std::vector<uint8_t> z(n);
      const bool zlib_accepts =
          uncompress(z.data(), &n, bad.data(), bad.size()) == Z_OK && n == data.size();
      EXPECT_EQ(Decrypt(c, key, &out),
                zlib_accepts ? PayloadStatus::Done : PayloadStatus::NotRestored)
          << flip;
    }
  }
}

// Marks inside stored data, across the final block too: each is tried as a piece's end, found
// wanting, and the serial restore decides. Our own stream stored inside zlib's, and data with
// marks stored.
TEST(Flows, MarksInsideStoredDataRestoreSerially) {
  const Key key = test::PasswordKey("pw");
  const auto data = Sample(6 * MiB + 9, 8);
  const auto inner = Encrypt(4, data, key, 3);
  std::vector<uint8_t> stream(inner.begin() + HeaderSize, inner.end());
  SealContext seal;
  SealInit(seal, key.Word, 3);
  SealXor(seal, stream.data(), static_cast<uint32_t>(stream.size()), 0);
  const auto outer = Stored(stream);
  std::vector<uint8_t> out;
  ASSERT_EQ(Decrypt(Wrap(outer, key, 4, static_cast<uint32_t>(stream.size())), key, &out),
            PayloadStatus::Done);
  EXPECT_TRUE(out == stream);
  const auto marked = Marked(Sample(3 * MiB, 9));
  ASSERT_EQ(Decrypt(Wrap(Stored(marked), key, 4, static_cast<uint32_t>(marked.size())), key, &out),
            PayloadStatus::Done);
  EXPECT_TRUE(out == marked);
}

TEST(Flows, RawPayloadsStreamThrough) {
  const Key key = test::PasswordKey("pw");
  for (size_t n : {size_t{1}, MiB, MiB + 1, 3 * MiB + 5}) {
    const auto data = Sample(n, 4);
    std::vector<uint8_t> out;
    EXPECT_EQ(Decrypt(Wrap(data, key, 5, 0, 0), key, &out), PayloadStatus::Done) << n;
    EXPECT_TRUE(out == data) << n;
  }
}

// Sources and sinks that fail part of the way: the failure is reported as such. The source is
// taken to be longer than what reads well, so that pieces read on the pool fail too.
class FailingSource final : public Source, public PieceSource {
 public:
  explicit FailingSource(size_t good) : good_(good), left_(good) {}
  int64_t Read(uint8_t* buffer, size_t n) override {
    if (left_ < n) return -1;
    std::memset(buffer, 'x', n);
    left_ -= n;
    return static_cast<int64_t>(n);
  }
  uint64_t ExpectedLength() const override { return good_ + 16 * MiB; }
  int64_t ReadAt(uint64_t offset, uint8_t* buffer, size_t n) override {
    if (offset + n > good_) return -1;
    std::memset(buffer, 'x', n);
    return static_cast<int64_t>(n);
  }

 private:
  size_t good_;
  size_t left_;
};

class FailingSink final : public Sink {
 public:
  explicit FailingSink(size_t good) : left_(good) {}
  bool Write(const uint8_t*, size_t n) override {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }

 private:
  size_t left_;
};

TEST(Flows, ReadAndWriteErrorsAreReported) {
  const Key key = test::PasswordKey("pw");
  WorkerPool pool(4);
  Encryption p(pool);
  ASSERT_TRUE(p.Prepare());
  for (size_t good : {size_t{0}, 3 * MiB, 9 * MiB}) {
    SealContext seal;
    SealInit(seal, key.Word, 1);
    FailingSource in(good);
    MemorySink out;
    EXPECT_EQ(p.Encrypt(in, out, seal).Status, PayloadStatus::ReadError) << good;
  }
  const auto data = Sample(9 * MiB, 1);
  for (size_t good : {size_t{0}, size_t{10}, 2 * MiB}) {
    SealContext seal;
    SealInit(seal, key.Word, 1);
    MemorySource in(data.data(), data.size());
    FailingSink out(good);
    EXPECT_EQ(p.Encrypt(in, out, seal).Status, PayloadStatus::WriteError) << good;
  }
  const auto c = Encrypt(4, data, key, 1);
  WorkerPool pool2(3);
  Decryption d(pool2);
  ASSERT_TRUE(d.Prepare());
  for (size_t good : {size_t{0}, 4 * MiB}) {
    SealContext seal;
    SealInit(seal, key.Word, 1);
    MemorySource in(c.data() + HeaderSize, c.size() - HeaderSize);
    FailingSink out(good);
    EXPECT_EQ(d.Decrypt(in, out, seal, true, static_cast<uint32_t>(data.size())),
              PayloadStatus::WriteError)
        << good;
  }
  for (size_t good : {size_t{0}, 2 * MiB}) {
    SealContext seal;
    SealInit(seal, key.Word, 1);
    FailingSource in(good);
    MemorySink out;
    EXPECT_EQ(d.Decrypt(in, out, seal, false, 0), PayloadStatus::ReadError) << good;
  }
  // A raw payload whose output fails at its start, inside its second MiB, and at its last byte.
  for (size_t good : {size_t{0}, MiB + 5, data.size() - 1}) {
    SealContext seal;
    SealInit(seal, key.Word, 1);
    MemorySource in(data.data(), data.size());
    FailingSink out(good);
    EXPECT_EQ(d.Decrypt(in, out, seal, false, 0), PayloadStatus::WriteError) << good;
  }
}

// An input that is not the length it was taken to be, as a file that grows or shrinks between
// fstat and its reading. The read at cut_at finds only cut_bytes, as if the file had been cut
// there after the probe looked at it and grown again at once; a read that covers bad fails.
class MisjudgedSource final : public PieceSource {
 public:
  MisjudgedSource(const std::vector<uint8_t>& data, uint64_t expected)
      : data_(data), expected_(expected) {}
  uint64_t cut_at = UINT64_MAX, cut_bytes = 0;
  uint64_t bad = UINT64_MAX;

  uint64_t ExpectedLength() const override { return expected_; }
  int64_t ReadAt(uint64_t offset, uint8_t* buffer, size_t n) override {
    if (offset == cut_at) n = static_cast<size_t>(std::min<uint64_t>(n, cut_bytes));
    return PeekAt(offset, buffer, n);
  }
  int64_t PeekAt(uint64_t offset, uint8_t* buffer, size_t n) override {
    if (offset <= bad && bad < offset + n) return -1;
    if (offset >= data_.size()) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, data_.size() - offset));
    std::memcpy(buffer, data_.data() + offset, n);
    return static_cast<int64_t>(n);
  }

 private:
  const std::vector<uint8_t>& data_;
  uint64_t expected_;
};

// The pieces inside the length fstat gave are read on the pool, the rest where the end is found.
// However wrong that length, a file that stays as it is gives the same container (one shorter
// than two pieces is one deflate call even where its length said it was pieced); one that
// shrinks after the probe looked at it ends at the first piece read short, whatever is read after
// it: a stream zlib reads back to the bytes read up to there.
TEST(Flows, TheInputEndsWhereItsReadEndsWhateverItsLengthWasTakenToBe) {
  const Key key = test::PasswordKey("pw");
  WorkerPool pool(6);
  Encryption p(pool);
  ASSERT_TRUE(p.Prepare());
  auto encrypt = [&](MisjudgedSource& in, PayloadStatus* status, uint64_t* read) {
    SealContext seal;
    SealInit(seal, key.Word, 2);
    MemorySink out;
    const encryption::EncryptOutcome outcome = p.Encrypt(in, out, seal);
    *status = outcome.Status;
    *read = outcome.BytesRead;
    SealInit(seal, key.Word, 2);
    SealXor(seal, out.Bytes.data(), static_cast<uint32_t>(out.Bytes.size()), 0);
    return out.Bytes;
  };
  for (size_t n : {2 * MiB + 7, 3 * MiB + 5, 9 * MiB + 5, 10 * MiB}) {
    const auto data = Sample(n, 8);
    MisjudgedSource exact(data, n);
    PayloadStatus status;
    uint64_t read = 0;
    const auto stream = encrypt(exact, &status, &read);
    ASSERT_EQ(status, PayloadStatus::Done);
    ASSERT_EQ(read, n);
    for (uint64_t expected : {uint64_t{0}, uint64_t{4 * MiB}, uint64_t{n - 2 * MiB - 1},
                              uint64_t{n + 1}, uint64_t{n + 7 * MiB}}) {
      MisjudgedSource in(data, expected);
      EXPECT_TRUE(encrypt(in, &status, &read) == stream) << n << " taken as " << expected;
      EXPECT_EQ(status, PayloadStatus::Done);
      EXPECT_EQ(read, n);
    }
  }
  // Cut after the probe: right after the head, inside a piece, at a piece's end.
  const auto whole = Sample(16 * MiB, 9);
  for (size_t n : {4 * MiB, 4 * MiB + 1, 9 * MiB + 5, 10 * MiB}) {
    const std::vector<uint8_t> data(whole.begin(), whole.begin() + static_cast<long>(n));
    MisjudgedSource in(whole, whole.size());
    in.cut_at = n - n % PieceBytes;
    in.cut_bytes = n % PieceBytes;
    PayloadStatus status;
    uint64_t read = 0;
    const auto stream = encrypt(in, &status, &read);
    ASSERT_EQ(status, PayloadStatus::Done) << n;
    EXPECT_EQ(read, n);
    std::vector<uint8_t> back(n + 1);
    uLongf back_n = back.size();
    ASSERT_EQ(uncompress(back.data(), &back_n, stream.data(), stream.size()), Z_OK) << n;
    back.resize(back_n);
    EXPECT_TRUE(back == data) << n;
  }
  // A read that fails: in the head, in a piece's samples, and in a piece away from its samples,
  // which only the job that reads it sees.
  const auto data = Sample(12 * MiB, 3);
  for (uint64_t bad : {uint64_t{MiB}, uint64_t{6 * MiB}, uint64_t{6 * MiB + 100000}}) {
    MisjudgedSource in(data, data.size());
    in.bad = bad;
    PayloadStatus status;
    uint64_t read = 0;
    encrypt(in, &status, &read);
    EXPECT_EQ(status, PayloadStatus::ReadError) << bad;
  }
}

// A sink that keeps nothing, so that what a run writes costs the test no pages of its own.
class DiscardingSink final : public Sink {
 public:
  bool Write(const uint8_t*, size_t) override { return true; }
};

// So many zeros, and a writer so slow, that every job of the ring waits for it with its piece
// handed on. The sink decrypts and inflates as it goes (zlib as the reader): the stream must be
// whole.
class ZeroSource final : public PieceSource {
 public:
  explicit ZeroSource(size_t n) : length_(n) {}
  uint64_t ExpectedLength() const override { return length_; }
  int64_t ReadAt(uint64_t offset, uint8_t* buffer, size_t n) override {
    if (offset >= length_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, length_ - offset));
    std::memset(buffer, 0, n);
    return static_cast<int64_t>(n);
  }

 private:
  uint64_t length_;
};

class SlowInflatingSink final : public Sink {
 public:
  SlowInflatingSink(const Key& key, uint32_t nonce) {
    SealInit(seal_, key.Word, nonce);
    EXPECT_EQ(inflateInit(&z_), Z_OK);
  }
  ~SlowInflatingSink() { inflateEnd(&z_); }
  bool Write(const uint8_t* data, size_t n) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    std::vector<uint8_t> in(data, data + n);
    SealXor(seal_, in.data(), static_cast<uint32_t>(n), offset_);
    offset_ += static_cast<uint32_t>(n);
    z_.next_in = in.data();
    z_.avail_in = static_cast<uInt>(n);
    while (z_.avail_in > 0 && status_ == Z_OK) {
      uint8_t out[65536];
      z_.next_out = out;
      z_.avail_out = sizeof out;
      status_ = inflate(&z_, Z_NO_FLUSH);
      for (const uint8_t* q = out; q < z_.next_out; ++q) nonzero_ += *q != 0;
    }
    return true;
  }
  int status_ = Z_OK;
  size_t nonzero_ = 0;
  z_stream z_{};

 private:
  SealContext seal_;
  uint32_t offset_ = 0;
};

TEST(Flows, AWriterBehindEveryPieceOfTheRingGetsThemAllInOrder) {
  const Key key = test::PasswordKey("pw");
  const size_t n = 60 * PieceBytes + 7;
  WorkerPool pool(16);
  Encryption p(pool);
  ASSERT_TRUE(p.Prepare());
  SealContext seal;
  SealInit(seal, key.Word, 5);
  ZeroSource in(n);
  SlowInflatingSink out(key, 5);
  ASSERT_EQ(p.Encrypt(in, out, seal).Status, PayloadStatus::Done);
  EXPECT_EQ(out.status_, Z_STREAM_END);
  EXPECT_EQ(out.z_.total_out, n);
  EXPECT_EQ(out.nonzero_, 0u);
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The run's buffers keep their pages from piece to piece and from run to run: once a run has
// touched them, another faults almost nothing in. Buffers given back after each piece would fault
// in every page each piece writes again (about 8000 in every run here). A page that a run happens
// to touch for the first time (a part of the arena or a compressor the first run left unused on a
// busy machine: up to 700 in the second run) faults once only, as do qemu's own pages when the
// test runs under emulation, so the fewest of a few runs counts what the tool does in each.
TEST(Flows, TheBuffersKeepTheirPagesFromPieceToPiece) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own bookkeeping faults pages in";
#endif
  const Key key = test::PasswordKey("pw");
  const auto data = Sample(24 * MiB, 2);
  WorkerPool pool(4);
  Encryption p(pool);
  ASSERT_TRUE(p.Prepare());
  auto run = [&] {
    SealContext seal;
    SealInit(seal, key.Word, 1);
    MemorySource in(data.data(), data.size());
    DiscardingSink out;
    EXPECT_EQ(p.Encrypt(in, out, seal).Status, PayloadStatus::Done);
  };
  run();
  long fewest = LONG_MAX;
  for (int k = 0; k < 4; ++k) {
    const long before = MinorFaults();
    run();
    fewest = std::min(fewest, MinorFaults() - before);
  }
  EXPECT_LT(fewest, 500);
}

// The buffers stay within the budget for their compressors however many threads there are, and
// never fewer than three pieces compress at once.
TEST(Flows, TheBuffersAreFixed) {
  for (unsigned threads : {3u, 9u, 16u, 64u}) {
    WorkerPool pool(threads);
    Encryption p(pool);
    ASSERT_TRUE(p.Prepare());
    EXPECT_LE(p.BufferBytes(), encryption::MemoryBudget(p.Compressors())) << threads << " threads";
    EXPECT_GE(p.Compressors(), 3u) << threads << " threads";
  }
}

// Noise whose probe samples are zeros: every piece planned before it is read is given a small
// room and outgrows it (those begun at the start are read first, in rooms that fit any piece).
// The stream must still be the one zlib reads back, whatever the number of threads.
TEST(Flows, PiecesThatOutgrowTheirRoomsAreCompressedAgain) {
  const size_t pieces = 24;
  const size_t n = pieces * PieceBytes + 12345;
  std::vector<uint8_t> data = Noise(n, 31);
  constexpr size_t SampleBytes = size_t{16} << 10;  // where the probe looks
  for (size_t at = 0; at + PieceBytes <= n; at += PieceBytes)
    for (size_t k = 0; k < 4; ++k)
      std::memset(data.data() + at + k * (PieceBytes - SampleBytes) / 3, 0, SampleBytes);
  const Key key = test::PasswordKey("pw");
  std::vector<uint8_t> first;
  for (unsigned threads : {3u, 16u}) {
    WorkerPool pool(threads);
    Encryption p(pool);
    ASSERT_TRUE(p.Prepare());
    std::vector<uint8_t> c;
    ASSERT_EQ(transform::EncryptToMemory(p, data.data(), data.size(), key, 3, &c),
              PayloadStatus::Done);
    EXPECT_GE(p.Redone() + p.Compressors(), pieces) << threads << " threads";
    std::vector<uint8_t> stream(c.begin() + HeaderSize, c.end());
    SealContext seal;
    SealInit(seal, key.Word, 3);
    SealXor(seal, stream.data(), static_cast<uint32_t>(stream.size()), 0);
    std::vector<uint8_t> back(n + 1);
    uLongf back_n = n;
    ASSERT_EQ(uncompress(back.data(), &back_n, stream.data(), stream.size()), Z_OK);
    back.resize(back_n);
    EXPECT_TRUE(back == data) << threads << " threads";
    if (first.empty())
      first = c;
    else
      EXPECT_TRUE(c == first) << "the bytes depend on the number of threads";
  }
}

}  // namespace
}  // namespace kelvaro
