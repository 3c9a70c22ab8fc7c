#include "inflate_differential.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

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

struct Outcome {
  Verdict End = Verdict::WantsMore;
  std::vector<uint8_t> Out;
  size_t Used = 0;               // input bytes, when it ended
  std::vector<bool> OnBoundary;  // after each piece used up
};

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
  const auto made = [&](size_t wrote) {
    o.Out.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(wrote));
  };
  d.Start(c.History.data(), c.History.size());
  size_t from = 0, wrote = 0;
  for (size_t end : Pieces(c)) {
    size_t used = from;
    for (;;) {
      const size_t room = std::min(room_step == 0 ? max_output : room_step, max_output - wrote);
      const auto s = d.Inflate(c.Stream.data() + used, end - used, out.data() + wrote, room);
      used += s.Used;
      wrote += s.Wrote;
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
        if (wrote == max_output) {
          o.End = Verdict::TooLong;
          made(wrote);
          return o;
        }
        continue;
      }
      break;  // InputUsed
    }
    o.OnBoundary.push_back(d.OnBoundary());
    from = end;
  }
  made(wrote);
  return o;
}

}  // namespace

std::string CompareWithZlib(const DifferentialCase& c, size_t max_output) {
  static auto zlib = std::make_unique<RawInflater>();
  static auto ours = std::make_unique<Inflater>();
  static bool ready = zlib->Prepare() && ours->Prepare();
  if (!ready) std::abort();
  static std::vector<uint8_t> out;
  const Outcome z = Run(*zlib, c, max_output, 0, out);
  const Outcome o = Run(*ours, c, max_output, c.Room, out);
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
  if (z.End == Verdict::Ended && z.Used != o.Used)
    return "ended at byte " + std::to_string(o.Used) + ", zlib at " + std::to_string(z.Used);
  if (z.End == Verdict::WantsMore && z.OnBoundary != o.OnBoundary)
    return "on a block boundary after other pieces";
  return "";
}

}  // namespace kelvaro::test
