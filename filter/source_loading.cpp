// Loading a source name: the port, and the MPEG-2 demultiplexer behind the output pin.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "udp_ps_source.h"

namespace {

constexpr char kPortKey[] = "port:";
constexpr ULONG kVideoStreamId = 0xE0;
constexpr ULONG kAudioStreamId = 0xC0;
constexpr ULONG kVideoFormatBytes = 136;
constexpr ULONG kAudioFormatBytes = 40;

// Accepts a pointer that was never filled in, so the set-up code can release everything at its end
// whichever steps failed.
template <class T>
void release(T*& p) {
    if (p != nullptr) p->Release();
    p = nullptr;
}

// The decimal number after the key as strtol reads it (blanks, a sign, digits), in its
// low 16 bits; false when the name holds no key or nothing follows it.
bool portFromName(const char* name, WORD* port) {
    const char* key = std::strstr(name, kPortKey);
    if (key == nullptr) return false;
    const char* text = key + sizeof kPortKey - 1;
    if (*text == '\0') return false;
    // Parsed by hand: strtol's overflow clamp would change the low bits of large numbers.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // Unsigned arithmetic wraps at 2^32, a multiple of 65536, so the low 16 bits stay exact
    // however many digits follow: 70000 gives 4464 and -1 gives 65535. Without a digit the port is
    // 0 and the result is still true.
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<uint32_t>(*text - '0');
    *port = static_cast<WORD>(negative ? 0u - value : value);
    return true;
}

constexpr char kBufferKey[] = "rcvbuf=";
constexpr char kPriorityKey[] = "priority=";
constexpr char kReceivesKey[] = "receives=";

// The value after key, up to the next ';' or the end; null when the name lacks the key.
const char* optionValue(const char* name, const char* key, size_t* length) {
    // The value is not terminated: it points into name and must be read only up to length. An
    // empty value, as in "rcvbuf=;", gives length 0 and not null, so the parsers refuse it instead
    // of keeping the default.
    const char* at = std::strstr(name, key);
    if (at == nullptr) return nullptr;
    const char* value = at + std::strlen(key);
    *length = std::strcspn(value, ";");
    return value;
}

// Bytes, or kibibytes / mebibytes with a k or m after the digits.
bool bufferBytesFrom(const char* text, size_t length, int* bytes) {
    uint64_t value = 0;
    size_t i = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked at each digit, so a long run of digits is refused before value can wrap.
        if (value > kMaxReceiveBufferBytes) return false;
    }
    if (i == 0) return false;
    // The suffix must be the last character: 512k becomes 512 * 1024 = 524288 before the range
    // check, while 512kb leaves i short of length and is refused. After a k, i equals length, so
    // the m test cannot apply too.
    if (i + 1 == length && (text[i] == 'k' || text[i] == 'K')) value <<= 10, ++i;
    if (i + 1 == length && (text[i] == 'm' || text[i] == 'M')) value <<= 20, ++i;
    if (i != length || value < kMinReceiveBufferBytes || value > kMaxReceiveBufferBytes) return false;
    *bytes = static_cast<int>(value);
    return true;
}

// The whole text must be digits. At most three are read, which keeps value below 1000; for the
// text 1000 the loop stops at i = 3, short of the length 4, and it is refused.
bool receivesFrom(const char* text, size_t length, LONG* receives) {
    LONG value = 0;
    size_t i = 0;
    for (; i < length && i < 3 && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    if (i == 0 || i != length || value < 1 || value > kMaxOutstandingReceives) return false;
    *receives = value;
    return true;
}

bool priorityFrom(const char* text, size_t length, int* priority) {
    static const struct {
        const char* name;
        int value;
    } kPriorities[] = {{"idle", THREAD_PRIORITY_IDLE},          {"lowest", THREAD_PRIORITY_LOWEST},
                       {"below", THREAD_PRIORITY_BELOW_NORMAL}, {"normal", THREAD_PRIORITY_NORMAL},
                       {"above", THREAD_PRIORITY_ABOVE_NORMAL}, {"highest", THREAD_PRIORITY_HIGHEST},
                       {"critical", THREAD_PRIORITY_TIME_CRITICAL}};
    for (const auto& p : kPriorities) {
        // The lengths must agree because text runs on past the value, and because comparing only
        // length characters would take low for lowest. Case matters.
        if (std::strlen(p.name) == length && std::strncmp(p.name, text, length) == 0) {
            *priority = p.value;
            return true;
        }
    }
    return false;
}

// The receiver's options the name sets, the others at their defaults; false when a value
// is not one they take.
bool optionsFromName(const char* name, ReceiveOptions* options) {
    // Filled in a local copy, so a bad value leaves the caller's options untouched even when an
    // earlier one was good.
    ReceiveOptions parsed;
    size_t length = 0;
    if (const char* value = optionValue(name, kBufferKey, &length))
        if (!bufferBytesFrom(value, length, &parsed.bufferBytes)) return false;
    if (const char* value = optionValue(name, kPriorityKey, &length))
        if (!priorityFrom(value, length, &parsed.priority)) return false;
    if (const char* value = optionValue(name, kReceivesKey, &length))
        if (!receivesFrom(value, length, &parsed.receives)) return false;
    *options = parsed;
    return true;
}

bool videoType(CMediaType* mt) {
    mt->InitMediaType();
    mt->majortype = MEDIATYPE_Video;
    mt->subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    mt->bFixedSizeSamples = FALSE;
    mt->bTemporalCompression = FALSE;
    mt->lSampleSize = 0;
    mt->formattype = FORMAT_MPEG2Video;
    auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(mt->AllocFormatBuffer(kVideoFormatBytes));
    if (info == nullptr) return false;
    info->hdr.rcSource = {0, 0, 720, 576};
    // 720 by 576 is 5:4, so the 4:3 shape of the picture has to be stated separately.
    info->hdr.dwPictAspectRatioX = 4;
    info->hdr.dwPictAspectRatioY = 3;
    info->hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info->hdr.bmiHeader.biWidth = 720;
    info->hdr.bmiHeader.biHeight = 576;
    info->cbSequenceHeader = 0;
    info->dwProfile = AM_MPEG2Profile_Main;
    info->dwLevel = AM_MPEG2Level_Main;
    return true;
}

bool audioType(CMediaType* mt) {
    mt->InitMediaType();
    mt->majortype = MEDIATYPE_Audio;
    mt->subtype = MEDIASUBTYPE_MPEG2_AUDIO;
    mt->bFixedSizeSamples = FALSE;
    mt->bTemporalCompression = FALSE;
    mt->lSampleSize = 0;
    mt->formattype = FORMAT_WaveFormatEx;
    auto* format = reinterpret_cast<MPEG1WAVEFORMAT*>(mt->AllocFormatBuffer(kAudioFormatBytes));
    if (format == nullptr) return false;
    format->wfx.wFormatTag = WAVE_FORMAT_MPEG;
    format->wfx.nChannels = 2;
    format->wfx.nSamplesPerSec = 48000;
    // The bytes that follow the 18 of WAVEFORMATEX: 18 + 22 = 40, the size allocated above.
    format->wfx.cbSize = 22;
    format->fwHeadLayer = ACM_MPEG_LAYER2;
    format->fwHeadMode = ACM_MPEG_STEREO;
    return true;
}

// Creates the output pin and maps the stream to it; gives the pin (with its reference) or NULL.
IPin* mappedPin(IMpeg2Demultiplexer* demux, bool (*buildType)(CMediaType*), LPCWSTR name, ULONG streamId) {
    CMediaType type;
    if (!buildType(&type)) return nullptr;
    // CreateOutputPin takes a writable string, so the constant name is copied first.
    std::basic_string<WCHAR> pinName(name);
    IPin* pin = nullptr;
    if (FAILED(demux->CreateOutputPin(&type, pinName.data(), &pin)) || pin == nullptr) return nullptr;
    IMPEG2StreamIdMap* map = nullptr;
    if (SUCCEEDED(pin->QueryInterface(IID_IMPEG2StreamIdMap, reinterpret_cast<void**>(&map)))) {
        map->MapStreamId(streamId, MPEG2_PROGRAM_ELEMENTARY_STREAM, 0, 0);
        map->Release();
    }
    return pin;
}

}  // namespace

// The name is parsed completely before anything is stored: a missing port gives E_FAIL, a bad
// option value E_INVALIDARG, and both leave the earlier port and options in place.
STDMETHODIMP CUdpPsSource::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
    if (pszFileName == nullptr) return E_POINTER;
    // Held through the graph calls too; those that come back into the filter on this thread can
    // take lock_ again, since a critical section admits its owner.
    CAutoLock lock(&lock_);
    const size_t length = wcslen(pszFileName);
    std::unique_ptr<char[]> ansi(new (std::nothrow) char[length + 1]);
    if (!ansi) return E_OUTOFMEMORY;
    int written = WideCharToMultiByte(CP_ACP, 0, pszFileName, static_cast<int>(length), ansi.get(),
                                      static_cast<int>(length), nullptr, nullptr);
    // Given an explicit length, the conversion writes no terminator, so it is set here. A failed
    // conversion or an empty name leaves an empty string, which holds no key and ends in E_FAIL.
    ansi[written > 0 ? static_cast<size_t>(written) : 0] = '\0';
    WORD port = 0;
    if (!portFromName(ansi.get(), &port)) return E_FAIL;
    ReceiveOptions options;
    if (!optionsFromName(ansi.get(), &options)) return E_INVALIDARG;
    ansi.reset();
    port_ = port;
    receiver_->SetOptions(options);
    return SetUpDemultiplexer();
}

HRESULT CUdpPsSource::SetUpDemultiplexer() {
    // The filter must have joined a graph before Load, because the demultiplexer is added to that
    // same graph.
    if (m_pGraph == nullptr) return VFW_E_NOT_IN_GRAPH;
    IGraphBuilder* graph = nullptr;
    HRESULT hr = m_pGraph->QueryInterface(IID_IGraphBuilder, reinterpret_cast<void**>(&graph));
    if (FAILED(hr)) return hr;
    IBaseFilter* demux = nullptr;
    hr = CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&demux));
    if (FAILED(hr)) {
        release(graph);
        return hr;
    }
    // The graph takes its own reference, which keeps the demultiplexer alive after the release at
    // the end.
    graph->AddFilter(demux, nullptr);

    IEnumPins* pins = nullptr;
    IPin* input = nullptr;
    if (SUCCEEDED(demux->EnumPins(&pins))) {
        // The output pins are created further down, so the first pin a new demultiplexer lists is
        // its input.
        if (pins->Next(1, &input, nullptr) != S_OK) input = nullptr;
        release(pins);
    }
    if (input != nullptr) {
        // Connected once so that both sides have agreed on the stream, then left open
        // for the application to connect as it likes.
        graph->Connect(pin_, input);
        pin_->Disconnect();
        input->Disconnect();
        release(input);
    }

    IMpeg2Demultiplexer* splitter = nullptr;
    IPin* video = nullptr;
    IPin* audio = nullptr;
    if (SUCCEEDED(demux->QueryInterface(IID_IMpeg2Demultiplexer, reinterpret_cast<void**>(&splitter)))) {
        video = mappedPin(splitter, videoType, OLESTR("Video Pin"), kVideoStreamId);
        audio = mappedPin(splitter, audioType, OLESTR("Audio Pin"), kAudioStreamId);
    }
    release(splitter);
    release(demux);
    release(video);
    release(audio);
    release(graph);
    return S_OK;
}
