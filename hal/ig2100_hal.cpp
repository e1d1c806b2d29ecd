/*
 * Decodes the IG2100's inputs from text files written by its drivers. Each file is read whole with
 * ReadSysFile, cut into lines and then into whitespace-separated words, and only lines of exactly
 * four words are used. The second word names the channel and the third holds the reading, which is
 * scaled and stored only when it fits a float. Digital inputs come from the base board's di_paths_
 * map.
 */
#include "hal/ig2100_hal.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

const char IG2100HAL::kAdcFile[] =
    "/sys/devices/platform/ahb/ahb:apb/f8028000.flexcom/f8028400.spi/spi_master/spi0/spi0.0/"
    "fsu_spi_adc_data";
const char IG2100HAL::kSensorFile[] = "/sys/devices/platform/i2c@0/i2c-0/0-0040/dhti_data";

namespace {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    // Splits on runs of whitespace, so empty text gives no words.
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Every line of the text, the last one also without a line feed.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final line feed adds no empty line, and empty text gives no lines at all.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A reading that would not survive as a float (nan, inf, out of range).
bool Storable(double value) {
    return std::isfinite(value) && std::fabs(value) <= std::numeric_limits<float>::max();
}

}  // namespace

int IG2100HAL::SampleDI() {
    for (const auto& [index, path] : di_paths_) {
        const std::string text = ReadSysFile(path.c_str());
        // Text that is unreadable or not numeric converts to 0, which makes an ordinary input read
        // '1'.
        const long n = std::strtol(text.c_str(), nullptr, 10);
        const bool level_input = index >= 2 && index <= 5;
        // For DI 2..5 a reading of 15000 gives '1' and 15001 gives '0'.
        const bool on = level_input ? n <= 15000 : n == 0;
        StoreDI(index, on ? '1' : '0');
    }
    return 0;
}

int IG2100HAL::SampleAI() {
    for (const std::string& line : Lines(ReadSysFile(kAdcFile))) {
        const std::vector<std::string> w = Words(line);
        if (w.size() != 4) continue;
        const long channel = std::strtol(w[1].c_str(), nullptr, 10);
        // A channel word of 0 or non-numeric text converts to 0, and that line is skipped.
        if (channel == 0) continue;
        const double value = std::strtod(w[2].c_str(), nullptr) / 1000;
        if (!Storable(value)) continue;
        // Channel 3 goes to AI 2 and channel 51 to AI 8, so a reading of 2500 on channel 51 stores
        // 2.5 in AI 8.
        StoreAI(static_cast<int>(channel <= 50 ? channel - 1 : channel - 43), static_cast<float>(value));
    }
    for (const std::string& line : Lines(ReadSysFile(kSensorFile))) {
        const std::vector<std::string> w = Words(line);
        if (w.size() != 4) continue;
        const long channel = std::strtol(w[1].c_str(), nullptr, 10);
        int index;
        // The two sensor ranges interleave: 61 goes to 12, 71 to 13, 62 to 14, up to 68 at 26 and
        // 78 at 27.
        if (channel >= 61 && channel <= 68)
            index = static_cast<int>(12 + 2 * (channel - 61));
        else if (channel >= 71 && channel <= 78)
            index = static_cast<int>(13 + 2 * (channel - 71));
        else
            continue;
        // A reading of 2350 stores 23.5.
        const double value = std::strtod(w[2].c_str(), nullptr) / 100;
        if (!Storable(value)) continue;
        StoreAI(index, static_cast<float>(value));
    }
    return 0;
}

int IG2100HAL::ReadWords(int index, const char* path) {
    const std::string text = ReadSysFile(path);
    const std::vector<std::string> w = Words(text);
    auto convert = [](const std::string& word) {
        // A word of 2000 gives ((2000/100)+40)*5/120 = 60*5/120 = 2.5.
        return ((std::strtod(word.c_str(), nullptr) / 100) + 40) * 5 / 120;
    };
    // On this path both indexes are overwritten with 0.0. On the other path a value that does not
    // fit a float leaves its old entry.
    if (text == "-1" || w.size() != 2) {
        StoreAI(index, 0.0f);
        StoreAI(index + 1, 0.0f);
        return 0;
    }
    const double first = convert(w[0]);
    const double second = convert(w[1]);
    if (Storable(first)) StoreAI(index, static_cast<float>(first));
    if (Storable(second)) StoreAI(index + 1, static_cast<float>(second));
    return 0;
}
