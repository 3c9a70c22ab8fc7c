// The key from the password must match an independent implementation byte for byte (the cyclic
// fill, the empty password left as typed, four chained compressions): a different key would make
// every existing container unreadable.
#include "keys/derive_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vectors.h"

namespace kelvaro {
namespace {

// The buffer as the prompt leaves it: the typed bytes, then zeros.
std::vector<uint32_t> KeyOf(const std::vector<uint8_t>& typed) {
  uint8_t buffer[PasswordCapacity] = {};
  if (!typed.empty()) std::memcpy(buffer, typed.data(), typed.size());
  Key key;
  std::memset(&key, 0xAB, sizeof key);
  KeyFromPassword(key, buffer);
  return std::vector<uint32_t>(key.Word, key.Word + 5);
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(KeyFromPassword, MatchesIndependentAnswers) {
  std::vector<uint8_t> password;
  int checked = 0;
  for (const auto& e : test::ReadVectorFile("derive-key.txt")) {
    if (e.name == "password") password = test::HexBytes(e.value);
    if (e.name == "key") {
      EXPECT_EQ(KeyOf(password), e.words) << e.value << " for password of " << password.size();
      ++checked;
    }
  }
  EXPECT_EQ(checked, 10);
}

TEST(KeyFromPassword, FillRules) {
  // A password and its repetitions give one key, as long as they fit the block.
  EXPECT_EQ(KeyOf(Bytes("ab")), KeyOf(Bytes("abab")));
  EXPECT_EQ(KeyOf(Bytes("abc")),
            KeyOf(Bytes("abcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabca")));
  EXPECT_NE(KeyOf(Bytes("ab")), KeyOf(Bytes("aba")));
  // A zero byte ends the password; what follows it is overwritten by the fill.
  EXPECT_EQ(KeyOf({'a', 'b', 0, 'c', 'd'}), KeyOf(Bytes("ab")));
  // A leading zero byte leaves the block as typed, which is not the empty password.
  EXPECT_NE(KeyOf({0, 'x'}), KeyOf({}));
  EXPECT_EQ(KeyOf({0}), KeyOf({}));
}

TEST(KeyFromPassword, LeavesThePasswordBufferAlone) {
  uint8_t buffer[PasswordCapacity] = {'p', 'w'};
  uint8_t copy[PasswordCapacity];
  std::memcpy(copy, buffer, sizeof copy);
  Key key;
  KeyFromPassword(key, buffer);
  EXPECT_EQ(std::memcmp(buffer, copy, sizeof copy), 0);
}

}  // namespace
}  // namespace kelvaro
