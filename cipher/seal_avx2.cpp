#include "cipher/seal_avx2.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "common/byte_order.h"
#include "common/processor_features.h"

namespace kelvaro {

#define KELVARO_AVX2 __attribute__((target("avx2")))

namespace {

KELVARO_AVX2 inline __m256i Rotr9(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 9), _mm256_slli_epi32(x, 23));
}

// P holds byte offsets into T, as SEAL looks T up.
#define T_AT(P) _mm256_i32gather_epi32(reinterpret_cast<const int*>(T), P, 1)
#define ADD(x, y) _mm256_add_epi32(x, y)
#define XOR(x, y) _mm256_xor_si256(x, y)
#define AND(x, y) _mm256_and_si256(x, y)

}  // namespace

bool SealAvx2Available() { return ProcessorHasAvx2(); }

// Lane k of group g holds quarter k % 4 of the block for index + 2g + k / 4. One gather serves
// eight lanes, and the groups' chains overlap, hiding the gathers' latency: two groups run at
// 1.6 times the speed of one, three at 2.
KELVARO_AVX2 void SealGenerateBlocksAvx2(const SealContext& context, uint32_t index, uint8_t* out) {
  constexpr int G = SealAvx2Blocks / 2;
  const uint32_t* T = context.T;
  const uint32_t* S = context.S;
  const uint32_t* R = context.R;
  __m256i A[G], B[G], C[G], D[G], N1[G], N2[G], N3[G], N4[G], P[G], Q[G];
  const __m256i mask = _mm256_set1_epi32(0x7FC);
  for (int g = 0; g < G; ++g) {
    alignas(32) uint32_t a[8], b[8], c[8], d[8];
    for (int k = 0; k < 8; ++k) {
      const uint32_t n = index + static_cast<uint32_t>(2 * g + k / 4);
      const int l = k % 4;
      a[k] = n ^ R[4 * l];
      b[k] = Rotr<8>(n) ^ R[4 * l + 1];
      c[k] = Rotr<16>(n) ^ R[4 * l + 2];
      d[k] = Rotr<24>(n) ^ R[4 * l + 3];
    }
    A[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(a));
    B[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(b));
    C[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(c));
    D[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(d));
    for (int pass = 0; pass < 3; ++pass) {
      if (pass == 2) {
        N1[g] = D[g];
        N2[g] = B[g];
        N3[g] = A[g];
        N4[g] = C[g];
      }
      __m256i p;
      p = AND(A[g], mask);
      B[g] = ADD(B[g], T_AT(p));
      A[g] = Rotr9(A[g]);
      p = AND(B[g], mask);
      C[g] = ADD(C[g], T_AT(p));
      B[g] = Rotr9(B[g]);
      p = AND(C[g], mask);
      D[g] = ADD(D[g], T_AT(p));
      C[g] = Rotr9(C[g]);
      p = AND(D[g], mask);
      A[g] = ADD(A[g], T_AT(p));
      D[g] = Rotr9(D[g]);
    }
  }

  for (int i = 0; i < 64; ++i) {
    // clang-format off
#define LANES(stmt) for (int g = 0; g < G; ++g) { stmt; }
    LANES(P[g] = AND(A[g], mask);            B[g] = ADD(B[g], T_AT(P[g])); A[g] = Rotr9(A[g]); B[g] = XOR(B[g], A[g]))
    LANES(Q[g] = AND(B[g], mask);            C[g] = XOR(C[g], T_AT(Q[g])); B[g] = Rotr9(B[g]); C[g] = ADD(C[g], B[g]))
    LANES(P[g] = AND(ADD(P[g], C[g]), mask); D[g] = ADD(D[g], T_AT(P[g])); C[g] = Rotr9(C[g]); D[g] = XOR(D[g], C[g]))
    LANES(Q[g] = AND(ADD(Q[g], D[g]), mask); A[g] = XOR(A[g], T_AT(Q[g])); D[g] = Rotr9(D[g]); A[g] = ADD(A[g], D[g]))
    LANES(P[g] = AND(ADD(P[g], A[g]), mask); B[g] = XOR(B[g], T_AT(P[g])); A[g] = Rotr9(A[g]))
    LANES(Q[g] = AND(ADD(Q[g], B[g]), mask); C[g] = ADD(C[g], T_AT(Q[g])); B[g] = Rotr9(B[g]))
    LANES(P[g] = AND(ADD(P[g], C[g]), mask); D[g] = XOR(D[g], T_AT(P[g])); C[g] = Rotr9(C[g]))
    LANES(Q[g] = AND(ADD(Q[g], D[g]), mask); A[g] = ADD(A[g], T_AT(Q[g])); D[g] = Rotr9(D[g]))
#undef LANES
    // clang-format on
    const __m256i s0 = _mm256_set1_epi32(static_cast<int>(S[4 * i]));
    const __m256i s1 = _mm256_set1_epi32(static_cast<int>(S[4 * i + 1]));
    const __m256i s2 = _mm256_set1_epi32(static_cast<int>(S[4 * i + 2]));
    const __m256i s3 = _mm256_set1_epi32(static_cast<int>(S[4 * i + 3]));
    for (int g = 0; g < G; ++g) {
      const __m256i y0 = ADD(B[g], s0), y1 = XOR(C[g], s1), y2 = ADD(D[g], s2), y3 = XOR(A[g], s3);
      // Transpose so that each lane's four words lie together: u[l] holds lane l in its low
      // half and lane l + 4 in its high half.
      const __m256i t0 = _mm256_unpacklo_epi32(y0, y1), t1 = _mm256_unpackhi_epi32(y0, y1);
      const __m256i t2 = _mm256_unpacklo_epi32(y2, y3), t3 = _mm256_unpackhi_epi32(y2, y3);
      const __m256i u[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                            _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
      for (int l = 0; l < 4; ++l) {
        uint8_t* o = out + 2 * SealBlockBytes * g + 1024 * l + 16 * i;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(u[l]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + SealBlockBytes),
                         _mm256_extracti128_si256(u[l], 1));
      }
      // Even i here are the published description's odd rounds.
      const __m256i n1 = (i & 1) ? N3[g] : N1[g], n2 = (i & 1) ? N4[g] : N2[g];
      A[g] = ADD(A[g], n1);
      B[g] = ADD(B[g], n2);
      C[g] = XOR(C[g], n1);
      D[g] = XOR(D[g], n2);
    }
  }
}

}  // namespace kelvaro

#else  // other processors: no vector path, SealXor keeps to the portable one

#include <cstdlib>

namespace kelvaro {

bool SealAvx2Available() { return false; }

// Never called: SealXor asks SealAvx2Available() first.
void SealGenerateBlocksAvx2(const SealContext&, uint32_t, uint8_t*) { std::abort(); }

}  // namespace kelvaro

#endif
