/*
 * Lenient text-to-number conversions for rule fields, and the plain decimal text a value takes
 * when it is put into a script. ReadMagnitude reads optional space, a sign, a base prefix and then
 * digits up to the first character that is no digit of the base. It accumulates in 64 bits and
 * flags when the magnitude passes 32 bits. The integer parsers differ only in how they treat no
 * digits, overflow and a minus sign. Nothing here throws: bad text gives 0 or a saturated value,
 * except ParseStoul32, which returns false.
 */
#include "core/dynamic_numbers.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tav::rules {

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 is above any base up to 36, so any other character ends the digit loop.
    return 99;
}

// The magnitude of the leading number: digits found, and whether it went
// beyond 32 bits.
struct Magnitude {
    uint64_t value = 0;
    bool negative = false;
    bool digits = false;
    bool overflow = false;
};

Magnitude ReadMagnitude(const std::string& text, int base) {
    Magnitude m;
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) m.negative = text[i++] == '-';
    if (base == 0 || base == 16) {
        // The prefix counts only when a hex digit follows it. With base 0, "0xg" reads as octal
        // "0" and stops at 'x', giving 0 with digits found.
        const bool hex_prefix = i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
                                DigitValue(text[i + 2]) < 16;
        if (hex_prefix) {
            base = 16;
            i += 2;
        } else if (base == 0) {
            base = (i < text.size() && text[i] == '0') ? 8 : 10;
        }
    }
    for (; i < text.size(); ++i) {
        const int d = DigitValue(text[i]);
        if (d >= base) break;
        m.digits = true;
        if (!m.overflow) {
            m.value = m.value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            // Accumulation stops once past 32 bits, so the 64-bit value cannot wrap, while later
            // digits are still consumed.
            if (m.value > 0xFFFFFFFFull) m.overflow = true;
        }
    }
    return m;
}

}  // namespace

uint32_t ParseUnsigned32(const std::string& text, int base) {
    const Magnitude m = ReadMagnitude(text, base);
    if (!m.digits) return 0;
    if (m.overflow) return 0xFFFFFFFFu;
    const uint32_t v = static_cast<uint32_t>(m.value);
    // A minus sign wraps the value, so "-1" gives 4294967295.
    return m.negative ? static_cast<uint32_t>(0u - v) : v;
}

int32_t ParseSigned32(const std::string& text) {
    const Magnitude m = ReadMagnitude(text, 10);
    if (!m.digits) return 0;
    if (m.negative) {
        // The magnitude 2147483648 is still allowed, because it is exactly the int32 minimum.
        if (m.overflow || m.value > 2147483648ull) return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>(-static_cast<int64_t>(m.value));
    }
    if (m.overflow || m.value > 2147483647ull) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(m.value);
}

bool ParseStoul32(const std::string& text, uint32_t& value) {
    const Magnitude m = ReadMagnitude(text, 10);
    if (!m.digits || m.overflow) return false;
    const uint32_t v = static_cast<uint32_t>(m.value);
    value = m.negative ? static_cast<uint32_t>(0u - v) : v;
    return true;
}

float ParseFloat(const std::string& text) {
    const double d = std::strtod(text.c_str(), nullptr);
    // strtod gives 0 for text with no number. A finite value beyond float range saturates, so
    // "1e39" gives +infinity.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX))
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

std::string FormatRuleValue(float value) {
    if (std::isnan(value)) return "(0/0)";
    if (std::isinf(value)) return value > 0 ? "(1/0)" : "(-1/0)";
    // Nine significant digits and the exponent, then laid out in plain decimal.
    char buffer[64];
    // For 0.1f this prints "1.00000001e-01", which gives the digits "100000001" and exponent -1,
    // so the result is "0.100000001". For 1500.0f the digits trim to "15" with exponent 3, padded
    // to "1500".
    std::snprintf(buffer, sizeof buffer, "%.8e", static_cast<double>(value));
    std::string text(buffer);
    std::string sign;
    if (text[0] == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    const size_t e = text.find('e');
    std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
    const int exponent = std::atoi(text.c_str() + e + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out;
    if (exponent >= 0) {
        const size_t integer = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= integer) {
            out = digits + std::string(integer - digits.size(), '0');
        } else {
            out = digits.substr(0, integer) + "." + digits.substr(integer);
        }
    } else {
        out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return sign + out;
}

}  // namespace tav::rules
