// The recording plug-in of the host tests: what the host did to it, read back through
// TestPluginGetReport (in-process tests) or the report file that DVBPLGClose writes to
// $VISTREL_TEST_PLUGIN_REPORT (tests of the host program).
// $VISTREL_TEST_PLUGIN_PACKS=0 keeps it from registering its pack callback at start.
#pragma once

#include <atomic>
#include <cstdint>

struct TestPluginReport {
    std::atomic<int> infoCalls{0};
    std::atomic<int> initCalls{0};
    std::atomic<int> callCalls{0};
    std::atomic<int> closeCalls{0};
    std::atomic<int> offWindowThread{0};  // exports or events that ran off the init thread
    std::atomic<uint64_t> packs{0};
    std::atomic<uint64_t> scrBackSteps{0};
    std::atomic<uint64_t> packBytes{0};
    std::atomic<int> events{0};
    std::atomic<int> channelChangeBegins{0};  // 0x80000100
    std::atomic<int> channelData{0};          // 0x80000101
    std::atomic<int> closesWindows{0};        // 0x80000001
    std::atomic<int> lastCurrentIndex{-1};    // from DVBParams at the last 0x80000101
    char lastChannelName[65] = {};
    std::atomic<uintptr_t> hostWindow{0};
};

typedef TestPluginReport* (*TestPluginGetReportFn)();
