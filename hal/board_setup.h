// Start-up's board step: create the board object the board-model table
// names for fsu_model, then let it find its channels (AutoDetect, model
// "unicom_su") or hand it the board description file
// "<fsu_model>_config.json" from the working directory.
#pragma once

#include <string>

class FsuBaseHAL;

namespace tav {

struct BoardSetUp {
    // The new board object; set even when start-up must end, since the
    // object is made before its description file is opened.
    FsuBaseHAL* board = nullptr;
    int serial_ports = 0;
    // False when the description file cannot be opened or is not JSON;
    // start-up then ends with exit_status.
    bool ok = true;
    int exit_status = 0;
};

// Prints, on standard output: for "unicom_su" the AutoDetect lines; else
// the file name, then "FSU Config file not found!" (exit status 1), or the
// file's text and either "Parse FSU Config Failed!" (exit status 1) or the
// board's ParseConfig lines and "Load FSU Config OK!" / "Load FSU Config
// Failed!" (start-up goes on either way), then one line for each "SP" entry
// whose index the serial-port registry does not serve (kSerialPortIndexes).
BoardSetUp SetUpBoard(const std::string& fsu_model);

}  // namespace tav
