/*
 * Judges a stream by where the decoder's comparing run stopped.
 */
#include "zstream/deflate_check.h"

namespace kelvaro {

bool DeflateCheck::Check(const uint8_t* stream, size_t length, const uint8_t* data,
                         size_t data_length, DeflateEnds* ends) {
  const DeflateDecoder::Stop stop = decoder_.Compare(stream, length, data, data_length);
  // Matching only a prefix of data fails too, and leaves ends untouched.
  if (!stop.Final || stop.Wrote != data_length) return false;
  ends->FinalHeaderBit = stop.HeaderBit;
  ends->EndBit = stop.Bit;
  return true;
}

}  // namespace kelvaro
