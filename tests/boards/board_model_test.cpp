// Every row of the board-model table makes its own board class.
#include <memory>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "hal/aidido_hal.h"
#include "hal/board_model.h"
#include "hal/dgm_hal.h"
#include "hal/hejia_hal.h"
#include "hal/ig2100_hal.h"
#include "hal/pelk_hal.h"
#include "support/hal_fake_board.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Looks up each model string with FindBoardModel, builds its board through the row's create with
// stdout and stderr captured and thrown away, applies the row's board_name the way start-up does,
// then checks the built object's class and final name. Several models share a class (FsuBaseHAL,
// PelkHAL) and several end named "unicom_su", so class and name are checked apart.
TEST(BoardModels, EachModelMakesItsOwnBoard) {
    tavtest::FakeBoardTree tree;  // no driver node exists below the test root
    struct Case {
        const char* model;
        const std::type_info& type;
        const char* name;  // after start-up's renaming
    } cases[] = {
        {"unicom_su", typeid(FsuBaseHAL), "unicom_su"}, {"tavedge", typeid(FsuBaseHAL), "unicom_su"},
        {"ig2100", typeid(IG2100HAL), "unicom_su"},     {"ig2000", typeid(IG2000HAL), "unicom_su"},
        {"eisu", typeid(EISUHAL), "unicom_su"},         {"hejia", typeid(HeJiaHAL), "hejia"},
        {"dgm", typeid(DGMHAL), "dgm"},                 {"pelk", typeid(PelkHAL), "pelk"},
        {"pelk2", typeid(PelkHAL), "pelk2"},
    };
    for (const auto& c : cases) {
        const tav::BoardModel& row = tav::FindBoardModel(c.model);
        CaptureStdout();
        CaptureStderr();
        std::unique_ptr<FsuBaseHAL> board(row.create());
        GetCapturedStderr();
        GetCapturedStdout();
        // A null board_name keeps the class's own name; pelk and pelk2 share PelkHAL but end with
        // different names, so at least one of them takes its name from the row.
        if (row.board_name) board->SetBoardName(row.board_name);
        const FsuBaseHAL& made = *board;
        // typeid through the reference gives the built object's own class, so a row that built a
        // base board where a derived one is wanted fails here.
        EXPECT_EQ(typeid(made), c.type) << c.model;
        EXPECT_EQ(board->BoardName(), c.name) << c.model;
    }
}

}  // namespace
