// The receiver's core library as the plug-in sees it: the six functions it exports, the
// event codes, and the layout of its channel data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "win32/windows.h"

// The calling convention of the whole host interface: the plug-in's four exports, the
// host's six functions and the two callbacks. It is the Windows API's own (__stdcall on
// 32-bit Windows; nothing on other targets), see docs/architecture.md.
#define DVBAPI WINAPI

extern "C" {
// Pack callback: (pack address, length, reserved); event callback: (reserved, code, reserved).
typedef uint32_t(DVBAPI* DVBCallback)(uintptr_t first, uint32_t second, uintptr_t third);

uintptr_t DVBAPI DVBAddFilter(uint32_t kind, DVBCallback callback, uint32_t one, uint32_t, uint32_t, uint32_t);
uint32_t DVBAPI DVBDelFilter(uintptr_t handle);
uint32_t DVBAPI DVBGetCoreVer(uint32_t zero);
uint32_t DVBAPI DVBGetTunerInfo(void* record);
uint32_t DVBAPI DVBParams(void* channelBlock, uint32_t what);
uint32_t DVBAPI DVBSendFltMsg(uint32_t zero, uint32_t message, uint32_t channelId);
}

constexpr uint32_t kFilterPacks = 0x4000;
constexpr uint32_t kFilterEvents = 0x4001;
constexpr uint32_t kParamsChannelData = 0x3B00;
constexpr uint32_t kMsgTuneChannel = 0x90000003;
constexpr uint32_t kTunerInfoBytes = 60;

constexpr uint32_t kEventCloseWindows = 0x80000001;
constexpr uint32_t kEventChannelChange = 0x80000100;
constexpr uint32_t kEventChannelData = 0x80000101;

// ChannelBlock
constexpr size_t kBlockRecordCount = 72;   // 16-bit
constexpr size_t kBlockCurrentIndex = 74;  // 16-bit, 0xFFFF = none
constexpr size_t kBlockRecords = 92;
constexpr size_t kRecordBytes = 538;
constexpr size_t kMaxRecords = 128;
constexpr uint16_t kNoCurrentIndex = 0xFFFF;
// ChannelRecord
constexpr size_t kRecordName = 0;
constexpr size_t kRecordNameChars = 64;
constexpr size_t kRecordVideo = 130;    // 16-bit, non-zero = video
constexpr size_t kRecordAudio = 132;    // 16-bit, non-zero = audio
constexpr size_t kRecordTrack = 134;    // 16-bit, low 8 bits = selected track
constexpr size_t kRecordCodings = 168;  // 16 x 32-bit, low 4 bits = coding
constexpr size_t kRecordTracks = 16;

// Little-endian field access into the channel block, as the host lays it out.
uint16_t blockWord(const uint8_t* block, size_t offset);
uint32_t blockLong(const uint8_t* block, size_t offset);
void setBlockWord(uint8_t* block, size_t offset, uint16_t value);
// The record at the current index (0xFFFF counts as 0), or at index; nullptr when the index
// lies outside the reserved block.
uint8_t* channelRecord(uint8_t* block, uint32_t index);
uint8_t* currentChannelRecord(uint8_t* block);

// Room reserved for the host's channel data: 128 records.
constexpr size_t kChannelBlockBytes = 69208;

// What the plug-in holds of the host: its window, its own module, the host's version and
// the event callback's registration; the settings dialog, which the delivery thread looks for.
struct HostBinding {
    HWND hostWindow = nullptr;
    HMODULE ownModule = nullptr;
    std::atomic<HWND> dialogWindow{nullptr};
    bool hostCoreV5 = false;
    uintptr_t eventFilter = 0;
};
