// Where the DI/AI refresh of DevManager hands its status reports.
//
// The driver manager sits above the serial layer in the link graph, so the
// refresh reaches it through this narrow interface: the driver manager
// implements it (telling the door controllers, feeding the DI and AI
// devices and sending the status frame to the central server) and start-up
// installs it with DevManager::SetIODataSink. Until one is installed every
// report counts as not handed on and is offered again at the next cycle.
#pragma once

class IODataSink {
public:
    virtual ~IODataSink() = default;
    // One status report of the board's own inputs: di_count DI characters
    // and ai_count scaled AI values, in input order (always 12 and 8).
    // Non-zero: the report was handed on and counts as sent; zero: it is
    // offered again at the next cycle. Called on a sample thread; no other
    // refresh cycle starts before it returns. The arrays are valid during
    // the call only.
    virtual int ProcessIOData(const char* di, int di_count, const unsigned short* ai,
                              int ai_count) = 0;
};
