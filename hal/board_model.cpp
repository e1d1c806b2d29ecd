/*
 * Maps each fsu_model value to a board row: a factory that creates the board object, an optional
 * replacement board name, a serial port count and whether channels are auto-detected. The nullptr
 * row at the end catches every other value.
 */
#include "hal/board_model.h"

#include "hal/aidido_hal.h"
#include "hal/dgm_hal.h"
#include "hal/fsu_base_hal.h"
#include "hal/hejia_hal.h"
#include "hal/ig2100_hal.h"
#include "hal/pelk_hal.h"

namespace tav {
namespace {

FsuBaseHAL* MakeBaseBoard() { return new FsuBaseHAL(); }
FsuBaseHAL* MakePelk() { return new PelkHAL(); }
FsuBaseHAL* MakeIG2100() { return new IG2100HAL(); }
FsuBaseHAL* MakeIG2000() { return new IG2000HAL(); }
FsuBaseHAL* MakeEISU() { return new EISUHAL(); }
FsuBaseHAL* MakeDGM() { return new DGMHAL(); }
FsuBaseHAL* MakeHeJia() { return new HeJiaHAL(); }

const BoardModel kBoardModels[] = {
    {"unicom_su", MakeBaseBoard, nullptr, 26, true},
    {"pelk", MakePelk, "pelk", 26, false},
    {"pelk2", MakePelk, "pelk2", 26, false},
    {"ig2100", MakeIG2100, nullptr, 26, false},
    {"ig2000", MakeIG2000, nullptr, 26, false},
    {"eisu", MakeEISU, nullptr, 4, false},
    {"dgm", MakeDGM, "dgm", 8, false},
    {"hejia", MakeHeJia, "hejia", 26, false},
    {nullptr, MakeBaseBoard, nullptr, 26, false},
};

}  // namespace

const BoardModel& FindBoardModel(const std::string& fsu_model) {
    for (const BoardModel& row : kBoardModels) {
        // The nullptr test comes first because comparing a std::string with a null pointer is
        // undefined; that row ends the search, so an unknown value such as "x" gets the base
        // board.
        if (row.model == nullptr || fsu_model == row.model) return row;
    }
    return kBoardModels[std::size(kBoardModels) - 1];
}

int BoardSerialPorts(const std::string& fsu_model) { return FindBoardModel(fsu_model).serial_ports; }

}  // namespace tav
