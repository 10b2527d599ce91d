// Loading a source name, and the demultiplexer it sets up in the graph.
#include "filter_fixture.h"
#include "host_runner.h"

namespace {

using filtertest::RecordingSink;
using filtertest::waitFor;

// Loads names into a source that sits in a filter graph, then checks the port, the receiver's
// options and the demultiplexer that an accepted name adds to the graph. SetUp creates the graph
// and adds the source before anything is loaded, because Load fails outside a graph; filters() and
// demux() then look at what the graph holds. One test goes on to connect the pins to recording
// sinks, run the graph and send datagrams, which covers the path from the socket to the
// demultiplexer's outputs.
class LoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(&graph)),
                  S_OK);
        source = filtertest::newSource();
        ASSERT_EQ(graph->AddFilter(source, u"Orvel MPEG-2"), S_OK);
    }
    // Stops the graph first, as a test that ended early on an ASSERT may have left it running; a
    // second Stop after a test's own is harmless here. The fixture's reference on the source goes
    // after the graph has dropped its own.
    void TearDown() override {
        IMediaControl* control = nullptr;
        graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
        control->Stop();
        control->Release();
        graph->Release();
        source->NonDelegatingRelease();
    }
    // The pointers are borrowed: callers must not release them, and they hold only while the
    // filters stay in the graph.
    std::vector<IBaseFilter*> filters() {
        std::vector<IBaseFilter*> all;
        IEnumFilters* e = nullptr;
        graph->EnumFilters(&e);
        IBaseFilter* f = nullptr;
        while (e->Next(1, &f, nullptr) == S_OK) {
            all.push_back(f);
            f->Release();  // the graph keeps them alive
        }
        e->Release();
        return all;
    }
    // Returns a borrowed pointer to the first demultiplexer in the graph's order, or null. After
    // several Loads there are several, so this suits tests that load once.
    IBaseFilter* demux() {
        for (IBaseFilter* f : filters()) {
            CLSID clsid{};
            f->GetClassID(&clsid);
            if (clsid == CLSID_MPEG2Demultiplexer) return f;
        }
        return nullptr;
    }
    IGraphBuilder* graph = nullptr;
    CUdpPsSource* source = nullptr;
};

TEST_F(LoadTest, TakesThePortAfterTheKeyOrRefusesTheName) {
    struct Case {
        const char16_t* name;
        HRESULT result;
        int port;  // -1: unchanged
    };
    // The key is matched in lower case and may stand anywhere in the name, but something has to
    // follow it. That text is read as a number as far as it goes, so "5000x" gives 5000 and "abc"
    // gives 0. The result is kept in 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535.
    const Case cases[] = {
        {u"port:1234", S_OK, 1234}, {u"live/port:5000x", S_OK, 5000}, {u"port: 42", S_OK, 42},
        {u"port:abc", S_OK, 0},     {u"port:70000", S_OK, 4464},      {u"udp://@239.1.1.1 port:-1", S_OK, 65535},
        {u"port:", E_FAIL, -1},     {u"PORT:1234", E_FAIL, -1},       {u"1234", E_FAIL, -1},
        {u"", E_FAIL, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(com::narrow(c.name));
        // Puts a known port in place, so a refused name can be seen to leave it at 999.
        ASSERT_EQ(source->SetAddress(0, 999), S_OK);
        // The demultiplexers of earlier cases stay in the graph, so only the growth since this
        // point counts.
        const size_t before = filters().size();
        EXPECT_EQ(source->Load(c.name, nullptr), c.result);
        EXPECT_EQ(source->Port(), c.port < 0 ? 999 : c.port);
        EXPECT_EQ(filters().size(), before + (SUCCEEDED(c.result) ? 1 : 0)) << "one demultiplexer per Load";
    }
    EXPECT_EQ(source->Load(nullptr, nullptr), E_POINTER);
}

// The receiver's options after the port; a Load without them puts back the defaults, and a
// value they do not take refuses the whole name.
TEST_F(LoadTest, TakesTheReceiversOptionsOrRefusesABadValue) {
    // A row that does not name receives expects the default. In the refused rows the zeros are
    // fillers that the loop does not compare.
    struct Case {
        const char16_t* name;
        HRESULT result;
        int bufferBytes;
        int priority;
        LONG receives = kMaxOutstandingReceives;
    };
    const int defaultBuffer = kDefaultReceiveBufferBytes, defaultPriority = kDefaultReceivePriority;
    // Options may stand before or after the port. A k or m, in either case for m, multiplies by
    // 1024 or 1024 * 1024: 64k is 65536. 1024m is 1 << 30 and passes, while 2048m would be 1 <<
    // 31, more than an int holds. Priorities go by lower-case name, not by number, and receives
    // runs from 1 to 32; "0008" is refused although its value lies in that range.
    const Case cases[] = {
        {u"port:5000;rcvbuf=1048576;priority=above", S_OK, 1 << 20, THREAD_PRIORITY_ABOVE_NORMAL},
        {u"port:5000", S_OK, defaultBuffer, defaultPriority},
        {u"priority=critical;rcvbuf=64k;port:5000", S_OK, 64 << 10, THREAD_PRIORITY_TIME_CRITICAL},
        {u"port:5000;rcvbuf=16M", S_OK, 16 << 20, defaultPriority},
        {u"port:5000;priority=idle", S_OK, defaultBuffer, THREAD_PRIORITY_IDLE},
        {u"port:5000;rcvbuf=1024m", S_OK, 1 << 30, defaultPriority},
        {u"port:5000;receives=1", S_OK, defaultBuffer, defaultPriority, 1},
        {u"port:5000;receives=32;priority=normal", S_OK, defaultBuffer, THREAD_PRIORITY_NORMAL, 32},
        // Refused: the earlier options stay.
        {u"port:5000;rcvbuf=", E_INVALIDARG, 0, 0},
        {u"port:5000;rcvbuf=12x", E_INVALIDARG, 0, 0},
        {u"port:5000;rcvbuf=4095", E_INVALIDARG, 0, 0},
        {u"port:5000;rcvbuf=2048m", E_INVALIDARG, 0, 0},
        {u"port:5000;rcvbuf=99999999999999999999", E_INVALIDARG, 0, 0},
        {u"port:5000;priority=HIGHEST", E_INVALIDARG, 0, 0},
        {u"port:5000;priority=2", E_INVALIDARG, 0, 0},
        {u"port:5000;receives=0", E_INVALIDARG, 0, 0},
        {u"port:5000;receives=33", E_INVALIDARG, 0, 0},
        {u"port:5000;receives=0008", E_INVALIDARG, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(com::narrow(c.name));
        // Gives all four settings values that differ from the defaults, so a taken name has to
        // replace them and a refused one has to keep them. This Load adds a demultiplexer of its
        // own, so the filters are counted after it.
        ASSERT_EQ(source->Load(u"port:999;rcvbuf=8192;priority=below;receives=3", nullptr), S_OK);
        const size_t before = filters().size();
        EXPECT_EQ(source->Load(c.name, nullptr), c.result);
        const ReceiveOptions& options = source->Receiver()->Options();
        const bool taken = SUCCEEDED(c.result);
        EXPECT_EQ(options.bufferBytes, taken ? c.bufferBytes : 8192);
        EXPECT_EQ(options.priority, taken ? c.priority : THREAD_PRIORITY_BELOW_NORMAL);
        EXPECT_EQ(options.receives, taken ? c.receives : 3);
        EXPECT_EQ(source->Port(), SUCCEEDED(c.result) ? 5000 : 999) << "a refused name changes nothing";
        EXPECT_EQ(filters().size(), before + (taken ? 1 : 0));
    }
}

// Load only adds the demultiplexer and prepares its pins. Connecting them, the source's output
// included, is left to whoever uses the graph.
TEST_F(LoadTest, BuildsTheDemultiplexerWithItsTwoPinsAndLeavesThemOpen) {
    ASSERT_EQ(source->Load(u"port:1234", nullptr), S_OK);
    ASSERT_EQ(filters().size(), 2u);
    IBaseFilter* d = demux();
    ASSERT_NE(d, nullptr);
    IPin* connected = nullptr;
    EXPECT_EQ(source->OutputPin()->ConnectedTo(&connected), VFW_E_NOT_CONNECTED);

    IEnumPins* pins = nullptr;
    d->EnumPins(&pins);
    IPin* pin = nullptr;
    std::vector<std::u16string> names;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_INFO info{};
        pin->QueryPinInfo(&info);
        // QueryPinInfo hands out a reference on the pin's filter. Kept, it would hold the
        // demultiplexer alive after the graph is gone.
        info.pFilter->Release();
        names.push_back(info.achName);
        EXPECT_EQ(pin->ConnectedTo(&connected), VFW_E_NOT_CONNECTED) << com::narrow(info.achName);
        if (info.dir == PINDIR_OUTPUT) {
            IEnumMediaTypes* types = nullptr;
            pin->EnumMediaTypes(&types);
            AM_MEDIA_TYPE* mt = nullptr;
            ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
            types->Release();
            EXPECT_FALSE(mt->bFixedSizeSamples);
            EXPECT_FALSE(mt->bTemporalCompression);
            EXPECT_EQ(mt->lSampleSize, 0u);
            EXPECT_EQ(mt->pUnk, nullptr);
            if (names.back() == u"Video Pin") {
                EXPECT_EQ(mt->majortype, MEDIATYPE_Video);
                EXPECT_EQ(mt->subtype, MEDIASUBTYPE_MPEG2_VIDEO);
                EXPECT_EQ(mt->formattype, FORMAT_MPEG2Video);
                // 112 bytes of video header and six 4-byte fields make 136. The ASSERT also keeps
                // the memcmp below from reading past a shorter block.
                ASSERT_EQ(mt->cbFormat, 136u);
                MPEG2VIDEOINFO expected{};
                expected.hdr.rcSource = {0, 0, 720, 576};
                expected.hdr.dwPictAspectRatioX = 4;
                expected.hdr.dwPictAspectRatioY = 3;
                expected.hdr.bmiHeader.biSize = 40;
                expected.hdr.bmiHeader.biWidth = 720;
                expected.hdr.bmiHeader.biHeight = 576;
                expected.dwProfile = 2;
                expected.dwLevel = 2;
                EXPECT_EQ(std::memcmp(mt->pbFormat, &expected, 136), 0) << "every other field is 0";
            } else {
                EXPECT_EQ(mt->majortype, MEDIATYPE_Audio);
                EXPECT_EQ(mt->subtype, MEDIASUBTYPE_MPEG2_AUDIO);
                EXPECT_EQ(mt->formattype, FORMAT_WaveFormatEx);
                // The 18 bytes of WAVEFORMATEX and the 22 that its cbSize announces make 40.
                ASSERT_EQ(mt->cbFormat, 40u);
                MPEG1WAVEFORMAT expected{};
                expected.wfx.wFormatTag = 0x0050;
                expected.wfx.nChannels = 2;
                expected.wfx.nSamplesPerSec = 48000;
                expected.wfx.cbSize = 22;
                expected.fwHeadLayer = 2;
                expected.fwHeadMode = 1;
                EXPECT_EQ(std::memcmp(mt->pbFormat, &expected, 40), 0) << "every other field is 0";
            }
            DeleteMediaType(mt);
        }
        pin->Release();
    }
    pins->Release();
    // The order counts too: the pins have to be enumerated with the input first, then video, then
    // audio.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"MPEG-2 Stream", u"Video Pin", u"Audio Pin"}));
}

// A program stream of one pack with a video and an audio PES, sent as two datagrams cut
// inside the video packet: each pin gets its own stream's payload.
TEST_F(LoadTest, TheDemultiplexerPinsCarryStreamsE0AndC0) {
    const int port = testsupport::freeUdpPort();
    ASSERT_EQ(source->Load(com::widen("port:" + std::to_string(port)).c_str(), nullptr), S_OK);
    IBaseFilter* d = demux();
    IPin *input = nullptr, *video = nullptr, *audio = nullptr;
    d->FindPin(u"MPEG-2 Stream", &input);
    d->FindPin(u"Video Pin", &video);
    d->FindPin(u"Audio Pin", &audio);
    // The test keeps its own reference on both sinks beside the graph's, so they can still be read
    // after the run and are released at the end.
    auto* videoSink = new RecordingSink;
    auto* audioSink = new RecordingSink;
    graph->AddFilter(videoSink, u"video");
    graph->AddFilter(audioSink, u"audio");
    ASSERT_EQ(graph->Connect(source->OutputPin(), input), S_OK);
    ASSERT_EQ(graph->Connect(video, &videoSink->pin), S_OK);
    ASSERT_EQ(graph->Connect(audio, &audioSink->pin), S_OK);
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    ASSERT_EQ(control->Run(), S_OK);

    const std::vector<BYTE> videoPayload = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40, 0x33, 9, 9, 9};
    const std::vector<BYTE> audioPayload = {0xFF, 0xFD, 0x94, 0x00, 1, 2, 3};
    // Puts a 14-byte header with the given stream id in front of the payload. The length field
    // counts what follows the packet's first 6 bytes, so the 11-byte video payload gives 14 + 11 -
    // 6 = 19.
    auto pes = [](BYTE id, const std::vector<BYTE>& payload) {
        // '10' flags: PTS only, 5 header bytes
        const BYTE head[] = {0, 0, 1, id, 0, 0, 0x80, 0x80, 5, 0x21, 0x00, 0x05, 0xBF, 0x21};
        std::vector<BYTE> p(sizeof head + payload.size());
        std::copy(head, head + sizeof head, p.begin());
        std::copy(payload.begin(), payload.end(), p.begin() + sizeof head);
        const size_t length = p.size() - 6;
        p[4] = static_cast<BYTE>(length >> 8);
        p[5] = static_cast<BYTE>(length);
        return p;
    };
    const std::vector<BYTE> pack = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};  // SCR 0
    std::vector<BYTE> stream;
    // The 0xE1 packet between the two is for neither pin. If it reached the video sink, the count
    // or the payload would be wrong.
    for (const auto& part : {pack, pes(0xE0, videoPayload), pes(0xE1, {1, 2}), pes(0xC0, audioPayload)})
        for (BYTE b : part) stream.push_back(b);
    // The pack header takes 14 bytes, so a cut at 20 falls 6 bytes into the video packet, just
    // after its length field. The demultiplexer has to carry the started header over into the next
    // sample.
    std::vector<BYTE> first(stream.begin(), stream.begin() + 20), second(stream.begin() + 20, stream.end());
    // A datagram sent before the socket is bound would be lost, so this waits until all receives
    // are posted.
    ASSERT_TRUE(waitFor([&] { return source->Receiver()->Outstanding() == kMaxOutstandingReceives; }));
    filtertest::UdpSender sender;
    sender.send(port, first);
    sender.send(port, second);
    ASSERT_TRUE(waitFor([&] { return videoSink->count() == 1 && audioSink->count() == 1; }));
    EXPECT_EQ(videoSink->snapshot()[0], videoPayload);
    EXPECT_EQ(audioSink->snapshot()[0], audioPayload);

    control->Stop();
    control->Release();
    for (IPin* p : {input, video, audio}) p->Release();
    videoSink->Release();
    audioSink->Release();
}

// There is no graph to put a demultiplexer in, so Load fails, yet the port from the name is taken
// all the same. That differs from a refused name, which leaves the port alone.
TEST(LoadOutsideGraphTest, FailsButKeepsThePort) {
    CUdpPsSource* source = filtertest::newSource();
    EXPECT_EQ(source->Load(u"port:1234", nullptr), VFW_E_NOT_IN_GRAPH);
    EXPECT_EQ(source->Port(), 1234);
    EXPECT_EQ(source->OutputPin()->IsConnected(), FALSE);
    source->NonDelegatingRelease();
}

}  // namespace
