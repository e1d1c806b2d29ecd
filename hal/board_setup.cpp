#include "hal/board_setup.h"

#include <fstream>
#include <iostream>
#include <iterator>

#include <json/reader.h>

#include "hal/board_model.h"
#include "hal/fsu_base_hal.h"

namespace tav {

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
    Json::Reader reader;
    if (!reader.parse(text, root, true)) {
        std::cout << "Parse FSU Config Failed!" << std::endl;
        result.ok = false;
        result.exit_status = 1;
        return result;
    }
    if (result.board->ParseConfig(root) == 0)
        std::cout << "Load FSU Config OK!" << std::endl;
    else
        std::cout << "Load FSU Config Failed!" << std::endl;
    return result;
}

}  // namespace tav
