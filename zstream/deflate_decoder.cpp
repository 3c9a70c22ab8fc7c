#include "zstream/deflate_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/processor_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelvaro {
namespace {

using namespace deflate_blocks;

// The most one turn of the fast loop writes: three pairs of literals, or two and a match of 258
// copied in words of sixteen (two at least), whose last word may reach fifteen bytes past it.
constexpr size_t FastMargin = 4 + 258 + 16 + 4;

inline void Copy16(uint8_t* to, const uint8_t* from) {
  uint8_t v[16];
  std::memcpy(v, from, 16);
  std::memcpy(to, v, 16);
}

inline void Store64(uint8_t* to, uint64_t v) { std::memcpy(to, &v, 8); }

// For a distance below eight, the least multiple of it that is at least eight.
constexpr uint8_t ShortPeriod[8] = {0, 8, 8, 9, 8, 10, 12, 14};

inline void Copy8(uint8_t* to, const uint8_t* from) {
  uint64_t v;
  std::memcpy(&v, from, 8);
  std::memcpy(to, &v, 8);
}

// out[made, made + run) repeats the bytes back before it, where those before out are the
// window's; the careful way, for matches near the room's end or into the window. What lies in
// the window is copied at once (it cannot overlap out), the rest byte by byte.
inline void CopyCareful(uint8_t* out, size_t made, size_t back, size_t run, const uint8_t* window,
                        size_t window_length) {
  size_t k = 0;
  if (back > made) {
    k = std::min(run, back - made);
    std::memcpy(out + made, window + window_length - (back - made), k);
  }
  for (; k < run; ++k) out[made + k] = out[made + k - back];
}

// Ended; refused (zlib decides the block); or cut by the room's end before anything was refused;
// or, within the decoding of a block, going on.
// Or, for a resumable walk, paused inside the block (PauseAt says why and what was cut).
enum class BlockEnd { Ended, Refused, NoRoom, Going, Paused };

// Where a resumable walk pauses inside a block of codes, and what it leaves when it does.
struct PauseAt {
  uint64_t Bit;            // at the first symbol at or past this (the reader's count)
  const uint8_t* FastEnd;  // the fast loop's input ends here, a refill short of the pause
  bool ForRoom = false;    // else for the input
  uint32_t MatchLeft = 0;  // a match cut by the room's end: what is left to copy, and from where
  uint32_t MatchBack = 0;
  int32_t PendingLiteral = -1;  // a pair of literals cut by the room's end: its second
  bool WholeSymbols = false;    // at the room's end, pause before a symbol that does not fit
};

// The output of the last dynamic block from which the next one's literals are paired.
constexpr size_t PairedFrom = size_t{8} << 10;

// Where a literal's code leaves room in the root bits for a second literal's whole code, the
// entry gives both. Downwards, so that each entry read (at a lower index, or itself at 0) is
// still a single one; with no branch, since which entries pair follows no pattern.
inline void PairEntry(uint32_t* table, uint32_t i) {
  const uint32_t first = table[i];
  const unsigned bits = BitsOf(first);  // 0 for an invalid entry, the root bits for a pointer
  const uint32_t second = table[i >> bits];
  const unsigned both = bits + BitsOf(second);
  const bool pair = IsLiteral(first) && IsLiteral(second) && both <= LitLenRootBits;
  // The first literal's own bits go where a length's code bits would: a walk at the input's end
  // may take it alone.
  const uint32_t paired =
      Entry(Literal, ValueOf(first) | ValueOf(second) << 8, 0) | Pair | bits << 8 | both;
  table[i] = pair ? paired : first;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same eight entries at a time where the processor has AVX2. An entry's second is at i >>
// bits, at most half of i: below the group for every group from 8 on, so still a single one.
[[gnu::target("avx2")]] void PairLiteralsAvx2(uint32_t* table) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i bits_mask = _mm256_set1_epi32(63);
  const __m256i literal = _mm256_set1_epi32(static_cast<int>(LiteralFlag));
  const __m256i value = _mm256_set1_epi32(0xFF0000);
  const __m256i fits = _mm256_set1_epi32(LitLenRootBits + 1);
  const __m256i flags = _mm256_set1_epi32(static_cast<int>(LiteralFlag | Pair));
  for (int c = (1 << LitLenRootBits) - 8; c >= 8; c -= 8) {
    auto* at = reinterpret_cast<__m256i*>(table + c);
    const __m256i first = _mm256_loadu_si256(at);
    const __m256i bits = _mm256_and_si256(first, bits_mask);
    const __m256i index = _mm256_srlv_epi32(_mm256_add_epi32(_mm256_set1_epi32(c), lanes), bits);
    const __m256i second =
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, sizeof(uint32_t));
    const __m256i both = _mm256_add_epi32(bits, _mm256_and_si256(second, bits_mask));
    const __m256i pair = _mm256_and_si256(
        _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_and_si256(first, second), literal), literal),
        _mm256_cmpgt_epi32(fits, both));
    const __m256i paired =
        _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(first, value),
                                        _mm256_slli_epi32(_mm256_and_si256(second, value), 8)),
                        _mm256_or_si256(_mm256_or_si256(flags, both), _mm256_slli_epi32(bits, 8)));
    _mm256_storeu_si256(at, _mm256_blendv_epi8(first, paired, pair));
  }
  for (uint32_t i = 8; i-- > 0;) PairEntry(table, i);
}
#endif

void PairLiterals(uint32_t* table) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (ProcessorHasAvx2()) {
    PairLiteralsAvx2(table);
    return;
  }
#endif
  for (uint32_t i = 1u << LitLenRootBits; i-- > 0;) PairEntry(table, i);
}

// Writes a literal entry's one or two bytes or symbols (two always: the second is overwritten
// next when the entry holds one).
template <typename T>
inline T* Put(T* o, uint32_t e) {
  if constexpr (sizeof(T) == 1) {
    // Both bytes in one store: the value holds them in order, the first lowest.
    const auto both = static_cast<uint16_t>(ValueOf(e));
    const uint16_t stored =
        NativeLittleEndian ? both : static_cast<uint16_t>(both >> 8 | both << 8);
    std::memcpy(o, &stored, 2);
  } else {
    o[0] = static_cast<T>(ValueOf(e) & 0xFF);
    o[1] = static_cast<T>(ValueOf(e) >> 8);
  }
  return o + 1 + ((e & Pair) != 0);
}

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// data[at, at + run) repeats the bytes distance before it; the two ranges may overlap, which a
// comparison that only reads handles as it is. Runs are 3 to 258 bytes, compared in words: a short
// run as one word with the bytes past it shifted out, a longer one with its last word overlapping
// the one before.
inline bool Repeats(const uint8_t* data, size_t data_length, size_t at, size_t distance,
                    size_t run) {
  const uint8_t* a = data + at;
  const uint8_t* b = a - distance;
  if (run <= 8 && data_length - at >= 8)
    return ((Load64Le(a) ^ Load64Le(b)) << (64 - 8 * run)) == 0;  // little-endian: first bytes low
  if (run > 32) return std::memcmp(a, b, run) == 0;               // the library's vector compare
  if (run >= 8) {
    for (size_t k = 0; k + 8 < run; k += 8)
      if (Load64Le(a + k) != Load64Le(b + k)) return false;
    return Load64Le(a + run - 8) == Load64Le(b + run - 8);
  }
  if (run >= 4) return Load32(a) == Load32(b) && Load32(a + run - 4) == Load32(b + run - 4);
  return Load16(a) == Load16(b) && a[run - 1] == b[run - 1];
}

// What the output is made of: bytes written (the restore), the data the bytes must be, read
// only (the piece check), or symbols (speculation).
using Mode = DecodeMode;
template <Mode M>
using Bytes = std::conditional_t<M == Mode::Write, uint8_t,
                                 std::conditional_t<M == Mode::Compare, const uint8_t, uint16_t>>;

// A reference into the unknown window, as a symbol: 256 + the window byte's number.
constexpr uint32_t FirstReference = 256;

// out[made, made + run) repeats the symbols back before it; where that reaches before out, the
// unknown window's bytes, as references.
inline void CopySpeculated(uint16_t* out, size_t made, size_t back, size_t run) {
  for (size_t k = 0; k < run; ++k) {
    const size_t at = made + k;
    out[at] = at >= back ? out[at - back]
                         : static_cast<uint16_t>(FirstReference + WindowBytes - (back - at));
  }
}

// One past the last reference in symbols[from, to), or previous when there is none. From the
// end, sixteen at a time: the newest reference is the one that counts.
inline size_t AfterLastReference(const uint16_t* symbols, size_t from, size_t to, size_t previous) {
  size_t k = to;
  while (k - from >= 16) {
    uint32_t any = 0;
    for (size_t j = 1; j <= 16; ++j) any |= symbols[k - j];
    if (any >= FirstReference) break;
    k -= 16;
  }
  for (; k > from; --k)
    if (symbols[k - 1] >= FirstReference) return k;
  return previous;
}

// A literal entry's one or two bytes at o, within the fast loop's margin (the compare reads two
// bytes either way).
template <Mode M>
inline bool Literal1or2(Bytes<M>*& o, uint32_t e) {
  if constexpr (M != Mode::Compare) {
    o = Put(o, e);
    return true;
  } else {
    // Both bytes compared at once, the second masked out for a single literal: no branch on
    // which it is.
    const uint32_t two = (e & Pair) != 0;
    const uint32_t got = o[0] | uint32_t{o[1]} << 8;
    if (((got ^ ValueOf(e)) & (0xFFu | two * 0xFF00u)) != 0) return false;
    o += 1 + two;
    return true;
  }
}

// A match of run symbols from back before o: what the fast loop and the careful one share.
// Refused where zlib refuses it (Compare: where the data differ), NoRoom where it passes the end.
template <Mode M>
inline BlockEnd Match(Bytes<M>*& o, Bytes<M>* out, Bytes<M>* end, Bytes<M>* fast_end, size_t run,
                      size_t back, const uint8_t* window, size_t window_length) {
  const size_t made_now = static_cast<size_t>(o - out);
  if constexpr (M == Mode::Compare) {
    if (back > made_now || run > static_cast<size_t>(end - o) ||
        !Repeats(out, static_cast<size_t>(end - out), made_now, back, run))
      return BlockEnd::Refused;
    o += run;
  } else if constexpr (M == Mode::Speculate) {
    // As the writing below, in symbols, with no distance too far back: the unknown window is
    // always a whole one.
    if (back <= made_now && o < fast_end) {
      const uint16_t* from = o - back;
      uint16_t* const stop = o + run;
      if (back >= 8) {
        do {
          Copy16(reinterpret_cast<uint8_t*>(o), reinterpret_cast<const uint8_t*>(from));
          o += 8;
          from += 8;
        } while (o < stop);
      } else {
        for (size_t k = 0; k < run; ++k) o[k] = from[k];
      }
      o = stop;
      return BlockEnd::Ended;
    }
    if (run > static_cast<size_t>(end - o)) return BlockEnd::NoRoom;
    CopySpeculated(out, made_now, back, run);
    o += run;
  } else {
    if (back <= made_now && o < fast_end) {
      const uint8_t* from = o - back;
      uint8_t* const stop = o + run;
      if (back >= 16) {
        // Most matches of text are short and far: two copies of sixteen, with no branch on the
        // length below 33.
        Copy16(o, from);
        Copy16(o + 16, from + 16);
        for (o += 32, from += 32; o < stop; o += 16, from += 16) Copy16(o, from);
      } else if (back >= 8) {
        Copy8(o, from);
        Copy8(o + 8, from + 8);
        for (o += 16, from += 16; o < stop; o += 8, from += 8) Copy8(o, from);
      } else if (back == 1) {
        // One byte repeated: words of it.
        const uint64_t v = uint64_t{*from} * 0x0101010101010101u;
        Store64(o, v);
        Store64(o + 8, v);
        for (o += 16; o < stop; o += 8) Store64(o, v);
      } else {
        // The first eight bytes one by one; then words from a whole number of periods back,
        // the least that is at least a word.
        for (size_t k = 0; k < 8; ++k) o[k] = from[k];
        const size_t period = ShortPeriod[back];
        for (o += 8; o < stop; o += 8) Copy8(o, o - period);
      }
      o = stop;
      return BlockEnd::Ended;
    }
    if (back > made_now + window_length) return BlockEnd::Refused;
    if (run > static_cast<size_t>(end - o)) return BlockEnd::NoRoom;
    CopyCareful(out, made_now, back, run, window, window_length);
    o += run;
  }
  return BlockEnd::Ended;  // the match is made: the block goes on
}

// Input the fast loop needs left at every turn: its one refill's eight bytes.
constexpr size_t FastInput = 8;

// The fast loop's state: the reader's, with the input as a pointer, and the output's place.
template <Mode M>
struct FastState {
  const uint8_t* Next;
  uint64_t Bits;
  unsigned Have;
  Bytes<M>* O;
};
// And what it only reads: read from memory where needed, so that the state keeps the registers.
template <Mode M>
struct FastLimits {
  const uint8_t* Last;  // the last place a turn may start in the input
  Bytes<M>* Out;
  Bytes<M>* End;
  Bytes<M>* FastEnd;
  const uint8_t* Window;
  size_t WindowLength;
};

// The fast loop, while a turn can neither run out of input (Next <= last) nor of room (O <
// fast_end): at the top of each turn 56 bits are loaded at least, and e is the entry at the
// reader, looked up before the turn's last refill and copy so that the lookup's latency overlaps
// them. A symbol and its extra bits go in one shift; at most three literal entries, or a length
// and a distance with their extra bits (48 bits), are taken between refills. A function of its
// own, so that the walk's other values do not press its own out of registers. Ended once the
// block's end is taken; NoRoom never (the margin holds any turn); the block goes on (Going) where a
// margin is reached.
template <Mode M>
[[gnu::always_inline]] inline BlockEnd FastLoop(FastState<M>& state, const FastLimits<M>& lim,
                                                const CodeTables& t) {
  constexpr uint32_t LitLenMask = (1u << LitLenRootBits) - 1;
  constexpr uint32_t DistanceMask = (1u << DistanceRootBits) - 1;
  const uint8_t* ip = state.Next;
  uint64_t bits = state.Bits;
  unsigned have = state.Have;
  Bytes<M>* o = state.O;
  const auto refill = [&] {
    bits |= Load64Le(ip) << have;
    ip += (63 - have) >> 3;
    have |= 56;
  };
  const auto drop = [&](uint32_t entry) {
    bits >>= BitsOf(entry);
    have -= BitsOf(entry);
  };
  const auto leave = [&](BlockEnd how) {
    state = {ip, bits, have, o};
    return how;
  };
  refill();
  uint32_t e = t.LitLen[bits & LitLenMask];
  while (o < lim.FastEnd && ip <= lim.Last) {
    uint64_t before = bits;
    drop(e);
    if (IsLiteral(e)) {
      if (!Literal1or2<M>(o, e)) return BlockEnd::Refused;
      e = t.LitLen[bits & LitLenMask];
      if (IsLiteral(e)) {
        drop(e);
        if (!Literal1or2<M>(o, e)) return BlockEnd::Refused;
        e = t.LitLen[bits & LitLenMask];
        if (IsLiteral(e)) {
          drop(e);
          if (!Literal1or2<M>(o, e)) return BlockEnd::Refused;
          e = t.LitLen[bits & LitLenMask];
        }
      }
      refill();
      continue;
    }
    if ((e & Exceptional) != 0) {
      if ((e & TableFlag) != 0) {
        e = t.LitLen[ValueOf(e) + (bits & ((1u << CodeBitsOf(e)) - 1))];
        before = bits;
        drop(e);
        if (IsLiteral(e)) {  // a single one: second-level entries are never paired
          if (!Literal1or2<M>(o, e)) return BlockEnd::Refused;
          refill();
          e = t.LitLen[bits & LitLenMask];
          continue;
        }
      }
      if ((e & Exceptional) != 0) {
        if ((e & EndFlag) == 0) return BlockEnd::Refused;
        return leave(BlockEnd::Ended);  // no overrun: every byte loaded lies within the input
      }
    }
    const size_t run = ValueWithExtra(e, before);
    uint32_t d = t.Distance[bits & DistanceMask];
    if ((d & Exceptional) != 0) {
      if ((d & TableFlag) == 0) return BlockEnd::Refused;
      drop(d);
      d = t.Distance[ValueOf(d) + (bits & ((1u << CodeBitsOf(d)) - 1))];
      if ((d & Exceptional) != 0) return BlockEnd::Refused;
    }
    before = bits;
    drop(d);
    const size_t back = ValueWithExtra(d, before);
    refill();
    e = t.LitLen[bits & LitLenMask];
    const BlockEnd m =
        Match<M>(o, lim.Out, lim.End, lim.FastEnd, run, back, lim.Window, lim.WindowLength);
    if (m != BlockEnd::Ended) return m;
  }
  return leave(BlockEnd::Going);
}

template <Mode M>
[[gnu::noinline]] BlockEnd FastCodes(FastState<M>& state, const FastLimits<M>& lim,
                                     const CodeTables& t) {
  return FastLoop<M>(state, lim, t);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same loop where the processor has BMI2: shifts by any register and masks of a variable
// width in one instruction each, which the loop's every symbol takes.
template <Mode M>
[[gnu::noinline, gnu::target("bmi2")]] BlockEnd FastCodesBmi2(FastState<M>& state,
                                                              const FastLimits<M>& lim,
                                                              const CodeTables& t) {
  return FastLoop<M>(state, lim, t);
}
#endif

// The careful loop of a resumable walk: a symbol at a time, taken only where the input's bits
// decide it, as zlib's inflate decides it with the bits it has (an invalid code that takes no bits
// takes one there); where they do not, or at the pause bit, it pauses before the symbol, and where
// the room ends, in it (a match or a pair cut there is kept to finish first), or before it when
// the pause asks for whole symbols (a speculating walk always does: it pauses where a symbol
// begins, the only place another decoder can be found in step with it).
template <Mode M>
inline BlockEnd PausingCodes(BitReader& reader, BitReader in, const CodeTables& t, Bytes<M>* out,
                             Bytes<M>* o, size_t* made, size_t room, const uint8_t* window,
                             size_t window_length, Bytes<M>* fast_end, PauseAt& pause) {
  constexpr bool Speculating = M == Mode::Speculate;
  const bool whole = Speculating || pause.WholeSymbols;
  Bytes<M>* const end = out + room;
  const uint64_t end_bit = in.EndBit();
  const auto paused = [&](const BitReader& at, bool for_room) {
    reader = at;
    *made = static_cast<size_t>(o - out);
    pause.ForRoom = for_room;
    return BlockEnd::Paused;
  };
  // Past the input, or an invalid code whose bits lie past it: not decided yet.
  const auto undecided = [&](uint32_t e) {
    return in.Position() + (KindOf(e) == Invalid && BitsOf(e) == 0 ? 1 : 0) > end_bit;
  };
  for (;;) {
    in.Refill();
    const BitReader at = in;
    if (in.Position() >= pause.Bit) return paused(at, false);
    uint32_t value;
    const uint32_t e = Decode(in, t.LitLen, LitLenRootBits, &value);
    if (IsLiteral(e) && (e & Pair) != 0 && undecided(e) &&
        at.Position() + CodeBitsOf(e) <= end_bit) {
      // A pair whose second code lies past the input: its first literal alone, as zlib takes it.
      if (o == end) return paused(at, true);
      *o++ = static_cast<Bytes<M>>(ValueOf(e) & 0xFF);
      in = at;
      in.Drop(CodeBitsOf(e));
      continue;
    }
    if (undecided(e)) return paused(at, false);
    if (IsLiteral(e)) {
      if (o == end || (whole && (e & Pair) != 0 && end - o < 2)) return paused(at, true);
      *o++ = static_cast<Bytes<M>>(ValueOf(e) & 0xFF);
      if ((e & Pair) != 0) {
        if (o == end) {
          pause.PendingLiteral = static_cast<int32_t>(ValueOf(e) >> 8);
          return paused(in, true);
        }
        *o++ = static_cast<Bytes<M>>(ValueOf(e) >> 8);
      }
      continue;
    }
    if (KindOf(e) == End) break;
    if (KindOf(e) != Length) return BlockEnd::Refused;
    uint32_t back;
    const uint32_t d = Decode(in, t.Distance, DistanceRootBits, &back);
    if (undecided(d)) return paused(at, false);
    if (KindOf(d) != Distance) return BlockEnd::Refused;
    const size_t made_now = static_cast<size_t>(o - out);
    if (!Speculating && back > made_now + window_length) return BlockEnd::Refused;
    const size_t left = static_cast<size_t>(end - o);
    if (left == 0 || (whole && value > left)) return paused(at, true);
    if (value > left) {
      if constexpr (!Speculating) CopyCareful(out, made_now, back, left, window, window_length);
      o = end;
      pause.MatchLeft = static_cast<uint32_t>(value - left);
      pause.MatchBack = back;
      return paused(in, true);
    }
    const BlockEnd m = Match<M>(o, out, end, fast_end, value, back, window, window_length);
    if (m != BlockEnd::Ended) return m;
  }
  reader = in;
  *made = static_cast<size_t>(o - out);
  return BlockEnd::Ended;
}

// One block of Huffman codes, from the reader into out at *made, within room.
template <Mode M>
BlockEnd DecodeCodes(BitReader& reader, const CodeTables& t, Bytes<M>* out, size_t* made,
                     size_t room, const uint8_t* window, size_t window_length,
                     PauseAt* pause = nullptr) {
  // A copy of the reader that no store of a byte can alias: in registers through the loop.
  BitReader in = reader;
  Bytes<M>* o = out + *made;
  Bytes<M>* const end = out + room;
  Bytes<M>* const fast_end = room >= FastMargin ? end - FastMargin : out;
  size_t fast_input = in.Ahead(FastInput) ? in.BytesLeft() : 0;
  if (pause != nullptr)
    fast_input = std::min<size_t>(
        fast_input, pause->FastEnd > in.NextByte() ? pause->FastEnd - in.NextByte() : 0);
  if (o < fast_end && fast_input >= FastInput) {
    FastState<M> state{in.NextByte(), in.Loaded(), in.Count(), o};
    const FastLimits<M> lim{
        state.Next + (fast_input - FastInput), out, end, fast_end, window, window_length};
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const BlockEnd b =
        ProcessorHasBmi2() ? FastCodesBmi2<M>(state, lim, t) : FastCodes<M>(state, lim, t);
#else
    const BlockEnd b = FastCodes<M>(state, lim, t);
#endif
    if (b == BlockEnd::Refused || b == BlockEnd::NoRoom) return b;
    in.Resume(state.Next, state.Bits, state.Have);
    o = state.O;
    if (b == BlockEnd::Ended) {
      reader = in;
      *made = static_cast<size_t>(o - out);
      return BlockEnd::Ended;
    }
  }
  if constexpr (M != Mode::Compare) {
    if (pause != nullptr)
      return PausingCodes<M>(reader, in, t, out, o, made, room, window, window_length, fast_end,
                             *pause);
  }
  // The careful loop, a symbol at a time, near the end of the input or of the room.
  for (;;) {
    if (!in.RefillChecked()) return BlockEnd::Refused;
    uint32_t value;
    const uint32_t e = Decode(in, t.LitLen, LitLenRootBits, &value);
    if (IsLiteral(e)) {
      // No room: zlib goes on from the block's start.
      if (end - o < 1 + static_cast<std::ptrdiff_t>((e & Pair) != 0)) return BlockEnd::NoRoom;
      if constexpr (M != Mode::Compare) {
        *o++ = static_cast<Bytes<M>>(ValueOf(e) & 0xFF);
        if ((e & Pair) != 0) *o++ = static_cast<Bytes<M>>(ValueOf(e) >> 8);
      } else {
        // Byte by byte here: the second byte is read only when there is one.
        if (*o != static_cast<uint8_t>(ValueOf(e))) return BlockEnd::Refused;
        ++o;
        if ((e & Pair) != 0) {
          if (*o != static_cast<uint8_t>(ValueOf(e) >> 8)) return BlockEnd::Refused;
          ++o;
        }
      }
      continue;
    }
    if (KindOf(e) != Length) {
      if (KindOf(e) == End) break;
      return BlockEnd::Refused;
    }
    uint32_t back;
    const uint32_t d = Decode(in, t.Distance, DistanceRootBits, &back);
    if (KindOf(d) != Distance) return BlockEnd::Refused;
    const BlockEnd m = Match<M>(o, out, end, fast_end, value, back, window, window_length);
    if (m != BlockEnd::Ended) return m;
  }
  reader = in;
  if (in.Overrun()) return BlockEnd::Refused;
  *made = static_cast<size_t>(o - out);
  return BlockEnd::Ended;
}

}  // namespace

DeflateDecoder::DeflateDecoder() {
  BuildFixedTables(fixed_.LitLen, fixed_.Distance);
  PairLiterals(fixed_.LitLen);
}

template <Mode M>
DeflateDecoder::Speculation DeflateDecoder::Run(const uint8_t* in, size_t n, uint64_t bit,
                                                uint64_t stop_bit, void* out_bytes, size_t at,
                                                size_t room, const uint8_t* window,
                                                size_t window_length, size_t fill,
                                                uint64_t pause_bit, bool resumable,
                                                bool whole_symbols) {
  auto* const out = static_cast<Bytes<M>*>(out_bytes);
  Stop stop{bit, at, false, 0};
  size_t scanned = 0;          // symbols out[0, scanned) looked at for references
  size_t after_reference = 0;  // one past the last reference among them that can still count
  BitReader reader(in, n);
  if (resumable && hold_count_ > 0) {
    reader.Preload(hold_, hold_count_);  // the call starts at bit 0, after the bits held
    hold_count_ = 0;
  } else {
    reader.JumpToBit(bit);
  }
  OpenBlock block{};
  if (inside_.What != OpenBlock::Kind::None) {  // taken on, or forgotten by a walk that does not
    if (resumable) block = inside_;
    inside_ = {};
  }
  if (!resumable) hold_count_ = 0;
  const uint64_t pause_byte = std::min<uint64_t>(pause_bit / 8, n);
  // Paused inside `block` at the reader: where an input ended, the bits up to the pause bit (or
  // to the input's end) that the next call starts with are held.
  const auto pause = [&](const OpenBlock& kept, bool for_room, size_t made) -> Speculation {
    const uint64_t p = reader.Position();
    const uint64_t base = reader.Base();
    const uint64_t hold_end =
        for_room ? base : base + std::min<uint64_t>(pause_bit, uint64_t{n} * 8);
    Stop s{p - std::min(p, base), made, false, kept.HeaderBit};
    if (p < hold_end) {
      hold_count_ = static_cast<unsigned>(hold_end - p);  // under a symbol's 48 bits
      hold_ = reader.Loaded() & ((uint64_t{1} << hold_count_) - 1);
      s.Bit = hold_end - base;
    }
    s.Paused = for_room ? Stop::Pause::Room : Stop::Pause::Input;
    inside_ = kept;
    return {s, false};
  };
  // A stored block's bytes from the reader (at a byte), as many as the input and room hold.
  const auto copy_stored = [&](OpenBlock& kept, size_t* made) -> bool {
    const uint64_t from = reader.InputBit() / 8;
    size_t k = std::min<size_t>(kept.StoredLeft, room - *made);
    k = std::min<size_t>(k, from < pause_byte ? pause_byte - from : 0);
    if constexpr (M == Mode::Write) {
      std::memcpy(out + *made, in + from, k);
    } else if constexpr (M == Mode::Speculate) {
      for (size_t j = 0; j < k; ++j) out[*made + j] = in[from + j];
    }
    *made += k;
    kept.StoredLeft -= static_cast<uint32_t>(k);
    reader.JumpToByte(static_cast<size_t>(from + k));
    return kept.StoredLeft == 0;
  };
  // A block of codes from the reader; Paused where it pauses (the state kept), else as
  // DecodeCodes.
  bool for_room = false;  // where codes paused: for the room (a whole symbol may not fill it)
  const auto codes = [&](OpenBlock& kept, size_t* made) -> BlockEnd {
    if constexpr (M == Mode::Compare) {
      return BlockEnd::Refused;  // the check never resumes
    } else {
      if constexpr (M == Mode::Write) {
        if (kept.PendingLiteral >= 0) {
          if (*made == room) return BlockEnd::Paused;
          out[(*made)++] = static_cast<uint8_t>(kept.PendingLiteral);
          kept.PendingLiteral = -1;
        }
        if (kept.MatchLeft > 0) {
          const size_t k = std::min<size_t>(kept.MatchLeft, room - *made);
          CopyCareful(out, *made, kept.MatchBack, k, window, window_length);
          *made += k;
          kept.MatchLeft -= static_cast<uint32_t>(k);
          if (kept.MatchLeft > 0) return BlockEnd::Paused;
        }
      }
      PauseAt p{pause_bit == UINT64_MAX ? UINT64_MAX : pause_bit + reader.Base(),
                in + std::min<uint64_t>(n, pause_byte + FastInput)};
      p.WholeSymbols = whole_symbols;
      const BlockEnd b = DecodeCodes<M>(reader, kept.Dynamic ? dynamic_ : fixed_, out, made, room,
                                        window, window_length, &p);
      kept.MatchLeft = p.MatchLeft;
      kept.MatchBack = p.MatchBack;
      kept.PendingLiteral = p.PendingLiteral;
      for_room = p.ForRoom;
      return b;
    }
  };
  if (block.What != OpenBlock::Kind::None) {
    // The block paused inside in the last call goes on first.
    size_t made = stop.Wrote;
    bool ended;
    if (block.What == OpenBlock::Kind::Stored) {
      ended = copy_stored(block, &made);
    } else {
      const BlockEnd b = codes(block, &made);
      if (b == BlockEnd::Refused) {
        stop.Broken = true;
        return {stop, false};
      }
      ended = b == BlockEnd::Ended;
    }
    if (!ended) return pause(block, made == room || for_room, made);
    stop = {reader.InputBit(), made, block.Final, block.HeaderBit};
    if (block.Final) return {stop, false};
  }
  for (;;) {
    if (stop.Bit >= stop_bit || stop.Wrote >= fill) return {stop, false};
    const uint64_t header = reader.InputBit();
    // A header whose first bits lie past the input is not read: stopped before the block.
    if (resumable && reader.FewerLeftThan(3)) return {stop, false};
    reader.Refill();
    const bool final = reader.Bits(1) == 1;
    const uint32_t type = reader.Bits(2);
    size_t made = stop.Wrote;
    ++blocks_begun_;
    if (type == 0) {
      reader.AlignToByte();
      const uint32_t len = reader.Bits(16), nlen = reader.Bits(16);
      const uint64_t start = reader.InputBit() / 8;
      if ((len ^ 0xFFFF) != nlen || start > n) return {stop, false};
      const uint64_t end = start + len;
      // A block that ends within the input and the room is copied at once, resumable or not.
      if (resumable && (end > pause_byte || len > room - made)) {
        block = {OpenBlock::Kind::Stored, final, false, len};
        block.HeaderBit = stop.Bit;
        reader.JumpToByte(static_cast<size_t>(start));
        if (!copy_stored(block, &made)) return pause(block, made == room, made);
      } else {
        if (end > n) return {stop, false};
        if (len > room - made) {
          stop.NoRoom = true;
          return {stop, false};
        }
        if constexpr (M == Mode::Write) {
          // Empty ones (every sync flush ends with one) make no call.
          if (len > 0) std::memcpy(out + made, in + start, len);
        } else if constexpr (M == Mode::Speculate) {
          for (size_t k = 0; k < len; ++k) out[made + k] = in[start + k];
        } else if (len > 0 && std::memcmp(out + made, in + start, len) != 0) {
          return {stop, false};
        }
        made += len;
        reader.JumpToByte(static_cast<size_t>(start + len));
      }
    } else if (type == 1 || type == 2) {
      const CodeTables* tables = &fixed_;
      if (type == 2) {
        if (!ReadDynamicTables(reader, dynamic_.LitLen, dynamic_.Distance)) return {stop, false};
        if (resumable && reader.Overrun()) return {stop, false};  // a header cut by the input
        // With the reader in registers, pairs of literals save more on text than they cost,
        // unless the blocks are short (another writer's flush every KiB): pairing a table costs
        // about what a few thousand literals save. The last dynamic block tells.
        if (last_dynamic_ >= PairedFrom) PairLiterals(dynamic_.LitLen);
        tables = &dynamic_;
      }
      const size_t before = made;
      if (resumable) {
        block = {OpenBlock::Kind::Codes, final, type == 2};
        block.HeaderBit = stop.Bit;
        const BlockEnd b = codes(block, &made);
        if (b == BlockEnd::Paused) return pause(block, made == room || for_room, made);
        if (b != BlockEnd::Ended) return {stop, false};
      } else {
        const BlockEnd b = DecodeCodes<M>(reader, *tables, out, &made, room, window, window_length);
        if (b != BlockEnd::Ended) {
          stop.NoRoom = b == BlockEnd::NoRoom;
          return {stop, false};
        }
      }
      if (type == 2) last_dynamic_ = made - before;
    } else {
      return {stop, false};
    }
    if (reader.Overrun()) return {stop, false};
    stop = {reader.InputBit(), made, final, header};
    if (final) return {stop, false};
    if constexpr (M == Mode::Speculate) {
      // Only the last WindowBytes symbols can be reached from later blocks.
      const size_t from = made > WindowBytes ? made - WindowBytes : 0;
      after_reference = AfterLastReference(out, std::max(scanned, from), made, after_reference);
      scanned = made;
      if (made >= WindowBytes && after_reference <= made - WindowBytes) return {stop, true};
    }
  }
}

DeflateDecoder::Stop DeflateDecoder::DecodeOn(const uint8_t* in, size_t n, uint64_t bit,
                                              uint8_t* out, size_t at, size_t room,
                                              const uint8_t* window, size_t window_length,
                                              uint64_t stop_bit, size_t fill, uint64_t pause_bit,
                                              bool whole_symbols) {
  return Run<Mode::Write>(in, n, bit, stop_bit, out, at, room, window, window_length, fill,
                          pause_bit, true, whole_symbols)
      .At;
}

DeflateDecoder::Speculation DeflateDecoder::SpeculateOn(const uint8_t* in, size_t n, uint64_t bit,
                                                        uint64_t stop_bit, uint16_t* out, size_t at,
                                                        size_t room, uint64_t pause_bit) {
  return Run<Mode::Speculate>(in, n, bit, stop_bit, out, at, room, nullptr, 0, SIZE_MAX, pause_bit,
                              true);
}

bool DeflateDecoder::SaveBlock(BlockState* state) const {
  if (inside_.MatchLeft > 0 || inside_.PendingLiteral >= 0 || hold_count_ > 0) return false;
  return state == nullptr ? inside_.What == OpenBlock::Kind::Codes : SaveCodes(state);
}

bool DeflateDecoder::SaveCodes(BlockState* state) const {
  if (inside_.What != OpenBlock::Kind::Codes) return false;
  state->Final = inside_.Final;
  state->Dynamic = inside_.Dynamic;
  if (inside_.Dynamic) state->Tables = dynamic_;
  return true;
}

void DeflateDecoder::EnterBlock(const BlockState& state) {
  Reset();
  inside_.What = OpenBlock::Kind::Codes;
  inside_.Final = state.Final;
  inside_.Dynamic = state.Dynamic;
  if (state.Dynamic) dynamic_ = state.Tables;
}

bool DeflateDecoder::BlockState::SameAs(const BlockState& other) const {
  return Final == other.Final && Dynamic == other.Dynamic &&
         (!Dynamic || std::memcmp(&Tables, &other.Tables, sizeof Tables) == 0);
}

DeflateDecoder::Stop DeflateDecoder::Decode(const uint8_t* in, size_t n, uint64_t bit, uint8_t* out,
                                            size_t at, size_t room, const uint8_t* window,
                                            size_t window_length, uint64_t stop_bit, size_t fill) {
  return Run<Mode::Write>(in, n, bit, stop_bit, out, at, room, window, window_length, fill).At;
}

DeflateDecoder::Stop DeflateDecoder::Compare(const uint8_t* in, size_t n, const uint8_t* data,
                                             size_t data_length) {
  return Run<Mode::Compare>(in, n, 0, UINT64_MAX, const_cast<uint8_t*>(data), 0, data_length,
                            nullptr, 0, SIZE_MAX)
      .At;
}

DeflateDecoder::Speculation DeflateDecoder::Speculate(const uint8_t* in, size_t n, uint64_t bit,
                                                      uint64_t stop_bit, uint16_t* out,
                                                      size_t room) {
  return Run<Mode::Speculate>(in, n, bit, stop_bit, out, 0, room, nullptr, 0, SIZE_MAX);
}

bool NoReference(const uint16_t* symbols, size_t from, size_t to) {
  return AfterLastReference(symbols, from, to, SIZE_MAX) == SIZE_MAX;
}

bool SymbolResolver::Resolve(const uint16_t* symbols, size_t n, const uint8_t* window,
                             size_t window_length, uint8_t* out) {
  if (window_length > WindowBytes) {
    window += window_length - WindowBytes;
    window_length = WindowBytes;
  }
  // The references below `least` lie before the window. One pass checks them all, one more
  // resolves by table: a load per symbol and no branch, whatever the mix of bytes and references.
  const auto least = static_cast<uint16_t>(WindowBytes - window_length);
  constexpr uint32_t Symbols = FirstReference + WindowBytes;
  unsigned bad = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint16_t s = symbols[k];
    bad |= static_cast<unsigned>(s >= Symbols) |
           static_cast<unsigned>(static_cast<uint16_t>(s - FirstReference) < least);
  }
  if (bad != 0) return false;
  static_assert(sizeof table_ == Symbols);
  for (uint32_t v = 0; v < FirstReference; ++v) table_[v] = static_cast<uint8_t>(v);
  // An empty window may come as a null pointer, which memcpy must not be given even for nothing.
  if (window_length > 0) std::memcpy(table_ + FirstReference + least, window, window_length);
  // Eight bytes to a store: a loop of a load, a store and a count per byte ran as fast as where
  // it happened to lie in the code let it (a third slower across a line of the cache).
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t bytes = 0;
    for (unsigned j = 0; j < 8; ++j) bytes |= uint64_t{table_[symbols[k + j]]} << (8 * j);
    Store64Le(out + k, bytes);
  }
  for (; k < n; ++k) out[k] = table_[symbols[k]];
  return true;
}

}  // namespace kelvaro
