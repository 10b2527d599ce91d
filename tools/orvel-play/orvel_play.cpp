// orvel-play: the client a user runs on the receiving machine. It builds a filter graph
// (the system's graph manager) with the Orvel MPEG-2 source (created through COM by its
// class identifier), loads the source name, connects the source to the demultiplexer
// through a counting tap, the demultiplexer's "Video Pin" and "Audio Pin" to sinks that
// write the elementary streams to files (or only count them), runs the graph with a
// live progress line, and stops after --seconds or on Ctrl-C with a summary. A file
// holds what a decoder can use: the video from a sequence header to its last whole
// picture, the audio from a frame header.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "counting_tap.h"
#include "dshow/stream_counters.h"
#include "dshow/strmif.h"
#include "elementary_file_sink.h"
#include "orvelsrc.h"

namespace {

// Set by the signal handler and polled by the loop in play, so the stop and the summary run in
// normal code rather than inside the handler.
volatile sig_atomic_t gInterrupted = 0;
void onSignal(int) { gInterrupted = 1; }

constexpr int kSilenceWarningSeconds = 5;

// An empty video or audio name means that the stream is only counted.
struct Options {
    std::string source = "port:5000";
    double seconds = 0;  // 0: until Ctrl-C
    std::string video, audio;
    bool quiet = false;
};

// Returns the exit status 1, so that a caller can print and leave in one statement; the help
// option ignores it and exits with 0.
int usage(const char* message = nullptr) {
    if (message != nullptr) std::fprintf(stderr, "orvel-play: %s\n", message);
    std::fprintf(stderr,
                 "usage: orvel-play [--source NAME] [--seconds N] [--video FILE.m2v] [--audio FILE.mp2] [--quiet]\n"
                 "  receives the raw UDP elementary-stream broadcast through the Orvel MPEG-2 filter;\n"
                 "  NAME holds \"port:\" and the UDP port (default port:5000). Without --video or --audio\n"
                 "  the streams are only counted. Stops after N seconds, or on Ctrl-C. The files hold what a\n"
                 "  decoder can use: the video from a sequence header to its last whole picture, the audio\n"
                 "  from a frame header.\n");
    return 1;
}

// Takes the pointer by reference and clears it, so a second release, or one of a pointer never
// filled, does nothing.
template <class T>
void release(T*& p) {
    if (p != nullptr) p->Release();
    p = nullptr;
}

// Used for this program's messages only; the source filter gets the whole name. "port:5000" gives
// 5000, and a number past 16 bits wraps: 70000 gives 4464. Without "port:" the result is 0.
int portOf(const std::string& name) {
    size_t at = name.find("port:");
    return at == std::string::npos ? 0 : std::atoi(name.c_str() + at + 5) & 0xFFFF;
}

// The first filter of the graph that has a pin of this name.
IPin* findPin(IGraphBuilder* graph, LPCWSTR name) {
    IEnumFilters* filters = nullptr;
    if (FAILED(graph->EnumFilters(&filters))) return nullptr;
    IBaseFilter* filter = nullptr;
    IPin* pin = nullptr;
    while (pin == nullptr && filters->Next(1, &filter, nullptr) == S_OK) {
        if (FAILED(filter->FindPin(name, &pin))) pin = nullptr;
        filter->Release();
    }
    filters->Release();
    // The pin carries a reference that the caller must release; those on the filters and the
    // enumerator are already given back.
    return pin;
}

IBaseFilter* ownerOf(IPin* pin) {
    PIN_INFO info{};
    if (FAILED(pin->QueryPinInfo(&info))) return nullptr;
    // QueryPinInfo adds a reference to the filter, which passes to the caller.
    return info.pFilter;
}

// Gives the first pin in the filter's own order, with a reference, or null. Callers here want an
// input, so the filter must list its input first, as the sink with its single pin does.
IPin* firstPin(IBaseFilter* filter) {
    IEnumPins* pins = nullptr;
    IPin* pin = nullptr;
    if (SUCCEEDED(filter->EnumPins(&pins))) {
        if (pins->Next(1, &pin, nullptr) != S_OK) pin = nullptr;
        pins->Release();
    }
    return pin;
}

struct Counts {
    LONGLONG samples = 0, bytes = 0;
};

// A null object, or one without the counters interface, gives zeros, so callers need no check of
// their own.
Counts countsOf(IUnknown* object) {
    Counts c;
    IStreamCounters* counters = nullptr;
    if (object != nullptr &&
        SUCCEEDED(object->QueryInterface(IID_IStreamCounters, reinterpret_cast<void**>(&counters)))) {
        counters->GetCounts(&c.samples, &c.bytes);
        counters->Release();
    }
    return c;
}

// A sink for one demultiplexer output: a file writer when a file is named, else a counter.
// Both are this program's own, built on the base classes.
HRESULT addSink(IGraphBuilder* graph, IPin* output, const std::string& file, StreamBounds::Kind kind,
                LPCWSTR name, IBaseFilter** sink, CElementaryFileSink** writer) {
    CElementaryFileSink* created = nullptr;
    HRESULT hr = CreateElementaryFileSink(kind, file, &created);
    if (FAILED(hr)) return hr;
    *sink = AsFilter(created);
    // A second pointer to the same object, without a reference of its own: it is valid only while
    // *sink is held.
    if (!file.empty()) *writer = created;
    // *sink is already set, so on a failure from here on the caller's Graph releases it.
    hr = graph->AddFilter(*sink, name);
    if (FAILED(hr)) return hr;
    IPin* input = firstPin(*sink);
    if (input == nullptr) return E_UNEXPECTED;
    // Connect, unlike ConnectDirect, lets the graph manager put other filters in between if the
    // two pins do not fit directly.
    hr = graph->Connect(output, input);
    input->Release();
    return hr;
}

// Owns one reference to each object that play collects. A member not reached before an early
// return stays null, and the destructor copes with that.
struct Graph {
    IGraphBuilder* graph = nullptr;
    IMediaControl* control = nullptr;
    IBaseFilter* source = nullptr;
    IBaseFilter* demux = nullptr;
    IBaseFilter* tap = nullptr;
    IBaseFilter* videoSink = nullptr;
    IBaseFilter* audioSink = nullptr;
    // The same objects as the sinks, when they write files.
    CElementaryFileSink* videoFile = nullptr;
    // Neither file pointer is released in the destructor, as the sinks above hold the references.
    CElementaryFileSink* audioFile = nullptr;
    ~Graph() {
        // Stopped first, so that no sample is under way while the filters are let go.
        if (control != nullptr) control->Stop();
        release(videoSink);
        release(audioSink);
        release(demux);
        release(tap);
        release(source);
        release(control);
        release(graph);
    }
};

int fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "orvel-play: %s: %s\n", what, com::describe(hr).c_str());
    return 2;
}

std::string rateText(double bytesPerSecond) {
    char text[32];
    // 125000 bytes per second give 125000 * 8 / 1000 = "1000 kbit/s".
    std::snprintf(text, sizeof text, "%.0f kbit/s", bytesPerSecond * 8 / 1000);
    return text;
}

// What a file lacks of what arrived: the part before the stream's start, and the
// unfinished picture after its end.
void noteBounds(const std::string& file, const char* start, CElementaryFileSink* sink) {
    if (file.empty()) return;
    // Also the case when no sample came at all.
    if (!StreamStarted(sink)) {
        std::printf("%s is empty: %s never arrived\n", file.c_str(), start);
        return;
    }
    // Meant for after the graph has stopped; before that, the unfinished count still includes a
    // picture that is on its way in.
    const long long before = SkippedBytes(sink), after = UnfinishedBytes(sink);
    if (before > 0)
        std::printf("%s begins at %s; the %lld bytes before it are left out\n", file.c_str(), start, before);
    if (after > 0)
        std::printf("%s ends with its last whole picture; the %lld bytes after it are left out\n", file.c_str(), after);
}

// Builds the graph, runs it and returns the exit status: 0 after a run that received something, 1
// for an unusable source name, 2 for a failed step, 3 when the filter is not registered, 4 when
// the port is taken and 5 when nothing arrived.
int play(const Options& options) {
    // Declared first, so each return below stops the graph and releases what has been made so far.
    Graph g;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&g.graph));
    if (FAILED(hr)) return fail("cannot create the filter graph", hr);
    g.graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&g.control));

    hr = CoCreateInstance(CLSID_UdpPsSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&g.source));
    if (hr == REGDB_E_CLASSNOTREG) {
#ifdef _WIN32
        std::fprintf(stderr,
                     "orvel-play: the Orvel MPEG-2 filter is not registered.\n"
                     "  Register it first:  regsvr32 PATH\\Orvelsrc.ax\n");
#else
        std::fprintf(stderr,
                     "orvel-play: the Orvel MPEG-2 filter is not registered (registry file %s).\n"
                     "  Register it first:  regsvr PATH/Orvelsrc.so\n",
                     com::registryFilePath().c_str());
#endif
        return 3;
    }
    if (FAILED(hr)) return fail("cannot create the Orvel MPEG-2 filter", hr);
    // Comes before Load because nothing here adds a demultiplexer: its pins are looked for in the
    // graph right after Load, so the source must have put it there by then.
    hr = g.graph->AddFilter(g.source, OLESTR("Orvel MPEG-2"));
    if (FAILED(hr)) return fail("cannot add the filter to the graph", hr);

    IFileSourceFilter* file = nullptr;
    hr = g.source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&file));
    if (FAILED(hr)) return fail("the filter has no IFileSourceFilter", hr);
    hr = file->Load(com::widen(options.source).c_str(), nullptr);
    file->Release();
    // Treated as a mistake in the name given, so it gets its own message and the status of a usage
    // error.
    if (hr == E_FAIL) {
        std::fprintf(stderr, "orvel-play: the source name \"%s\" holds no \"port:\" followed by a port number\n",
                     options.source.c_str());
        return 1;
    }
    if (FAILED(hr)) return fail("loading the source failed", hr);

    IPin* video = findPin(g.graph, OLESTR("Video Pin"));
    IPin* audio = findPin(g.graph, OLESTR("Audio Pin"));
    IPin* output = nullptr;
    g.source->FindPin(OLESTR("MPEG-2 PS"), &output);
    // Any of the three may have been found, so all are released; release accepts the null ones.
    if (video == nullptr || audio == nullptr || output == nullptr) {
        release(video);
        release(audio);
        release(output);
        std::fprintf(stderr, "orvel-play: the source set up no demultiplexer with \"Video Pin\" and \"Audio Pin\"\n");
        return 2;
    }
    // The demultiplexer is reached through its video pin, and the reference that ownerOf returns
    // becomes the Graph's.
    g.demux = ownerOf(video);
    hr = CreateCountingTap(&g.tap);
    // From here each step runs only while hr is still a success, so the pins are released in one
    // place and one message serves every failure.
    if (SUCCEEDED(hr)) hr = g.graph->AddFilter(g.tap, OLESTR("Counting tap"));
    IPin* demuxInput = firstPin(g.demux);
    IPin* tapInput = nullptr;
    IPin* tapOutput = nullptr;
    if (SUCCEEDED(hr)) {
        g.tap->FindPin(OLESTR("In"), &tapInput);
        g.tap->FindPin(OLESTR("Out"), &tapOutput);
        hr = demuxInput != nullptr && tapInput != nullptr && tapOutput != nullptr ? S_OK : E_UNEXPECTED;
    }
    // The tap's input goes first: its output offers no media type and has no allocator to pass on
    // until the input is connected. ConnectDirect keeps the graph manager from putting anything in
    // between.
    if (SUCCEEDED(hr)) hr = g.graph->ConnectDirect(output, tapInput, nullptr);
    if (SUCCEEDED(hr)) hr = g.graph->ConnectDirect(tapOutput, demuxInput, nullptr);
    // Released on success and failure alike; connected pins are held by their connection and need
    // nothing from here.
    release(tapInput);
    release(tapOutput);
    release(demuxInput);
    release(output);
    if (SUCCEEDED(hr))
        hr = addSink(g.graph, video, options.video, StreamBounds::Kind::video, OLESTR("Video sink"), &g.videoSink,
                     &g.videoFile);
    if (SUCCEEDED(hr))
        hr = addSink(g.graph, audio, options.audio, StreamBounds::Kind::audio, OLESTR("Audio sink"), &g.audioSink,
                     &g.audioFile);
    release(video);
    release(audio);
    if (FAILED(hr)) return fail("cannot connect the graph", hr);

    const int port = portOf(options.source);
    // Starting from Stopped also makes the sinks create their files, so both a port and a file
    // that cannot be opened show up in this result.
    hr = g.control->Run();
    if (hr == HRESULT_FROM_WIN32(10048) || hr == HRESULT_FROM_WIN32(10013)) {
        std::fprintf(stderr, "orvel-play: UDP port %d is taken by another program: %s\n", port,
                     com::describe(hr).c_str());
        return 4;
    }
    // The three codes that the file sink's Pause makes when it cannot open its file.
    if (hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) ||
        hr == HRESULT_FROM_WIN32(ERROR_INVALID_NAME))
        return fail("cannot create an output file", hr);
    if (FAILED(hr)) return fail("cannot run the graph", hr);

    // Progress and errors go to stderr, which leaves stdout to the results printed at the end.
    std::fprintf(stderr, "orvel-play: receiving on UDP port %d%s%s%s%s; Ctrl-C stops\n", port,
                 options.video.empty() ? "" : ", video to ", options.video.c_str(),
                 options.audio.empty() ? "" : ", audio to ", options.audio.c_str());
    // On a terminal the progress line is rewritten in place; otherwise each report is a line of
    // its own.
    const bool tty = isatty(STDERR_FILENO) != 0;
    const auto start = std::chrono::steady_clock::now();
    auto lastPrint = start;
    LONGLONG lastBytes = 0;
    bool warned = false;
    for (;;) {
        // Short steps let Ctrl-C or the time limit take effect within about a tenth of a second,
        // though progress is printed only once a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        if (gInterrupted || (options.seconds > 0 && elapsed >= options.seconds)) break;
        if (now - lastPrint < std::chrono::seconds(1)) continue;
        // The time really passed, not a flat second, since the sleeps overshoot. With 131250 new
        // bytes in 1.05 s the rate is 125000 bytes per second, shown as 1000 kbit/s.
        const double interval = std::chrono::duration<double>(now - lastPrint).count();
        lastPrint = now;
        Counts in = countsOf(g.tap), v = countsOf(g.videoSink), a = countsOf(g.audioSink);
        // Given at most once, at the first report after five seconds with no datagram, and with
        // --quiet too. The first datagram rules it out for good.
        if (in.samples == 0 && elapsed >= kSilenceWarningSeconds && !warned) {
            std::fprintf(stderr, "%sorvel-play: nothing has arrived on UDP port %d for %d s yet\n", tty ? "\n" : "",
                         port, kSilenceWarningSeconds);
            warned = true;
        }
        if (!options.quiet) {
            // The spaces at the end cover what a longer line before this one left on the terminal.
            std::fprintf(stderr, "%s%6.1f s  datagrams %lld  bytes %lld  video %lld  audio %lld  %s%s", tty ? "\r" : "",
                         elapsed, static_cast<long long>(in.samples), static_cast<long long>(in.bytes),
                         static_cast<long long>(v.bytes), static_cast<long long>(a.bytes),
                         rateText(static_cast<double>(in.bytes - lastBytes) / interval).c_str(), tty ? "   " : "\n");
        }
        lastBytes = in.bytes;
    }
    // Taken before Stop, so the time spent stopping does not lower the average rate.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Stopped before the counts are read: the three then belong together, and the files are closed
    // by the time they are reported.
    g.control->Stop();
    Counts in = countsOf(g.tap), v = countsOf(g.videoSink), a = countsOf(g.audioSink);
    // Ends the line that was being rewritten, so the summary starts on a fresh one.
    if (tty && !options.quiet) std::fputc('\n', stderr);
    std::printf(
        "received %lld datagrams, %lld bytes in %.1f s (%s); video %lld bytes in %lld samples%s%s; "
        "audio %lld bytes in %lld samples%s%s\n",
        static_cast<long long>(in.samples), static_cast<long long>(in.bytes), elapsed,
        rateText(elapsed > 0 ? static_cast<double>(in.bytes) / elapsed : 0).c_str(), static_cast<long long>(v.bytes),
        static_cast<long long>(v.samples), options.video.empty() ? "" : " to ", options.video.c_str(),
        static_cast<long long>(a.bytes), static_cast<long long>(a.samples), options.audio.empty() ? "" : " to ",
        options.audio.c_str());
    // A stream without a file has a null writer here and reports 0.
    const long long videoSkipped = SkippedBytes(g.videoFile), audioSkipped = SkippedBytes(g.audioFile);
    noteBounds(options.video, "its first sequence header", g.videoFile);
    noteBounds(options.audio, "its first frame", g.audioFile);
    std::printf(
        "summary: datagrams=%lld bytes=%lld video_bytes=%lld audio_bytes=%lld video_skipped=%lld "
        "audio_skipped=%lld\n",
        static_cast<long long>(in.samples), static_cast<long long>(in.bytes), static_cast<long long>(v.bytes),
        static_cast<long long>(a.bytes), videoSkipped, audioSkipped);
    // Checked last, so the summary line is printed even when the status is 5.
    if (in.samples == 0) {
        std::fprintf(stderr,
                     "orvel-play: nothing arrived on UDP port %d: is the broadcast running, in raw UDP with\n"
                     "  elementary streams, and sent to this machine and port?\n",
                     port);
        return 5;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves i on to the value, so the loop does not read it as an option: for "--video a.m2v"
        // it returns "a.m2v" and the next round starts after it. With nothing left it ends the
        // program, before COM is started.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                usage((std::string(what) + " needs a value").c_str());
                std::exit(1);
            }
            return argv[++i];
        };
        if (arg == "--source") {
            options.source = value("--source");
        } else if (arg == "--seconds") {
            char* end = nullptr;
            const char* text = value("--seconds");
            options.seconds = std::strtod(text, &end);
            // Refuses text with no number, text with something after it such as "10s", and zero,
            // which inside Options means no limit.
            if (end == text || *end != '\0' || options.seconds <= 0) return usage("--seconds takes a positive number");
        } else if (arg == "--video") {
            options.video = value("--video");
        } else if (arg == "--audio") {
            options.audio = value("--audio");
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else if (arg.rfind("port:", 0) == 0 || arg.find("port:") != std::string::npos) {
            // A bare argument with "port:" anywhere in it works like --source; the last name given
            // wins.
            options.source = arg;
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
    }
    // Installed before the graph is built, so a signal during the setup is remembered and ends the
    // loop on its first round, still with a summary.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    CoInitialize(nullptr);
    // The Graph is local to play, so its COM references are gone before CoUninitialize.
    int status = play(options);
    CoUninitialize();
    return status;
}
