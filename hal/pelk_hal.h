// Board layer of the Pelk units (fsu_model "pelk" and "pelk2"). Another
// program publishes the inputs in a System V shared-memory segment, which
// this board attaches once and only reads; outputs are switched by running
// the unit's relay script with the output number and the value.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "hal/fsu_base_hal.h"

class PelkHAL : public FsuBaseHAL {
public:
    static constexpr std::size_t kSegmentSize = 4096;
    static const char kRelayScript[];  // "/home/idu_script/srelay"
    // Output numbers the script is run for: index 0..kMaxOutputIndex.
    static constexpr int kMaxOutputIndex = 254;

    // The segment's keys, tried in this order.
    static std::vector<key_t> DefaultKeys();

    explicit PelkHAL(std::vector<key_t> keys = DefaultKeys());
    ~PelkHAL() override;

    bool Attached() const;
    int Di2Mode() const { return di2_mode_; }
    int Di3Mode() const { return di3_mode_; }

    // Takes the "mode" of the DI entries with index 2 and 3, then parses
    // the description as the base board does.
    int ParseConfig(Json::Value config) override;
    // Runs the relay script with index+1 and the value and waits for it: 0
    // once it ran (its exit status is its own), -1 with a message when it
    // could not be started, and -1 for a value other than '0'/'1' or an
    // index outside 0..254.
    int WriteDO(int index, char value) override;
    // DI 0..3 from the segment (active low). Always 0.
    int SampleDI() override;
    int SampleDO() override { return 0; }
    // AI 0..11 from the segment's floats. Always 0.
    int SampleAI() override;

private:
    int shm_id_ = -1;
    const volatile unsigned char* shm_ = nullptr;
    int di2_mode_ = 0;
    int di3_mode_ = 0;
};
