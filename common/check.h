// Checks of the code's own contracts (a piece's legal stage changes, an arena's split): on in
// the sanitizer, thread-sanitizer and fuzzing builds, which define KELVARO_CHECKED, and compiled
// out of a release build, where they cost nothing.
#pragma once

namespace kelvaro {

// Says which check failed and where, then aborts.
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

}  // namespace kelvaro

#if defined(KELVARO_CHECKED)
#define KELVARO_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::kelvaro::CheckFailed(#condition, __FILE__, __LINE__))
#else
#define KELVARO_CHECK(condition) static_cast<void>(0)
#endif
