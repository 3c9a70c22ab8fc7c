/*
 * Decodes the same deflate streams with zlib and with the decoders under test, and reports the
 * first disagreement as text, an empty string meaning agreement. CompareWithZlib sends both
 * decoders through the one Run loop and compares verdicts, bytes and positions. WalkWithZlib
 * records the block boundaries zlib passes; the two speculation checks take that record as the
 * truth, so it must come from the same stream they are given. Decoders and buffers are
 * function-level statics reused from call to call, so the comparing functions must not run
 * concurrently.
 */
#include "inflate_differential.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "zstream/deflate_decoder.h"
#include "zstream/deflate_format.h"
#include "zstream/inflater.h"

namespace kelvaro::test {
namespace {

enum class Verdict { Ended, Refused, WantsMore, TooLong };

const char* Name(Verdict v) {
  switch (v) {
    case Verdict::Ended:
      return "ended";
    case Verdict::Refused:
      return "refused";
    case Verdict::WantsMore:
      return "wants more";
    case Verdict::TooLong:
      return "too long";
  }
  return "?";
}

// WantsMore is the default because it is what remains when the pieces run out and no decoder step
// gave another verdict. Used stays 0 unless the stream ended.
struct Outcome {
  Verdict End = Verdict::WantsMore;
  std::vector<uint8_t> Out;
  size_t Used = 0;                // input bytes, when it ended
  std::vector<bool> OnBoundary;   // after each piece used up
  std::vector<size_t> ShortEnds;  // the output where a room ended short of its end
};

// Gives the pieces' end offsets in strictly rising order, dropping cuts that do not rise or do not
// lie inside the stream: 10 bytes with cuts 4, 4, 2, 12 give ends 4 and 10. The stream's size is
// always last, so an empty stream still makes one empty piece.
std::vector<size_t> Pieces(const DifferentialCase& c) {
  std::vector<size_t> ends;
  for (size_t cut : c.Cuts)
    if (cut < c.Stream.size() && (ends.empty() || cut > ends.back())) ends.push_back(cut);
  ends.push_back(c.Stream.size());
  return ends;
}

// zlib's raw inflate, the way the serial restore drives it: each piece given whole, with all the
// room there is.
// out: room for max_output bytes, kept from case to case (its pages are touched once).
template <typename Decoder>
Outcome Run(Decoder& d, const DifferentialCase& c, size_t max_output, size_t room_step,
            std::vector<uint8_t>& out) {
  Outcome o;
  if (out.size() < max_output) out.resize(max_output);
  // The bytes are copied out because the next run writes over the same buffer.
  const auto made = [&](size_t wrote) {
    o.Out.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(wrote));
  };
  d.Start(c.History.data(), c.History.size());
  size_t from = 0, wrote = 0;
  const std::vector<size_t> ends = Pieces(c);
  // With a fill, the rooms are buffers: held is what the current one holds.
  constexpr bool Ours = std::is_same_v<Decoder, Inflater>;
  const bool buffers = Ours && c.Fill > 0;
  const size_t capacity = room_step == 0 ? max_output : room_step;
  size_t held = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    const size_t end = ends[k];
    size_t used = from;
    for (;;) {
      // The second bound keeps writes inside max_output whatever the capacity. With buffers of 100
      // holding 30, and 950 of 1000 bytes written, the room is min(70, 50) = 50.
      const size_t room = std::min(buffers ? capacity - held : capacity, max_output - wrote);
      RawInflater::Step s;
      if constexpr (Ours) {
        InflateReach reach;
        // The next piece already lies in memory right behind this one, so its length can be
        // announced: with ends 4 and 10 the first piece has 6 bytes ahead, the last has none.
        reach.Ahead = c.Ahead && k + 1 < ends.size() ? ends[k + 1] - end : 0;
        // What is still missing to the fill mark; the comparison keeps the unsigned subtraction
        // from wrapping once held has passed it.
        if (buffers) reach.Fill = c.Fill > held ? c.Fill - held : 0;
        s = d.Inflate(c.Stream.data() + used, end - used, out.data() + wrote, room, UINT64_MAX,
                      reach);
      } else {
        s = d.Inflate(c.Stream.data() + used, end - used, out.data() + wrote, room);
      }
      used += s.Used;
      wrote += s.Wrote;
      held += s.Wrote;
      if (s.End == RawInflater::Result::OutputFull) {
        // The decoder called the output full with room left over. The place is kept as a total
        // output count, so CompareWithZlib can look it up among zlib's boundaries.
        if (s.Wrote < room) o.ShortEnds.push_back(wrote);
        // A full output closes the current buffer, whether it was filled or ended short; the next
        // step starts an empty one.
        held = 0;
      }
      if (s.End == RawInflater::Result::StreamEnd) {
        o.End = Verdict::Ended;
        o.Used = used;
        made(wrote);
        return o;
      }
      if (s.End == RawInflater::Result::Failed) {
        o.End = Verdict::Refused;
        made(wrote);
        return o;
      }
      if (s.End == RawInflater::Result::OutputFull) {
        // Only the overall limit ends the run. A full room below it goes round again on the same
        // piece, from the input already used.
        if (wrote == max_output) {
          o.End = Verdict::TooLong;
          made(wrote);
          return o;
        }
        continue;
      }
      break;  // InputUsed
    }
    // One entry for each piece that was used up; the early returns above skip it. Two runs that
    // both want more therefore have lists of equal length.
    o.OnBoundary.push_back(d.OnBoundary());
    from = end;
  }
  made(wrote);
  return o;
}

}  // namespace

// Checks run from coarse to fine: the verdict, then the bytes, then where the decoder stood, so
// the message names the broadest difference. zlib gets all the room at once, while c.Room sets the
// size of the rooms for the other decoder.
std::string CompareWithZlib(const DifferentialCase& c, size_t max_output) {
  static auto zlib = std::make_unique<RawInflater>();
  static auto ours = std::make_unique<Inflater>();
  static bool ready = zlib->Prepare() && ours->Prepare();
  if (!ready) std::abort();
  static std::vector<uint8_t> out;
  const Outcome z = Run(*zlib, c, max_output, 0, out);
  const Outcome o = Run(*ours, c, max_output, c.Room, out);
  // At the limit the verdicts may rightly differ, for instance when a stream makes exactly
  // max_output bytes and one decoder reports a full output before it sees the end. Only the bytes
  // both made are compared.
  if (z.End == Verdict::TooLong || o.End == Verdict::TooLong) {
    const size_t n = std::min(z.Out.size(), o.Out.size());
    if (!std::equal(z.Out.begin(), z.Out.begin() + static_cast<std::ptrdiff_t>(n), o.Out.begin()))
      return "other bytes before the output's limit";
    return "";
  }
  if (z.End != o.End) return std::string("zlib: ") + Name(z.End) + ", ours: " + Name(o.End);
  if (z.End == Verdict::Refused) {
    // What comes before a refusal is never used; it must still be zlib's as far as it goes.
    const size_t n = std::min(z.Out.size(), o.Out.size());
    if (!std::equal(z.Out.begin(), z.Out.begin() + static_cast<std::ptrdiff_t>(n), o.Out.begin()))
      return "other bytes before the refusal";
    return "";
  }
  if (z.Out != o.Out)
    return "other bytes: zlib made " + std::to_string(z.Out.size()) + ", ours " +
           std::to_string(o.Out.size());
  // Equal output is not enough: a decoder must also leave the bytes behind the stream's end
  // unused, to the same byte as zlib.
  if (z.End == Verdict::Ended && z.Used != o.Used)
    return "ended at byte " + std::to_string(o.Used) + ", zlib at " + std::to_string(z.Used);
  if (z.End == Verdict::WantsMore && z.OnBoundary != o.OnBoundary)
    return "on a block boundary after other pieces";
  // The walk is a further full decode, so it is made only when some room did end short. Each such
  // end must equal the output count at a boundary zlib passed.
  if (!o.ShortEnds.empty()) {
    const ZlibBlocks w = WalkWithZlib(c.Stream, c.History, max_output);
    for (size_t end : o.ShortEnds) {
      const bool passed = std::any_of(w.Boundaries.begin(), w.Boundaries.end(),
                                      [&](const ZlibBlocks::Boundary& b) { return b.Out == end; });
      if (!passed) return "a room ended short after " + std::to_string(end) + " bytes, no boundary";
    }
  }
  return "";
}

// Decodes the whole stream in one buffer, stopping at block ends through Z_BLOCK, and notes each
// as a pair of input bit and output count. The sizes are narrowed to uInt, so stream and
// max_output must fit in one.
ZlibBlocks WalkWithZlib(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& history,
                        size_t max_output) {
  ZlibBlocks w;
  w.History = history;
  w.MaxOutput = max_output;
  w.Out.resize(max_output);
  // The start counts as a boundary, so the list is never empty and callers may use back() freely.
  w.Boundaries.push_back({0, 0});
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib header or checksum, and 15 is the
  // largest window.
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  // Only the history's tail can be reached by a reference, so no more than WindowBytes of it is
  // handed over.
  const size_t h = std::min(history.size(), WindowBytes);
  if (h > 0 &&
      inflateSetDictionary(&z, history.data() + history.size() - h, static_cast<uInt>(h)) != Z_OK)
    std::abort();
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = w.Out.data();
  z.avail_out = static_cast<uInt>(max_output);
  bool final_seen = false;
  for (;;) {
    // Kept to tell, after the call, whether it moved at all; a call that moves neither side ends
    // the loop.
    const uInt in_before = z.avail_in, out_before = z.avail_out;
    const int r = inflate(&z, Z_BLOCK);
    // The bits zlib holds of the input it took lie after the point it stopped at.
    const uint64_t at = uint64_t{z.total_in} * 8 - static_cast<unsigned>(z.data_type & 63);
    if (r == Z_STREAM_END) {
      w.End = ZlibBlocks::Verdict::Ended;
      // If the stop at the final block's end was seen, its bit stands. By now zlib has dropped the
      // rest of the last byte, and the position could be up to 7 bits later.
      if (!final_seen) w.EndBit = at;
      break;
    }
    // Z_BUF_ERROR only says that no progress was possible; it is left to the check at the foot of
    // the loop, which tells lack of input from lack of room.
    if (r != Z_OK && r != Z_BUF_ERROR) {
      w.End = ZlibBlocks::Verdict::Refused;
      w.Message = z.msg != nullptr ? z.msg : "";
      break;
    }
    // After the final block zlib stops at its end first, then drops the rest of its byte.
    if ((z.data_type & 128) != 0 && (z.data_type & 64) != 0) {
      w.EndBit = at;
      final_seen = true;
    } else if ((z.data_type & 128) != 0 && at != w.Boundaries.back().Bit) {
      // A stop at the bit recorded last is not added again, so a bit names one entry. Example: 10
      // bytes taken with 3 bits unused put the boundary at bit 80 - 3 = 77.
      w.Boundaries.push_back({at, z.total_out});
    }
    if (z.avail_in == in_before && z.avail_out == out_before) {
      // A full output takes precedence: the verdict is TooLong even if the input ran out at the
      // same moment.
      w.End = z.avail_out == 0 ? ZlibBlocks::Verdict::TooLong : ZlibBlocks::Verdict::WantsMore;
      break;
    }
  }
  w.Out.resize(z.total_out);
  inflateEnd(&z);
  return w;
}

namespace {

// Paused and Broken are left out: two stops can be the same place though they were made for
// different reasons.
bool SameStop(const DeflateDecoder::Stop& a, const DeflateDecoder::Stop& b) {
  return a.Bit == b.Bit && a.Wrote == b.Wrote && a.Final == b.Final && a.HeaderBit == b.HeaderBit;
}

std::string Describe(const DeflateDecoder::Stop& s) {
  return "bit " + std::to_string(s.Bit) + ", " + std::to_string(s.Wrote) + " made" +
         (s.Final ? ", final" : "") + ", header at " + std::to_string(s.HeaderBit);
}

std::string ZlibEnd(const ZlibBlocks& z) {
  return "made " + std::to_string(z.Out.size()) + ", last boundary at bit " +
         std::to_string(z.Boundaries.back().Bit) +
         (z.End == ZlibBlocks::Verdict::Ended     ? ", ended at bit " + std::to_string(z.EndBit)
          : z.End == ZlibBlocks::Verdict::Refused ? ", refused: " + z.Message
          : z.End == ZlibBlocks::Verdict::TooLong ? ", cut by the output's limit"
                                                  : ", wants more input");
}

// Whether a stop of ours, `wrote` past the start's output, is a boundary zlib passed or its end;
// sets *index to the boundary's place in the list.
bool ZlibStoppedThere(const ZlibBlocks& z, const DeflateDecoder::Stop& s, size_t out,
                      size_t* index) {
  // The end of the final block is held in EndBit and not in the list, so *index is left as it was;
  // callers must not use it for a final stop.
  if (s.Final)
    return z.End == ZlibBlocks::Verdict::Ended && s.Bit == z.EndBit && out == z.Out.size();
  for (size_t k = 0; k < z.Boundaries.size(); ++k)
    if (z.Boundaries[k].Bit == s.Bit) {
      *index = k;
      // The bit alone does not do: the output made up to that boundary must agree as well.
      return z.Boundaries[k].Out == out;
    }
  return false;
}

// A stop that neither ended the stream nor reached stop_bit nor was clean: nothing zlib passed
// lies beyond it (zlib refused the next block, or the input ended in it), unless zlib was cut by
// the output's limit.
std::string CheckLastStop(const ZlibBlocks& z, const DeflateDecoder::Stop& s, uint64_t stop_bit,
                          const char* who) {
  if (s.Final || s.Bit >= stop_bit || z.End == ZlibBlocks::Verdict::TooLong) return "";
  if (z.End == ZlibBlocks::Verdict::Ended)
    return std::string(who) + " stopped before a block zlib took, at " + Describe(s);
  if (s.Bit != z.Boundaries.back().Bit)
    return std::string(who) + " stopped at " + Describe(s) + ", zlib's last boundary is bit " +
           std::to_string(z.Boundaries.back().Bit);
  return "";
}

}  // namespace

// Speculates from one of zlib's boundaries without the window, then resolves the symbols against
// the true window and compares bytes, stop, last header and the Clean flag with zlib's record. A
// clean stop is also decoded on from, to show that the speculated window serves as a real one.
std::string SpeculateLikeZlib(const std::vector<uint8_t>& stream, const ZlibBlocks& z,
                              const SpeculationCase& c, SpeculationSeen* seen) {
  SpeculationSeen unused;
  if (seen == nullptr) seen = &unused;
  static auto decoder = std::make_unique<DeflateDecoder>();
  static auto resolver = std::make_unique<SymbolResolver>();
  static std::vector<uint16_t> symbols;
  static std::vector<uint8_t> bytes;
  // The remainder lets any number choose an existing boundary: Start 7 with 3 boundaries takes
  // index 1.
  const ZlibBlocks::Boundary b = z.Boundaries[c.Start % z.Boundaries.size()];
  // An unsigned sum smaller than its first term has wrapped, and then there is no stop. From bit
  // 100, StopAfter 50 gives 150, while UINT64_MAX - 10 would wrap to 89 and gives UINT64_MAX.
  const uint64_t stop_bit =
      c.StopAfter == UINT64_MAX || b.Bit + c.StopAfter < b.Bit ? UINT64_MAX : b.Bit + c.StopAfter;
  const size_t room = z.MaxOutput - b.Out;
  if (symbols.size() < room) symbols.resize(room);
  if (bytes.size() < room) bytes.resize(room);
  // Symbols below 256 are plain bytes; those from 256 up stand for bytes of the window that is not
  // known here and need Resolve.
  const DeflateDecoder::Speculation s =
      decoder->Speculate(stream.data(), stream.size(), b.Bit, stop_bit, symbols.data(), room);
  const size_t wrote = s.At.Wrote;
  const std::string from = "from bit " + std::to_string(b.Bit) + ": ";
  if (std::any_of(symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(wrote),
                  [](uint16_t v) { return v >= 256; }))
    ++seen->WithReferences;

  // The window zlib had at the start: the history and its own output before it.
  std::vector<uint8_t> window(z.History);
  window.insert(window.end(), z.Out.begin(), z.Out.begin() + static_cast<std::ptrdiff_t>(b.Out));
  if (window.size() > WindowBytes)
    window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(WindowBytes));
  const auto zlib_bytes_at = [&](size_t out, const uint8_t* ours, size_t n) {
    return out + n <= z.Out.size() &&
           std::equal(ours, ours + n, z.Out.begin() + static_cast<std::ptrdiff_t>(out));
  };
  // A control run with the true window. A clean speculation stops by itself, which Decode has no
  // cause to do, so it is given that bit as its limit; both should then stop alike. Only the stop
  // is kept, as Resolve writes over bytes below.
  const DeflateDecoder::Stop known =
      decoder->Decode(stream.data(), stream.size(), b.Bit, bytes.data(), 0, room, window.data(),
                      window.size(), s.Clean ? s.At.Bit : stop_bit);

  // zlib found a reference before the output inside what was speculated: the resolution must
  // give zlib's bytes up to it and fail at it, and Decode with the true window refuses its block.
  const size_t refused_at = z.Out.size() - b.Out;
  if (z.End == ZlibBlocks::Verdict::Refused && z.Message == "invalid distance too far back" &&
      refused_at < wrote) {
    if (!resolver->Resolve(symbols.data(), refused_at, window.data(), window.size(),
                           bytes.data()) ||
        !zlib_bytes_at(b.Out, bytes.data(), refused_at))
      return from + "not zlib's bytes before its reference too far back";
    // One symbol more takes in the first one of the bad reference, so this call has to fail where
    // the one before succeeded.
    if (resolver->Resolve(symbols.data(), refused_at + 1, window.data(), window.size(),
                          bytes.data()))
      return from + "resolved zlib's reference too far back, " + std::to_string(refused_at) + " in";
    if (known.Bit != z.Boundaries.back().Bit || known.Wrote != z.Boundaries.back().Out - b.Out)
      return from + "Decode with the true window stopped at " + Describe(known) +
             ", not before the block zlib refused";
    ++seen->TooFarBack;
    return "";
  }

  if (!resolver->Resolve(symbols.data(), wrote, window.data(), window.size(), bytes.data()))
    return from + "a reference zlib resolved failed to resolve";
  if (!zlib_bytes_at(b.Out, bytes.data(), wrote))
    return from + "speculated bytes other than zlib's, " + std::to_string(wrote) + " made";
  // Set only for a stop that is not final. The last header must be the entry before it: with
  // boundaries at bits 0, 90 and 200, a stop at 200 has its header at 90, while a final stop has
  // it at 200, the last entry.
  size_t at = 0;
  if (!ZlibStoppedThere(z, s.At, b.Out + wrote, &at))
    return from + "the speculation stopped where zlib did not: " + Describe(s.At) + "; zlib " +
           ZlibEnd(z);
  // The block taken last began at the boundary zlib passed before.
  if (s.At.Bit != b.Bit &&
      (s.At.Final ? z.Boundaries.back().Bit : z.Boundaries[at - 1].Bit) != s.At.HeaderBit)
    return from + "the speculation's last header is not zlib's: " + Describe(s.At);
  if (!SameStop(known, s.At))
    return from + "speculation stopped at " + Describe(s.At) + ", Decode with the window at " +
           Describe(known);

  // Clean exactly at the first boundary where the last WindowBytes symbols hold no reference.
  size_t after_reference = 0, scanned = 0;
  // Scanning resumes where the last call left off, so calls must come with out never falling.
  // after_reference is one past the last reference: if that was symbol 99, output is clean from
  // WindowBytes + 100 symbols on.
  const auto clean_at = [&](size_t out) {
    for (; scanned < out; ++scanned)
      if (symbols[scanned] >= 256) after_reference = scanned + 1;
    return out >= WindowBytes && after_reference + WindowBytes <= out;
  };
  size_t first = 0;
  while (first < z.Boundaries.size() && z.Boundaries[first].Bit <= b.Bit) ++first;
  // Boundaries passed on the way must not have been clean, or the speculation ought to have
  // stopped there.
  for (size_t k = first; k < z.Boundaries.size() && z.Boundaries[k].Bit < s.At.Bit; ++k)
    if (clean_at(z.Boundaries[k].Out - b.Out))
      return from + "clean at bit " + std::to_string(z.Boundaries[k].Bit) +
             " already, went on to " + Describe(s.At);
  const bool clean = clean_at(wrote);
  // At the start nothing was speculated, and after the final block nothing is left to decode, so
  // neither place may be called clean.
  if (s.At.Final || s.At.Bit == b.Bit) {
    if (s.Clean) return from + "clean at the start or the stream's end";
  } else if (s.Clean != clean) {
    return from + (s.Clean ? "clean with a reference in the last window" : "clean, not said so");
  }
  if (s.At.Bit >= stop_bit) {
    // A block begun before stop_bit is finished even if it runs past it, but none may begin at or
    // after it. A stop at the start took no block and has no header to check.
    if (s.At.Bit != b.Bit && s.At.HeaderBit >= stop_bit)
      return from + "went past stop_bit " + std::to_string(stop_bit);
    return "";
  }
  if (!s.Clean) return CheckLastStop(z, s.At, stop_bit, "the speculation");

  // Decode on from the clean boundary with the speculated window.
  ++seen->Clean;
  const size_t rest = room - wrote;
  // Clean was checked against clean_at above, so wrote is at least WindowBytes and the window
  // pointer stays inside bytes. The window is the resolved output directly before the place
  // written to.
  const DeflateDecoder::Stop on =
      decoder->Decode(stream.data(), stream.size(), s.At.Bit, bytes.data() + wrote, 0, rest,
                      bytes.data() + wrote - WindowBytes, WindowBytes, stop_bit);
  if (!zlib_bytes_at(b.Out + wrote, bytes.data() + wrote, on.Wrote))
    return from + "decoded on to bytes other than zlib's";
  if (!ZlibStoppedThere(z, on, b.Out + wrote + on.Wrote, &at))
    return from + "decoding on stopped where zlib did not: " + Describe(on) + "; zlib " +
           ZlibEnd(z);
  return CheckLastStop(z, on, stop_bit, "decoding on");
}

// Lets one decoder write up to a pause inside a block, hands its saved block state to a second
// one, and has that go on in symbols, at most step more per call. An empty result with *inside
// false means that no such pause came about and nothing was compared.
std::string SpeculateInsideLikeZlib(const std::vector<uint8_t>& stream, const ZlibBlocks& z,
                                    uint64_t pause_bit, size_t step, bool* inside) {
  bool unused;
  if (inside == nullptr) inside = &unused;
  *inside = false;
  static auto writer = std::make_unique<DeflateDecoder>();
  static auto speculator = std::make_unique<DeflateDecoder>();
  static auto resolver = std::make_unique<SymbolResolver>();
  static auto state = std::make_unique<DeflateDecoder::BlockState>();
  static std::vector<uint16_t> symbols;
  static std::vector<uint8_t> bytes;
  // A reference too far back is refused by the writing decoder and not by a speculation, whose
  // window is whole: the resolution decides it, as SpeculateLikeZlib holds.
  if (z.End == ZlibBlocks::Verdict::Refused && z.Message == "invalid distance too far back")
    return "";
  const size_t room = z.MaxOutput;
  if (symbols.size() < room) symbols.resize(room);
  if (bytes.size() < room) bytes.resize(room);
  writer->Reset();
  const DeflateDecoder::Stop w =
      writer->DecodeOn(stream.data(), stream.size(), 0, bytes.data(), 0, room, z.History.data(),
                       z.History.size(), UINT64_MAX, SIZE_MAX, pause_bit);
  // A pause before pause_bit comes from the stream running out, and SaveBlock must succeed for
  // there to be a block to enter; otherwise the case does not apply.
  if (w.Paused != DeflateDecoder::Stop::Pause::Input || w.Bit < pause_bit ||
      !writer->SaveBlock(state.get()))
    return "";
  *inside = true;
  const std::string from = "from bit " + std::to_string(w.Bit) + " inside a block: ";
  // This also establishes that w.Wrote lies within zlib's output, which the window built below
  // relies on.
  if (w.Wrote > z.Out.size() || !std::equal(bytes.begin(), bytes.begin() + w.Wrote, z.Out.begin()))
    return from + "the writing decoder's bytes are not zlib's";
  speculator->EnterBlock(*state);
  const size_t most = room - w.Wrote;
  size_t made = 0;
  uint64_t bit = w.Bit;
  DeflateDecoder::Stop s;
  for (;;) {
    // The limit is a total counted from the first symbol, not a size per call: with made 250, step
    // 100 and most 300 it is 300.
    const size_t limit = std::min(most, made + step);
    const DeflateDecoder::Speculation sp = speculator->SpeculateOn(
        stream.data(), stream.size(), bit, UINT64_MAX, symbols.data(), made, limit, UINT64_MAX);
    s = sp.At;
    // A pause for room without a new symbol, though more was allowed, would repeat forever, so it
    // is reported.
    if (s.Paused == DeflateDecoder::Stop::Pause::Room && s.Wrote < made + 1 && limit < most)
      return from + "paused for the room with nothing made, " + std::to_string(made) + " in";
    const bool progress = s.Wrote > made || s.Bit > bit;
    made = s.Wrote;
    bit = s.Bit;
    // Clean at a boundary: it goes on from there, its symbols counted from the same start.
    if (sp.Clean && progress) continue;
    // Only a pause for room with space still left calls for another round. A clean stop without
    // progress also arrives here, which keeps the loop from spinning in place.
    if (s.Paused != DeflateDecoder::Stop::Pause::Room || limit == most) break;
  }
  std::vector<uint8_t> window(z.History);
  window.insert(window.end(), z.Out.begin(), z.Out.begin() + static_cast<std::ptrdiff_t>(w.Wrote));
  // The writing decoder's bytes were compared above, so their buffer can now take the resolved
  // symbols.
  if (!resolver->Resolve(symbols.data(), made, window.data(), window.size(), bytes.data()))
    return from + "a reference zlib resolved failed to resolve";
  if (w.Wrote + made > z.Out.size() ||
      !std::equal(bytes.begin(), bytes.begin() + made,
                  z.Out.begin() + static_cast<std::ptrdiff_t>(w.Wrote)))
    return from + "speculated bytes other than zlib's, " + std::to_string(made) + " made";
  if (z.End == ZlibBlocks::Verdict::TooLong || s.Paused == DeflateDecoder::Stop::Pause::Room)
    return "";  // cut by the output's limit
  // What remains is the reason for the stop, matched to zlib's verdict: broken needs a refusal, a
  // pause for input needs a stream that wants more, and otherwise it must be a boundary or the
  // end.
  if (s.Broken) {
    if (z.End != ZlibBlocks::Verdict::Refused) return from + "refused what zlib took";
    return "";
  }
  if (s.Paused == DeflateDecoder::Stop::Pause::Input) {
    if (z.End != ZlibBlocks::Verdict::WantsMore) return from + "wanted more where zlib did not";
    return "";
  }
  size_t at = 0;
  if (!ZlibStoppedThere(z, s, w.Wrote + made, &at))
    return from + "stopped where zlib did not: " + Describe(s) + "; zlib " + ZlibEnd(z);
  // With no stop bit given, a stop that is not final has no excuse but zlib's own last boundary.
  return CheckLastStop(z, s, UINT64_MAX, "the speculation inside a block");
}

}  // namespace kelvaro::test
