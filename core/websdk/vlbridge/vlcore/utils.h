// Small state-less helpers of the bridge: the random user name of a connection string,
// registry reads and the splitting of ";"-separated text.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "vlplatform/registry.h"

namespace vlcore {

// 8 random bytes as 11 base64url characters without padding. Throws std::runtime_error
// "Cannot generate random: %d" when the random source fails.
bool generateRandomUserName(std::string& out);

// The pieces of text between ";" separators, empty ones included; no empty last piece
// after a final separator, none for an empty text. Appended to out.
void splitString(const std::string& text, std::vector<std::string>& out);

namespace registry {

// A REG_SZ or REG_EXPAND_SZ value (not expanded) up to its first zero unit; false (out
// unchanged) for a missing key or value, another type, or an empty string. Never throws.
bool readStringValue(vl::RegHive root, std::u16string_view subkey, std::u16string_view name, std::u16string& out);

// The names of the subkeys of HKLM\path in enumeration order (names of at most 258
// units; longer ones are passed over). False, with out empty, when the key cannot be
// opened. Stops at the first error other than "more data". Never throws.
bool enumerateSubKeys(std::u16string_view path, std::vector<std::u16string>& out);

}  // namespace registry
}  // namespace vlcore
