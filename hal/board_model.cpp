#include "hal/board_model.h"

#include "hal/fsu_base_hal.h"

namespace tav {
namespace {

FsuBaseHAL* MakeBaseBoard() { return new FsuBaseHAL(); }

// The variant boards run on the base board until their own layers exist;
// each row then names its class's factory instead of MakeBaseBoard.
const BoardModel kBoardModels[] = {
    {"unicom_su", MakeBaseBoard, nullptr, 26, true},
    {"pelk", MakeBaseBoard, "pelk", 26, false},
    {"pelk2", MakeBaseBoard, "pelk2", 26, false},
    {"ig2100", MakeBaseBoard, nullptr, 26, false},
    {"ig2000", MakeBaseBoard, nullptr, 26, false},
    {"eisu", MakeBaseBoard, nullptr, 4, false},
    {"dgm", MakeBaseBoard, "dgm", 8, false},
    {"hejia", MakeBaseBoard, "hejia", 26, false},
    {nullptr, MakeBaseBoard, nullptr, 26, false},
};

}  // namespace

const BoardModel& FindBoardModel(const std::string& fsu_model) {
    for (const BoardModel& row : kBoardModels) {
        if (row.model == nullptr || fsu_model == row.model) return row;
    }
    return kBoardModels[std::size(kBoardModels) - 1];
}

int BoardSerialPorts(const std::string& fsu_model) { return FindBoardModel(fsu_model).serial_ports; }

}  // namespace tav
