// The two texts of the container's readable notice that are ours to choose. The header framing
// code checks at compile time that each fits its 78-character line.
#pragma once

#include <string_view>

namespace kelvaro {

inline constexpr std::string_view NoticeToolAddress = "https://kelvaro.example/";
inline constexpr std::string_view NoticeCredit =
    "Kelvaro by the Kelvaro developers - SEAL 3.0 and zlib";

}  // namespace kelvaro
