// A plug-in for the host tests: it registers its callbacks like a real one and records
// everything the host hands it.
#include "test_plugin.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dvb_api.h"
#include "win32/windows.h"

namespace {

// The furthest read in onEvent, the name of entry 127 at 92 + 127 * 538 = 68418, ends at 68482 and
// so stays inside this room.
constexpr std::size_t kChannelBlockRoom = 69208;
constexpr uint64_t kClockModulus = uint64_t{1} << 33;

TestPluginReport report;
std::thread::id windowThread;
uintptr_t eventFilter = 0;
uintptr_t packFilter = 0;
uint64_t lastScr = 0;
// Cleared by the window thread at new channel data, read by the delivery thread.
std::atomic<bool> haveScr{false};

const Win32VersionInfo kVersion = {{1, 2, 0, 0},
                                   {1, 2, 0, 0},
                                   0x0409,
                                   0x04E4,
                                   {{"FileDescription", "Recording plug-in for host tests"},
                                    {"FileVersion", "1.2"},
                                    {"OriginalFilename", "TestPlugin.dll"}}};

// Counts a wrong thread instead of failing, so that a test can read the number later. onPack
// leaves this check out because packs come on the delivery thread.
void checkThread() {
    if (std::this_thread::get_id() != windowThread) ++report.offWindowThread;
}

// A call counts in packs and packBytes even when its bytes are too short or hold no pack header;
// just the clock check needs both.
uint32_t onPack(uintptr_t address, uint32_t length, uintptr_t) {
    const auto* p = reinterpret_cast<const uint8_t*>(address);
    ++report.packs;
    report.packBytes += length;
    if (length >= 14 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA) {
        // The 33 bits lie in pieces of 3, 2, 8, 5, 2, 8 and 5, with marker bits skipped between
        // them. From 2^33 - 50 to 50 is a step of 100 and goes forward; from 100 to 50 gives 2^33
        // - 50 and counts as back.
        uint64_t scr = (uint64_t((p[4] >> 3) & 7) << 30) | (uint64_t(p[4] & 3) << 28) | (uint64_t(p[5]) << 20) |
                       (uint64_t(p[6] >> 3) << 15) | (uint64_t(p[6] & 3) << 13) | (uint64_t(p[7]) << 5) | (p[8] >> 3);
        // A step of more than half the clock counts as one back.
        if (haveScr && ((scr + kClockModulus - lastScr) % kClockModulus) >= kClockModulus / 2) ++report.scrBackSteps;
        // Stored after a back step too, so one jump counts once.
        lastScr = scr;
        haveScr = true;
    }
    return 0;
}

uint32_t onEvent(uintptr_t, uint32_t code, uintptr_t) {
    checkThread();
    ++report.events;
    if (code == 0x80000100) ++report.channelChangeBegins;
    if (code == 0x80000001) ++report.closesWindows;
    if (code == 0x80000101) {
        ++report.channelData;
        haveScr = false;  // a new channel has a clock of its own
        std::vector<uint8_t> block(kChannelBlockRoom);
        if (DVBParams(block.data(), 0x3B00)) {
            // Little-endian. An index of 128 or more is still reported, but no name is read for
            // it. The 64 name bytes go into an array of 65, so its last byte stays zero and ends
            // the text for writeReport.
            uint16_t current = uint16_t(block[74] | (block[75] << 8));
            report.lastCurrentIndex = current;
            if (current < 128) std::memcpy(report.lastChannelName, &block[92 + current * 538], 64);
        }
    }
    return 0;
}

void writeReport() {
    const char* path = std::getenv("VISTREL_TEST_PLUGIN_REPORT");
    if (!path || !*path) return;
    FILE* f = std::fopen(path, "w");
    if (!f) return;
    // The window handle is reduced to 0 or 1. DVBGetCoreVer is called here, so the host must still
    // answer calls while the plug-in closes.
    std::fprintf(f,
                 "info=%d\ninit=%d\ncall=%d\nclose=%d\noffWindowThread=%d\npacks=%llu\nscrBackSteps=%llu\n"
                 "events=%d\nchannelChangeBegins=%d\nchannelData=%d\nclosesWindows=%d\nlastCurrentIndex=%d\n"
                 "lastChannelName=%s\nhostWindow=%d\ncoreVersion=%08x\n",
                 report.infoCalls.load(), report.initCalls.load(), report.callCalls.load(), report.closeCalls.load(),
                 report.offWindowThread.load(), (unsigned long long)report.packs.load(),
                 (unsigned long long)report.scrBackSteps.load(), report.events.load(),
                 report.channelChangeBegins.load(), report.channelData.load(), report.closesWindows.load(),
                 report.lastCurrentIndex.load(), report.lastChannelName, report.hostWindow.load() != 0 ? 1 : 0,
                 DVBGetCoreVer(0));
    std::fclose(f);
}

}  // namespace

WIN32_RESOURCE_TABLE({RT_VERSION, MAKEINTRESOURCEA(VS_VERSION_INFO), &kVersion, sizeof kVersion});

extern "C" __attribute__((visibility("default"))) uint32_t DVBPLGGetInfo(void* info) {
    ++report.infoCalls;
    auto* p = static_cast<uint8_t*>(info);
    const uint32_t words[3] = {0x101, 0x7E57, 0};
    std::memcpy(p, words, sizeof words);
    // 16 characters, the written zero and the literal's own zero make 18 bytes; with the three
    // words before them the caller's buffer needs at least 30.
    std::memcpy(p + 12, "Test Plug-in 1.0\0", 18);
    return 1;
}

extern "C" __attribute__((visibility("default"))) uint32_t DVBPLGInit(uint32_t, HWND hostWindow, uint32_t) {
    // Set before the event filter is added, so that onEvent has a thread to compare with from its
    // first call.
    windowThread = std::this_thread::get_id();
    ++report.initCalls;
    report.hostWindow = reinterpret_cast<uintptr_t>(hostWindow);
    eventFilter = DVBAddFilter(0x4001, &onEvent, 1, 0, 0, 0);
    const char* packs = std::getenv("VISTREL_TEST_PLUGIN_PACKS");
    if (!packs || std::strcmp(packs, "0") != 0) packFilter = DVBAddFilter(0x4000, &onPack, 1, 0, 0, 0);
    return 1;
}

extern "C" __attribute__((visibility("default"))) uint32_t DVBPLGCall(uint32_t, uint32_t) {
    checkThread();
    ++report.callCalls;
    return 1;
}

// Counts this call before the report is written, so that the report includes it. With both handles
// cleared, a second close deletes no filter again, though it writes the report anew.
extern "C" __attribute__((visibility("default"))) uint32_t DVBPLGClose(uint32_t) {
    checkThread();
    ++report.closeCalls;
    if (packFilter) DVBDelFilter(packFilter);
    if (eventFilter) DVBDelFilter(eventFilter);
    packFilter = eventFilter = 0;
    writeReport();
    return 1;
}

// No export resets the counters: they add up over repeated starts while the library stays loaded.
extern "C" __attribute__((visibility("default"))) TestPluginReport* TestPluginGetReport() { return &report; }
