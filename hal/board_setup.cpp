#include "hal/board_setup.h"

#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>

#include <json/reader.h>

#include "hal/board_model.h"
#include "hal/fsu_base_hal.h"

namespace tav {
namespace {

// The reader throws instead of failing when the nesting runs past its stack
// limit; a description it cannot take is unreadable either way.
bool ParseDescription(const std::string& text, Json::Value& root) {
    try {
        Json::Reader reader;
        return reader.parse(text, root, true);
    } catch (const std::exception&) {
        return false;
    }
}

// A serial port the description names at an index the port registry does
// not serve could never be opened; say so once, naming the entry, instead
// of leaving a device on that port to fail without a word.
void ReportUnservedPorts(const FsuBaseHAL& board) {
    for (const auto& entry : board.SPPaths()) {
        if (entry.first >= 0 && entry.first < kSerialPortIndexes) continue;
        std::cout << "Board description: SP entry index " << entry.first << " (\"" << entry.second
                  << "\") is outside the serial ports 0.." << kSerialPortIndexes - 1 << " and is not used"
                  << std::endl;
    }
}

}  // namespace

BoardSetUp SetUpBoard(const std::string& fsu_model) {
    const BoardModel& row = FindBoardModel(fsu_model);
    BoardSetUp result;
    result.board = row.create();
    result.serial_ports = row.serial_ports;
    if (row.board_name != nullptr) result.board->SetBoardName(row.board_name);

    if (row.auto_detect) {
        result.board->AutoDetect();  // its result carries nothing
        return result;
    }

    const std::string file_name = fsu_model + "_config.json";
    std::ifstream in(file_name);
    std::cout << file_name << std::endl;
    if (!in) {
        std::cout << "FSU Config file not found!" << std::endl;
        result.ok = false;
        result.exit_status = 1;
        return result;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::cout << text << std::endl;
    Json::Value root;
    if (!ParseDescription(text, root)) {
        std::cout << "Parse FSU Config Failed!" << std::endl;
        result.ok = false;
        result.exit_status = 1;
        return result;
    }
    if (result.board->ParseConfig(root) == 0)
        std::cout << "Load FSU Config OK!" << std::endl;
    else
        std::cout << "Load FSU Config Failed!" << std::endl;
    ReportUnservedPorts(*result.board);
    return result;
}

}  // namespace tav
