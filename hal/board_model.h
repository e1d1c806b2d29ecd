// The board-model table: which board object, which board name and how many
// serial ports each value of the option fsu_model stands for.
//
// Board variants plug in by naming their own factory in their row of
// board_model.cpp; the rows, their order and the way start-up uses them
// stay as they are.
#pragma once

#include <string>

class FsuBaseHAL;

namespace tav {

// Serial port indexes (0-based) the unit's port registry serves: 0..28.
// The largest board has 26 ports; the serial monitor names ports 1..29.
constexpr int kSerialPortIndexes = 29;

struct BoardModel {
    // Compared exactly (case matters); nullptr marks the last row, which
    // takes every other value (the default "tavedge" included).
    const char* model;
    FsuBaseHAL* (*create)();
    // Replaces the board object's own name; nullptr keeps it.
    const char* board_name;
    int serial_ports;
    // Channels come from AutoDetect; no board description file is read.
    bool auto_detect;
};

// The first row whose model equals `fsu_model`, else the last row.
const BoardModel& FindBoardModel(const std::string& fsu_model);

// Number of serial ports of a model: 4 for "eisu", 8 for "dgm", else 26.
int BoardSerialPorts(const std::string& fsu_model);

}  // namespace tav
