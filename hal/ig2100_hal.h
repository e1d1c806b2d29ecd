// Board layer of the IG2100 unit (fsu_model "ig2100"). Channels, outputs
// and serial nodes come from the board description like on the base board;
// the inputs are decoded this board's way and the analogue inputs come from
// two fixed driver files instead of the AI path map: the SPI ADC (one
// channel per line) and the I2C sensor at bus 0, address 0x40.
#pragma once

#include "hal/fsu_base_hal.h"

class IG2100HAL : public FsuBaseHAL {
public:
    static const char kAdcFile[];
    static const char kSensorFile[];

    IG2100HAL() = default;

    // DI 2..5: '1' while the reading is at most 15000; every other input is
    // inverted ('1' for 0). Outputs are not sampled. Always 0.
    int SampleDI() override;
    // AI from the ADC file (channel 1..50 -> channel-1, above 50 ->
    // channel-43, reading/1000) and the sensor file (61..68 -> 12,14,..26,
    // 71..78 -> 13,15,..27, reading/100). Always 0.
    int SampleAI() override;

    // A pair of readings r into AI index and index+1 as
    // ((r/100)+40)*5/120; 0.0 for both when the file is unreadable or does
    // not hold exactly two words. Always 0.
    int ReadWords(int index, const char* path);
};
