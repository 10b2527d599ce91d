// The six functions the receiver's core library offers its plug-ins, and the plug-in
// exports it calls, all __stdcall on Windows (WINAPI). Arguments are 32-bit except what
// carries an address.
#pragma once

#include <cstdint>

#include "vistrel_api.h"
#include "win32/types.h"

extern "C" {

// pack: (pack address, length, 0); event: (0, event code, 0)
typedef uint32_t(WINAPI* DVBCallback)(uintptr_t first, uint32_t second, uintptr_t third);

// kind 0x4000: callback per pack on the delivery thread; 0x4001: per host event on the
// window thread. A handle for DVBDelFilter, or 0 for another kind or no callback.
VISTREL_API uintptr_t WINAPI DVBAddFilter(uint32_t kind, DVBCallback callback, uint32_t one, uint32_t, uint32_t, uint32_t);
// On return the callback is not running (unless the caller is inside it) and is never
// called again. 1, or 0 for an unknown handle.
VISTREL_API uint32_t WINAPI DVBDelFilter(uintptr_t handle);
// The core version; the top 8 bits are the major version.
VISTREL_API uint32_t WINAPI DVBGetCoreVer(uint32_t zero);
// Fills 60 bytes: word 0 the current channel id, word 1 the signal (0: none), word 2 the
// signal level in percent, word 3 the quality in percent, the rest 0.
VISTREL_API uint32_t WINAPI DVBGetTunerInfo(void* record60);
// With what 0x3B00, fills the channel block (at most 92 + 128 x 538 bytes); 1, else 0.
VISTREL_API uint32_t WINAPI DVBParams(void* channelBlock, uint32_t what);
// With message 0x90000003, starts tuning to the channel id and returns 1 at once; 0 for
// an unknown id or message, which change nothing.
VISTREL_API uint32_t WINAPI DVBSendFltMsg(uint32_t zero, uint32_t message, uint32_t channelId);

}  // extern "C"

// What a plug-in exports.
typedef uint32_t(WINAPI* DVBPLGGetInfoFn)(void* pluginInfo);
typedef uint32_t(WINAPI* DVBPLGInitFn)(uint32_t reserved, HWND hostWindow, uint32_t reserved2);
typedef uint32_t(WINAPI* DVBPLGCallFn)(uint32_t reserved, uint32_t reserved2);
typedef uint32_t(WINAPI* DVBPLGCloseFn)(uint32_t reserved);

namespace vistrel {
inline constexpr uint32_t kParamsChannelBlock = 0x3B00;  // DVBParams: the channel block
inline constexpr uint32_t kMsgTuneChannel = 0x90000003;  // DVBSendFltMsg: tune by id
inline constexpr std::size_t kTunerRecordBytes = 60;
inline constexpr uint32_t kSignalLevelPercent = 80;
inline constexpr uint32_t kSignalQualityPercent = 95;
}  // namespace vistrel
