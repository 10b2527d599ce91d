// The driver API as Vistrel.dll exports it, in plain C: on Windows each module has a C++
// library and a heap of its own, so nothing of a C++ library passes between Vistrel and
// the program or test that drives it. Texts come in NUL-terminated; they go out into the
// caller's buffer or to the caller's callback, whose texts and records are valid during
// the call. Callbacks run before the function returns unless said otherwise, and must not
// throw. Everything acts on the one host of the process; driver.h is the C++ side.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vistrel_api.h"
#include "win32/types.h"

#define VISTREL_CHANNEL_NAME_BYTES 64
#define VISTREL_AUDIO_TRACKS 16

// The kinds of text VistrelStartHost reports.
#define VISTREL_NOTE_ERROR 1u    // why the host did not start
#define VISTREL_NOTE_WARNING 2u  // a channel-file line or a channel that cannot play

extern "C" {

typedef struct VistrelHostOptions {
    const char* channelFile;  // NULL or empty: no channels
    BOOL fast;                // deliver as fast as the callbacks return
    uint32_t coreVersion;
    BOOL noSignal;
    uint32_t startChannel;  // 0: the file's StartChannel, else its first channel
    uint32_t tuningPauseMs;
    BOOL play;  // FALSE: channels tune, but packs come from VistrelInjectPack only
} VistrelHostOptions;

typedef struct VistrelChannelStatus {
    uint32_t id;
    const char* name;
    BOOL current;
    BOOL playable;
    const char* error;  // why it cannot play; empty when it can
} VistrelChannelStatus;

typedef struct VistrelTuneReport {
    uint32_t id;
    const char* name;
    BOOL playable;
    const char* error;  // why nothing is delivered on this channel
} VistrelTuneReport;

// One record of the channel block as DVBParams hands it out.
typedef struct VistrelChannelRecord {
    char name[VISTREL_CHANNEL_NAME_BYTES];  // without a NUL when it fills the field
    uint16_t video;
    uint16_t audio;
    uint16_t track;
    uint16_t languages[VISTREL_AUDIO_TRACKS];
    uint32_t codings[VISTREL_AUDIO_TRACKS];
} VistrelChannelRecord;

typedef void (*VistrelNoteFn)(void* context, uint32_t kind, const char* text);
typedef void (*VistrelTaskFn)(void* context);
typedef void (*VistrelChannelFn)(void* context, const VistrelChannelStatus* channel);
typedef void (*VistrelTuneFn)(void* context, const VistrelTuneReport* report);

// Loads the channel file and its streams and starts the tuner (a running host is
// restarted). A channel file that cannot be read fails the start (TRUE or FALSE); channels
// that cannot play are warnings, and the host runs on with the others. Each error and
// warning goes to note.
VISTREL_API BOOL VistrelStartHost(const VistrelHostOptions* options, VistrelNoteFn note, void* context);
VISTREL_API void VistrelStopHost(void);  // not from inside a pack callback
VISTREL_API BOOL VistrelHostStarted(void);
// The absolute path of the channel file (empty without one) into the buffer, cut to
// size - 1 characters and a NUL; returns the whole path's length.
VISTREL_API uint32_t VistrelHostChannelFile(char* buffer, uint32_t size);

// The window thread: the thread that makes the host window runs the message loop, and
// the event callbacks and plug-in calls run there.
VISTREL_API HWND VistrelCreateHostWindow(void);  // NULL when another thread holds the window
VISTREL_API void VistrelDestroyHostWindow(void);
VISTREL_API HWND VistrelHostWindow(void);
VISTREL_API BOOL VistrelOnWindowThread(void);
VISTREL_API int VistrelRunMessageLoop(void);    // until VistrelQuitMessageLoop; on the window thread
VISTREL_API void VistrelQuitMessageLoop(void);  // from any thread
// Runs task(context) on the window thread and returns when it has run; FALSE without a
// window.
VISTREL_API BOOL VistrelRunOnWindowThread(VistrelTaskFn task, void* context);

// Channels.
VISTREL_API BOOL VistrelSwitchChannel(uint32_t id);  // as DVBSendFltMsg(0, 0x90000003, id)
VISTREL_API uint32_t VistrelCurrentChannel(void);
// Calls each(context, channel) for every channel in the file's order; returns how many.
VISTREL_API uint32_t VistrelListChannels(VistrelChannelFn each, void* context);
VISTREL_API void VistrelSetNoSignal(BOOL noSignal);  // no signal: DVBGetTunerInfo says so, no packs
VISTREL_API BOOL VistrelNoSignal(void);
// Held, no pack is delivered: the host program holds delivery until its plug-ins have been
// told the channel, so every run hands them the same first packs.
VISTREL_API void VistrelHoldDelivery(BOOL held);
// listener(context, report) after every channel switch, on the delivery thread, until the
// next call (NULL: none). Once this returns the previous listener is neither running nor
// called again; it must not be called from inside a listener.
VISTREL_API void VistrelSetTuneListener(VistrelTuneFn listener, void* context);

// What the plug-ins see.
// Hands a copy of the bytes to every pack callback on the calling thread; returns how
// many were called.
VISTREL_API size_t VistrelInjectPack(const uint8_t* data, size_t length);
VISTREL_API BOOL VistrelPostEvent(uint32_t code);  // returns at once
// Returns once the event callbacks have run it, or FALSE after the time.
VISTREL_API BOOL VistrelSendEvent(uint32_t code, uint32_t timeoutMs);
// Replaces what DVBParams hands out, until the next channel switch: count as reported,
// the current index (0xFFFF: none) and the records (only the first 128 are written).
VISTREL_API void VistrelSetChannelBlock(uint16_t count, uint16_t current, const VistrelChannelRecord* records,
                                        size_t recordCount);
VISTREL_API uint64_t VistrelPacksDelivered(void);  // by the tuner, to at least one callback
// How many callbacks of the kind (0x4000 packs, 0x4001 events) are registered.
VISTREL_API size_t VistrelCallbackCount(uint32_t kind);

}  // extern "C"
