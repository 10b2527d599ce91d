/*
 * Exports the Host singleton as a plain C interface. The exports run their work inside guarded,
 * which keeps exceptions from crossing the boundary, and convert between C types and the core's
 * own: BOOL and bool, milliseconds and chrono, C records and ChannelRecord. Text handed to
 * callbacks belongs to objects on this side, so a callback must copy what it wants to keep.
 */
#include "driver_api.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "host.h"

namespace {

using vistrel::Host;

// recordOf copies the C arrays whole into the core's arrays, so a larger track count on the C side
// would write past their end.
static_assert(VISTREL_CHANNEL_NAME_BYTES == vistrel::kChannelNameBytes);
static_assert(VISTREL_AUDIO_TRACKS == vistrel::kMaxAudioTracks);

// No exception may leave an export: each one answers its fallback instead.
template <class T, class Fn>
T guarded(T fallback, Fn&& fn) noexcept {
    try {
        return fn();
    } catch (...) {
        return fallback;
    }
}

// The form for calls without a result: an exception ends the call and the caller is not told.
template <class Fn>
void guarded(Fn&& fn) noexcept {
    try {
        fn();
    } catch (...) {
    }
}

BOOL asBool(bool value) { return value ? TRUE : FALSE; }

// A std::string must not be built from a null pointer, so null becomes an empty text.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Measuring from the end of the field allows a name that fills it without a closing NUL, which
// strlen would overrun. NULs inside the name are kept.
vistrel::ChannelRecord recordOf(const VistrelChannelRecord& r) {
    vistrel::ChannelRecord record;
    // The name's bytes as given, short of the NULs that end them.
    std::size_t length = sizeof r.name;
    while (length > 0 && r.name[length - 1] == '\0') --length;
    record.name.assign(r.name, length);
    record.video = r.video;
    record.audio = r.audio;
    record.track = r.track;
    std::copy(std::begin(r.languages), std::end(r.languages), record.languages.begin());
    std::copy(std::begin(r.codings), std::end(r.codings), record.codings.begin());
    return record;
}

}  // namespace

extern "C" {

// Null options fail without a note. Otherwise the notes arrive before the call returns, the error
// first; warnings are passed on after a successful start as well.
BOOL VistrelStartHost(const VistrelHostOptions* options, VistrelNoteFn note, void* context) {
    return guarded(FALSE, [&] {
        if (options == nullptr) return FALSE;
        vistrel::HostOptions o;
        o.channelFile = orEmpty(options->channelFile);
        o.fast = options->fast != FALSE;
        o.coreVersion = options->coreVersion;
        o.noSignal = options->noSignal != FALSE;
        o.startChannel = options->startChannel;
        o.tuningPause = std::chrono::milliseconds(options->tuningPauseMs);
        o.play = options->play != FALSE;
        const vistrel::StartResult result = Host::instance().start(o);
        if (note != nullptr) {
            if (!result.ok) note(context, VISTREL_NOTE_ERROR, result.error.c_str());
            for (const std::string& warning : result.warnings) note(context, VISTREL_NOTE_WARNING, warning.c_str());
        }
        return asBool(result.ok);
    });
}

void VistrelStopHost(void) {
    guarded([] { Host::instance().stop(); });
}

BOOL VistrelHostStarted(void) {
    return guarded(FALSE, [] { return asBool(Host::instance().started()); });
}

// Returns the full path length without the NUL, even when the copy was cut: a 20-byte path and
// size 8 store 7 bytes and a NUL and return 20. A caller can therefore pass a null buffer to learn
// the length, then provide one byte more.
uint32_t VistrelHostChannelFile(char* buffer, uint32_t size) {
    // The fallback's type becomes the return type, hence uint32_t{0}; a plain 0 would make it int.
    return guarded(uint32_t{0}, [&] {
        const std::string path = Host::instance().channelFile();
        if (buffer != nullptr && size > 0) {
            const std::size_t n = std::min<std::size_t>(path.size(), size - 1);
            std::memcpy(buffer, path.data(), n);
            buffer[n] = '\0';
        }
        return static_cast<uint32_t>(std::min<std::size_t>(path.size(), std::numeric_limits<uint32_t>::max()));
    });
}

HWND VistrelCreateHostWindow(void) {
    return guarded(HWND{}, [] { return Host::instance().createWindow(); });
}

void VistrelDestroyHostWindow(void) {
    guarded([] { Host::instance().destroyWindow(); });
}

HWND VistrelHostWindow(void) {
    return guarded(HWND{}, [] { return Host::instance().window(); });
}

BOOL VistrelOnWindowThread(void) {
    return guarded(FALSE, [] { return asBool(Host::instance().onWindowThread()); });
}

int VistrelRunMessageLoop(void) {
    return guarded(-1, [] {
        MSG msg{};
        BOOL got;
        // GetMessageA returns 0 for WM_QUIT, whose exit code is in wParam, and -1 on an error.
        // Testing for > 0 ends the loop in both cases, where a plain truth test would go on after
        // an error. It serves only the calling thread's messages.
        while ((got = GetMessageA(&msg, nullptr, 0, 0)) > 0) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        return got == 0 ? static_cast<int>(msg.wParam) : -1;
    });
}

void VistrelQuitMessageLoop(void) {
    guarded([] { Host::instance().quitLoop(); });
}

BOOL VistrelRunOnWindowThread(VistrelTaskFn task, void* context) {
    if (task == nullptr) return FALSE;
    return guarded(FALSE, [&] { return asBool(Host::instance().runOnWindowThread([&] { task(context); })); });
}

BOOL VistrelSwitchChannel(uint32_t id) {
    return guarded(FALSE, [&] { return asBool(Host::instance().tune(id)); });
}

// The 0 returned after an exception cannot be mistaken for a channel of the file, as the parser
// refuses id 0.
uint32_t VistrelCurrentChannel(void) {
    return guarded(uint32_t{0}, [] { return Host::instance().currentChannel(); });
}

uint32_t VistrelListChannels(VistrelChannelFn each, void* context) {
    return guarded(uint32_t{0}, [&] {
        // The callbacks work from this local list, and the status and its strings are valid only
        // during the call to each. A null callback just yields the count.
        const std::vector<vistrel::ChannelStatus> list = Host::instance().channels();
        if (each != nullptr) {
            for (const vistrel::ChannelStatus& c : list) {
                const VistrelChannelStatus status{c.id, c.name.c_str(), asBool(c.current), asBool(c.playable),
                                                  c.error.c_str()};
                each(context, &status);
            }
        }
        return static_cast<uint32_t>(list.size());
    });
}

void VistrelSetNoSignal(BOOL noSignal) {
    guarded([&] { Host::instance().setNoSignal(noSignal != FALSE); });
}

BOOL VistrelNoSignal(void) {
    return guarded(FALSE, [] { return asBool(Host::instance().noSignal()); });
}

void VistrelHoldDelivery(BOOL held) {
    guarded([&] { Host::instance().holdDelivery(held != FALSE); });
}

void VistrelSetTuneListener(VistrelTuneFn listener, void* context) {
    guarded([&] {
        if (listener == nullptr) {
            Host::instance().setTuneListener(nullptr);
            return;
        }
        // The function and its context are captured by value, so the context must stay valid while
        // the listener is set. The report passed on lives only for that one call.
        Host::instance().setTuneListener([listener, context](const vistrel::TuneReport& r) {
            const VistrelTuneReport report{r.id, r.name.c_str(), asBool(r.playable), r.error.c_str()};
            listener(context, &report);
        });
    });
}

size_t VistrelInjectPack(const uint8_t* data, size_t length) {
    return guarded(size_t{0}, [&] { return Host::instance().injectPack(data, length); });
}

BOOL VistrelPostEvent(uint32_t code) {
    return guarded(FALSE, [&] { return asBool(Host::instance().postEvent(code)); });
}

BOOL VistrelSendEvent(uint32_t code, uint32_t timeoutMs) {
    return guarded(FALSE,
                   [&] { return asBool(Host::instance().sendEvent(code, std::chrono::milliseconds(timeoutMs))); });
}

// count goes into the block as given, independent of the records: count 200 with 3 records reports
// 200, but writeChannelBlock writes 3. Null records leave just the header values.
void VistrelSetChannelBlock(uint16_t count, uint16_t current, const VistrelChannelRecord* records, size_t recordCount) {
    guarded([&] {
        vistrel::ChannelBlockData data;
        data.count = count;
        data.current = current;
        if (records != nullptr) {
            const std::size_t n = std::min(recordCount, vistrel::kBlockMaxRecords);
            for (std::size_t i = 0; i < n; ++i) data.records.push_back(recordOf(records[i]));
        }
        Host::instance().setChannelBlock(data);
    });
}

uint64_t VistrelPacksDelivered(void) {
    return guarded(uint64_t{0}, [] { return Host::instance().packsDelivered(); });
}

// As with VistrelPacksDelivered, 0 is also the answer when the call failed.
size_t VistrelCallbackCount(uint32_t kind) {
    return guarded(size_t{0}, [&] { return Host::instance().callbackCount(kind); });
}

}  // extern "C"
