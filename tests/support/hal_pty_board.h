// Serial ports of a board that are pseudo-terminals.
//
// Each line is a new pty linked as a device node under the fake root
// (such as "/dev/ttyTEST0"); the board is then given one "SP" entry per
// line, so opening port `index` opens that pty's slave end.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <json/value.h>

#include "hal/fsu_base_hal.h"
#include "support/serial_pty.h"

namespace tavtest {

class PtyBoardLines {
public:
    // The usual node of port `index`: "/dev/ttyTEST<index>".
    static std::string TestNode(int index) { return "/dev/ttyTEST" + std::to_string(index); }

    // A new pty for port `index`, linked as `node` (replacing any line the
    // port had).
    PtyPair& Add(int index, const std::string& node) {
        auto line = std::make_unique<PtyPair>();
        line->LinkAs(node);
        auto& slot = lines_[index];
        slot = {node, std::move(line)};
        return *slot.second;
    }
    PtyPair& Add(int index) { return Add(index, TestNode(index)); }

    PtyPair& operator[](int index) { return *lines_.at(index).second; }

    // Gives `board` one "SP" entry per line, quietly (the board prints what
    // it reads).
    void Describe(FsuBaseHAL& board) const {
        Json::Value sp(Json::arrayValue);
        for (const auto& [index, line] : lines_) {
            Json::Value entry;
            entry["index"] = index;
            entry["dev"] = line.first;
            sp.append(entry);
        }
        Json::Value config(Json::objectValue);
        config["SP"] = sp;
        testing::internal::CaptureStdout();
        board.ParseConfig(config);
        testing::internal::GetCapturedStdout();
    }

private:
    std::map<int, std::pair<std::string, std::unique_ptr<PtyPair>>> lines_;
};

}  // namespace tavtest
