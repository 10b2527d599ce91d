/*
 * Joins the plug-in calls, the window thread and the tuner. A start turns the channel file into a
 * list for the tuner, which reports back through hooks for events, the channel block and finished
 * switches. Events are numbered under eventMutex_, posted to the host window and run on its
 * thread; eventsRun_ then tells a waiting sender how far that has come. lifeMutex_ keeps start and
 * stop apart, and stateMutex_ guards the channel block and the file path.
 */
#include "host.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <tuple>

#include "dvb_api.h"

namespace vistrel {
namespace {

LRESULT CALLBACK hostWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    try {
        return Host::instance().windowProc(hwnd, msg, wParam, lParam);
    } catch (...) {
        return 0;
    }
}

// Works on the text of the path, so the file need not exist: /a/b/../c becomes /a/c. On an error
// the path comes back as given.
std::string absolutePath(const std::string& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

// Where the channel file and the recording disagree on the streams, the receiver's channel
// data (from the file) and what it delivers (from the recording) would not match.
std::vector<std::string> recordingMismatches(const Channel& c, const TsReport& r) {
    std::vector<std::string> out;
    if (c.video != r.video.has_value()) {
        out.push_back(std::string("the channel file says Video=") + (c.video ? "1" : "0") + " but the recording has " +
                      (r.video ? "video" : "no video"));
    }
    if (c.audio != r.audio.has_value()) {
        out.push_back(std::string("the channel file says Audio=") + (c.audio ? "1" : "0") + " but the recording has " +
                      (r.audio ? "audio" : "no audio"));
    }
    // A selected track beyond the file's list has no coding to compare. Codings 0 and 1 count
    // alike, so MPEG-1 against MPEG-2 is not reported.
    if (c.audio && r.audio && c.selectedTrack < c.tracks.size()) {
        bool fileMpeg = c.tracks[c.selectedTrack].coding <= 1;  // 0 MPEG-1, 1 MPEG-2
        bool recordingMpeg = r.audio->kind == TsStreamKind::mpegAudio;
        if (fileMpeg != recordingMpeg) {
            out.push_back(std::string("the selected track's coding is ") + (fileMpeg ? "MPEG" : "not MPEG") +
                          " audio but the recording's audio is " + (recordingMpeg ? "MPEG audio" : "AC-3"));
        }
    }
    return out;
}

// Low byte first whatever the machine's byte order, and without need of alignment: 0x90000003 is
// stored as 03 00 00 90.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

Host& Host::instance() {
    static Host host;
    return host;
}

// With an event callback registered the tuner's hook waits, up to kEventHandoffTimeout, until the
// event has run; without one it goes on at once. The hooks keep this, so the tuner has to be
// stopped before the host is gone.
Host::Host()
    : tuner_(filters_, Tuner::Hooks{
                           [this](uint32_t code) {
                               // Only wait for the window thread when someone listens there.
                               if (filters_.count(kEventFilterKind) > 0)
                                   sendEvent(code, kEventHandoffTimeout);
                               else
                                   postEvent(code);
                           },
                           [this](const ChannelBlockData& data) { publish(data); },
                           [this](const TuneReport& report) { tuned(report); },
                       }) {
    filters_.setChangeListener([this] { tuner_.wake(); });
}

// stopping_ is set before tuner_.stop(), so that a hook waiting in sendEvent gives up at once and
// not only after its timeout.
Host::~Host() {
    {
        std::lock_guard lock(eventMutex_);
        stopping_ = true;
    }
    eventRan_.notify_all();
    tuner_.stop();
    filters_.setChangeListener(nullptr);
}

uintptr_t Host::addFilter(uint32_t kind, DVBCallback callback) {
    if (!callback || (kind != kPackFilterKind && kind != kEventFilterKind)) return 0;
    uint64_t epoch = 0;
    // Pack filters keep epoch 0, and packs go out with the highest epoch, so this test holds back
    // events only.
    if (kind == kEventFilterKind) {
        std::lock_guard lock(eventMutex_);
        epoch = eventsPosted_;  // events already queued do not reach it
    }
    return filters_.add(kind, callback, epoch);
}

uint32_t Host::deleteFilter(uintptr_t handle) { return filters_.remove(handle) ? 1 : 0; }

uint32_t Host::tunerInfo(void* record) {
    if (!record) return 0;
    auto* p = static_cast<uint8_t*>(record);
    std::memset(p, 0, kTunerRecordBytes);
    // The id is reported even without a signal: the first four words are then id, 0, 0, 0,
    // otherwise id, 1, 80, 95.
    bool signal = !tuner_.noSignal() && tuner_.currentPlayable();
    put32(p + 0, tuner_.currentId());
    put32(p + 4, signal ? 1 : 0);
    put32(p + 8, signal ? kSignalLevelPercent : 0);
    put32(p + 12, signal ? kSignalQualityPercent : 0);
    return 1;
}

uint32_t Host::params(void* block, uint32_t what) {
    if (!block || what != kParamsChannelBlock) return 0;
    // publish takes the same lock, so a plug-in gets the block of one channel and never a mixture
    // of two.
    std::lock_guard lock(stateMutex_);
    writeChannelBlock(block_, static_cast<uint8_t*>(block));
    return 1;
}

uint32_t Host::filterMessage(uint32_t, uint32_t message, uint32_t id) {
    if (message != kMsgTuneChannel) return 0;
    return tuner_.tune(id) ? 1 : 0;
}

// A running tuner is stopped before the new file is read, so a start that fails on the file leaves
// the host stopped.
StartResult Host::start(const HostOptions& options) {
    std::lock_guard life(lifeMutex_);
    if (started_) {
        {
            // The lock is released again before tuner_.stop(): a sender waking from its wait needs
            // it to return.
            std::lock_guard lock(eventMutex_);
            stopping_ = true;
        }
        eventRan_.notify_all();
        tuner_.stop();
        started_ = false;
    }
    StartResult result;
    std::vector<TunerChannel> list;
    uint32_t fileStart = 0;
    std::string path;
    if (!options.channelFile.empty()) {
        path = absolutePath(options.channelFile);
        std::string error;
        auto file = loadChannelFile(path, error);
        if (!file) {
            result.error = error;
            return result;
        }
        result.warnings = file->problems;
        fileStart = file->startChannel;
        // Channels that share a stream file (and its programme and track) share its packs.
        using StreamKey = std::tuple<std::string, uint16_t, uint16_t>;
        // A failed load is kept too, so three channels naming the same broken file cost one
        // attempt and each gets the error text.
        std::map<StreamKey, std::pair<std::shared_ptr<const ChannelStream>, std::string>> loaded;
        for (const Channel& channel : file->channels) {
            TunerChannel entry{channel, nullptr, ""};
            std::string label = "channel " + std::to_string(channel.id) + " '" + channel.name + "'";
            if (channel.streamPath.empty()) {
                entry.error = "no Stream in the channel file";
            } else {
                TsSelection selection{channel.program, channel.selectedTrack};
                StreamKey key{channel.streamPath, selection.program, selection.audioTrack};
                auto it = loaded.find(key);
                if (it == loaded.end()) {
                    std::string loadError;
                    auto stream = ChannelStream::load(channel.streamPath, loadError, selection);
                    it = loaded.emplace(key, std::make_pair(stream, loadError)).first;
                }
                entry.stream = it->second.first;
                entry.error = it->second.second;
            }
            if (!entry.stream) {
                result.warnings.push_back(label + " cannot play: " + entry.error);
            } else if (entry.stream->recording()) {
                // These are warnings only; the channel stays playable.
                for (const std::string& m : recordingMismatches(channel, *entry.stream->recording())) {
                    result.warnings.push_back(label + ": " + m);
                }
            } else if (channel.program != 0) {
                result.warnings.push_back(label + ": Program= is for transport streams; " + channel.streamPath +
                                          " is a program stream and plays whole");
            }
            // Channels without a stream stay in the list, so they can still be listed with their
            // error.
            list.push_back(std::move(entry));
        }
    }
    auto known = [&](uint32_t id) {
        return id != 0 && std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.channel.id == id; });
    };
    // The caller's choice goes before the file's, and that before the first channel. With channels
    // 5 and 9, StartChannel 9 and option 7, the host starts on 9 and warns about 7; a StartChannel
    // not in the list is passed over without a warning.
    uint32_t startId = list.empty() ? 0 : list.front().channel.id;
    if (known(fileStart)) startId = fileStart;
    if (known(options.startChannel)) {
        startId = options.startChannel;
    } else if (options.startChannel != 0) {
        result.warnings.push_back("no channel " + std::to_string(options.startChannel) +
                                  " in the channel file; starting on channel " + std::to_string(startId));
    }

    coreVersion_ = options.coreVersion;
    {
        std::lock_guard lock(stateMutex_);
        channelFile_ = path;
    }
    if (!path.empty()) SetEnvironmentVariableA(kChannelFileVariable, path.c_str());
    {
        // Must come before tuner_.start(): with stopping_ still set, sendEvent would not wait for
        // the window thread.
        std::lock_guard lock(eventMutex_);
        stopping_ = false;
    }
    tuner_.start(std::move(list), startId,
                 TunerOptions{options.fast, options.tuningPause, options.noSignal, options.play});
    started_ = true;
    result.ok = true;
    return result;
}

// stopping_ stays set until the next start, so in the meantime sendEvent posts its event but does
// not wait for it.
void Host::stop() {
    std::lock_guard life(lifeMutex_);
    {
        std::lock_guard lock(eventMutex_);
        stopping_ = true;
    }
    eventRan_.notify_all();
    tuner_.stop();
    started_ = false;
}

std::string Host::channelFile() const {
    std::lock_guard lock(stateMutex_);
    return channelFile_;
}

HWND Host::createWindow() {
    if (HWND existing = window_.load()) return onWindowThread() ? existing : nullptr;
    static const bool registered = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = hostWindowProc;
        wc.lpszClassName = kHostWindowClass;
        RegisterClassA(&wc);  // fails harmlessly when already registered
        return true;
    }();
    (void)registered;
    HWND hwnd =
        CreateWindowExA(0, kHostWindowClass, "Vistrel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!hwnd) return nullptr;
    // Stored before window_, because onWindowThread looks at window_ first: whoever sees the
    // window finds its thread already set.
    windowThread_ = std::this_thread::get_id();
    window_ = hwnd;
    return hwnd;
}

void Host::destroyWindow() {
    HWND hwnd = window_.load();
    if (!hwnd) return;
    // A window can be destroyed only by the thread that made it, so other threads send the whole
    // call there.
    if (!onWindowThread()) {
        runOnWindowThread([this] { destroyWindow(); });
        return;
    }
    // Cleared before DestroyWindow, so that new events and tasks find no window and are refused.
    window_ = nullptr;
    windowThread_ = std::thread::id{};
    DestroyWindow(hwnd);
    // Whoever waits for an event that will now never run stops waiting.
    {
        std::lock_guard lock(eventMutex_);
        eventsRun_ = eventsPosted_;
    }
    eventRan_.notify_all();
}

bool Host::onWindowThread() const {
    return window_.load() != nullptr && windowThread_.load() == std::this_thread::get_id();
}

// PostQuitMessage ends only the loop of the thread that calls it, hence the detour through a
// message to the window thread.
void Host::quitLoop() {
    if (HWND hwnd = window_.load()) PostMessageA(hwnd, kMsgQuitLoop, 0, 0);
}

bool Host::runOnWindowThread(const std::function<void()>& fn) {
    HWND hwnd = window_.load();
    if (!hwnd) return false;
    if (onWindowThread()) {
        fn();
        return true;
    }
    // SendMessageA blocks until the window thread has handled the message, so fn's address stays
    // valid. The caller must not hold a lock that fn or a callback running there needs. 1 is
    // windowProc's answer; without a window to take the message it is 0.
    return SendMessageA(hwnd, kMsgRunTask, 0, reinterpret_cast<LPARAM>(&fn)) == 1;
}

bool Host::postEvent(uint32_t code) {
    HWND hwnd = window_.load();
    if (!hwnd) return false;
    uint64_t sequence;
    {
        std::lock_guard lock(eventMutex_);
        // Numbered before posting, so a filter added in between takes an epoch that already covers
        // this event.
        sequence = ++eventsPosted_;
    }
    return PostMessageA(hwnd, kMsgHostEvent, code, static_cast<LPARAM>(sequence)) != 0;
}

bool Host::sendEvent(uint32_t code, std::chrono::milliseconds timeout) {
    HWND hwnd = window_.load();
    if (!hwnd) return false;
    uint64_t sequence;
    {
        std::lock_guard lock(eventMutex_);
        sequence = ++eventsPosted_;
    }
    // Waiting here would block the very thread that has to run the event, so it runs directly,
    // ahead of events still queued.
    if (onWindowThread()) {
        dispatchEvent(code, sequence);
        return true;
    }
    if (!PostMessageA(hwnd, kMsgHostEvent, code, static_cast<LPARAM>(sequence))) return false;
    std::unique_lock lock(eventMutex_);
    // Comparing numbers also covers an event that ran before this wait began. After a timeout the
    // event stays queued and may still run later.
    eventRan_.wait_for(lock, timeout, [&] { return eventsRun_ >= sequence || stopping_; });
    return eventsRun_ >= sequence;
}

// No host lock is held during the callbacks, so they may post events or switch channels. The count
// is raised only after the last one has returned.
void Host::dispatchEvent(uint32_t code, uint64_t sequence) {
    filters_.callAll(kEventFilterKind, 0, code, 0, sequence);
    {
        std::lock_guard lock(eventMutex_);
        // max keeps the count from falling back: when event 8 was sent on the window thread ahead
        // of queued event 7, it stays at 8 after 7.
        eventsRun_ = std::max(eventsRun_, sequence);
    }
    eventRan_.notify_all();
}

LRESULT Host::windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case kMsgHostEvent:
        dispatchEvent(static_cast<uint32_t>(wParam), static_cast<uint64_t>(lParam));
        return 1;
    case kMsgRunTask:
        // An exception must not unwind through the system's message dispatch; the task still
        // counts as run.
        try {
            (*reinterpret_cast<const std::function<void()>*>(lParam))();
        } catch (...) {
        }
        return 1;
    case kMsgQuitLoop:
        PostQuitMessage(0);
        return 1;
    default:
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
}

std::vector<ChannelStatus> Host::channels() const {
    std::vector<ChannelStatus> list;
    // Read once, so that a switch during the loop cannot mark two different channels as current.
    uint32_t current = tuner_.currentId();
    for (const TunerChannel& c : tuner_.channels()) {
        list.push_back({c.channel.id, c.channel.name, c.channel.id == current, c.stream != nullptr, c.error});
    }
    return list;
}

std::size_t Host::injectPack(const uint8_t* data, std::size_t length) {
    if (!data && length != 0) return 0;
    // All callbacks get the same copy, so what one changes in it the next one sees; the caller's
    // bytes stay as they were.
    std::vector<uint8_t> pack(data, data + length);  // host-owned, valid during the calls
    return filters_.callAll(kPackFilterKind, reinterpret_cast<uintptr_t>(pack.data()),
                            static_cast<uint32_t>(pack.size()), 0);
}

void Host::setChannelBlock(const ChannelBlockData& data) { publish(data); }

void Host::setTuneListener(std::function<void(const TuneReport&)> listener) {
    // tuned holds this mutex while the listener runs, so the call returns only once the old
    // listener has finished; from inside a listener it would lock the mutex twice.
    std::lock_guard lock(listenerMutex_);
    tuneListener_ = std::move(listener);
}

void Host::publish(const ChannelBlockData& data) {
    std::lock_guard lock(stateMutex_);
    block_ = data;
}

void Host::tuned(const TuneReport& report) {
    std::lock_guard lock(listenerMutex_);
    if (tuneListener_) {
        // Keeps a throwing listener from breaking into the tuner that called the hook.
        try {
            tuneListener_(report);
        } catch (...) {
        }
    }
}

}  // namespace vistrel
