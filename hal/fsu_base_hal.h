// The board layer: the one place where the daemon touches the unit's own
// digital inputs (DI), analogue inputs (AI), digital outputs (DO) and the
// device nodes of its serial, SPI, CAN and I2C interfaces.
//
// FsuBaseHAL is both the interface every board variant offers (the ten
// virtual operations, in this order) and the implementation for boards
// whose channels are files holding decimal text: sysfs attributes of the
// board driver, or GPIO value files.
//
// Exactly one board object exists (gHAL). Its path maps are filled once at
// start-up (AutoDetect or ParseConfig) and only read afterwards; the
// caches are written by the sampling operations and read from many
// threads, always under cache_mutex_.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <json/value.h>

class FsuBaseHAL {
public:
    using PathMap = std::map<int, std::string>;

    FsuBaseHAL();

    // Fills the DI, DO, AI, SP, SPI, CAN and I2C path maps from the board
    // driver's tree "/sys/unicom_su/" and from "/dev/". Always 0.
    virtual int AutoDetect();
    // Fills the seven path maps from a parsed board description and prints
    // "Parse OK". 0 when accepted; non-zero when the top level is not an
    // object (nothing is taken from it then).
    virtual int ParseConfig(Json::Value config);
    // '0' or '1' as last sampled; -1 for an index without a cached value.
    virtual std::int8_t GetDI(int index);
    // Low byte of the last sampled DO number; -1 without a cached value.
    virtual std::int8_t GetDO(int index);
    // Last sampled value; -1.0 without a cached value.
    virtual float GetAI(int index);
    // Writes the character to the output's file through SPGpio.
    // -1 for an index without a DO file, else SPGpio::writeGpio's result.
    virtual int WriteDO(int index, char value);
    // SampleDI then SampleAI. Always 0.
    virtual int Sample();
    // Refreshes the DI cache, then calls SampleDO. Always 0.
    virtual int SampleDI();
    virtual int SampleDO();
    virtual int SampleAI();

    // Declared after the ten operations so that they keep the first ten
    // slots of the virtual table; tests and board variants are destroyed
    // through this base.
    virtual ~FsuBaseHAL();

    // The file's text up to its first NUL (at most 4096 bytes), or "-1"
    // after printing "读取 <path> 失败！" when it cannot be opened.
    std::string ReadSysFile(const char* path);
    // Device node of a serial port; "" when the board has none.
    std::string GetSPDevName(int index);
    // Compact JSON of the three caches plus "\n":
    // {"AI":{...},"DI":{...},"DO":{...}}
    std::string ToJson();

    // "unicom_su" unless a variant or start-up names the board otherwise;
    // the serial ports drive their lines differently on "dgm" and "pelk2".
    const std::string& BoardName() const { return board_name_; }
    void SetBoardName(const std::string& name) { board_name_ = name; }

    const PathMap& DIPaths() const { return di_paths_; }
    const PathMap& DOPaths() const { return do_paths_; }
    const PathMap& AIPaths() const { return ai_paths_; }
    const PathMap& SPPaths() const { return sp_paths_; }
    const PathMap& SPIPaths() const { return spi_paths_; }
    const PathMap& CANPaths() const { return can_paths_; }
    const PathMap& I2CPaths() const { return i2c_paths_; }

    FsuBaseHAL(const FsuBaseHAL&) = delete;
    FsuBaseHAL& operator=(const FsuBaseHAL&) = delete;

protected:
    // Stores one sampled value under the cache lock; variants that sample
    // their own way use these too.
    void StoreDI(int index, std::int16_t value);
    void StoreDO(int index, std::int16_t value);
    void StoreAI(int index, float value);

    std::string board_name_;
    std::map<int, std::int16_t> di_cache_;
    std::map<int, std::int16_t> do_cache_;
    std::map<int, float> ai_cache_;
    PathMap di_paths_;
    PathMap do_paths_;
    PathMap ai_paths_;
    PathMap sp_paths_;
    PathMap spi_paths_;
    PathMap can_paths_;
    PathMap i2c_paths_;
    // Guards the three caches; held only for a map access, never around
    // file I/O.
    std::mutex cache_mutex_;
};
