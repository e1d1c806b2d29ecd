// Number conversions of the dynamic rules, with the results a 32-bit unit
// gives (its long is 32 bits wide), whatever the build's word size.
#pragma once

#include <cstdint>
#include <string>

namespace tav::rules {

// strtoul of a 32-bit unit: leading white space and one sign skipped; base
// 0 reads "0x" as hexadecimal and a leading 0 as octal; stops at the first
// character that does not fit; no digits give 0; beyond 32 bits gives
// 4294967295; a minus sign negates modulo 2^32.
uint32_t ParseUnsigned32(const std::string& text, int base);

// strtol in base 10 of a 32-bit unit: saturates at the int32 range; no
// digits give 0.
int32_t ParseSigned32(const std::string& text);

// std::stoul in base 10 of a 32-bit unit. False where stoul throws: the
// text has no leading number, or it is beyond 32 bits.
bool ParseStoul32(const std::string& text, uint32_t& value);

// strtod narrowed to float; a finite value beyond the float range becomes
// an infinity of its sign, text without a number 0.
float ParseFloat(const std::string& text);

// A value as it is put into a script: plain decimal with nine significant
// digits (never exponent form, which the language cannot read); NaN and
// the infinities as small expressions that evaluate to them.
std::string FormatRuleValue(float value);

}  // namespace tav::rules
