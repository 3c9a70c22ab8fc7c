// What the processor offers beyond its architecture's baseline, asked of it once, for the code
// built for those instructions beside the portable code (the keystream's and the decoder's).
// Always false on processors other than x86.
#pragma once

namespace kelvaro {

inline bool ProcessorHasAvx2() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

inline bool ProcessorHasBmi2() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  static const bool has = __builtin_cpu_supports("bmi2");
  return has;
#else
  return false;
#endif
}

}  // namespace kelvaro
