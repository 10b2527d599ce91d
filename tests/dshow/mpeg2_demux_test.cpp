// The MPEG-2 demultiplexer stand-in against ffmpeg: the elementary streams it cuts out
// of a sample channel equal ffmpeg's, however the program stream is split into samples.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dshow/streams.h"
#include "host_runner.h"

namespace {

// Feeds a program stream by hand into the demultiplexer's input pin and gathers what leaves its
// video and audio pins in two sink filters. The suite set-up cuts the sample and has ffmpeg write
// the reference streams once; the test then builds a fresh set of filters for each sample size.
// Data goes from an allocator's sample through Receive to the collectors' byte strings, which are
// compared straight after the last sample, without any wait, so all output must have been
// delivered by then.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A sink that keeps every byte and the times of what it receives.
class Collector : public CBaseFilter {
    // Declared ahead of the pin, which is given its address, so it is constructed before the pin
    // and destroyed after it.
    CCritSec lock_;

public:
    class Pin : public CBaseInputPin {
    public:
        Pin(Collector* c, CCritSec* lock) : CBaseInputPin("collector", c, lock, nullptr, u"In"), c_(c) {}
        HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
        STDMETHODIMP Receive(IMediaSample* s) override {
            BYTE* p = nullptr;
            s->GetPointer(&p);
            // The actual data length counts here, not the buffer's capacity, which may be larger.
            c_->bytes.append(reinterpret_cast<const char*>(p), static_cast<size_t>(s->GetActualDataLength()));
            REFERENCE_TIME start = 0, stop = 0;
            // A sample without a time adds no entry, so there can be fewer times than samples.
            if (SUCCEEDED(s->GetTime(&start, &stop))) c_->times.push_back(start);
            return S_OK;
        }

    private:
        Collector* c_;
    };
    // The reference taken here belongs to whoever creates the collector and is dropped by the
    // Release at the end of each round.
    Collector() : CBaseFilter("collector", nullptr, &lock_, GUID_NULL), pin(this, &lock_) { NonDelegatingAddRef(); }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }
    Pin pin;
    std::string bytes;
    std::vector<REFERENCE_TIME> times;
};

// Creates an output pin and routes one stream id to it; without the mapping the pin would have no
// stream to carry. The caller owns the returned reference and must release it. The name is copied
// because CreateOutputPin takes a writable string.
IPin* outputPin(IMpeg2Demultiplexer* demux, const GUID& major, const char16_t* name, ULONG id) {
    CMediaType mt(&major);
    std::u16string pinName = name;
    IPin* pin = nullptr;
    EXPECT_EQ(demux->CreateOutputPin(&mt, pinName.data(), &pin), S_OK);
    IMPEG2StreamIdMap* map = nullptr;
    pin->QueryInterface(IID_IMPEG2StreamIdMap, reinterpret_cast<void**>(&map));
    EXPECT_EQ(map->MapStreamId(id, MPEG2_PROGRAM_ELEMENTARY_STREAM, 0, 0), S_OK);
    map->Release();
    return pin;
}

class DemuxPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string sample = testsupport::builtHostDir() + "/Channels/test-card-one.mpg";
        std::string all = readAll(sample);
        // The cut is searched for from byte 1,500,000 on, so the file has to reach well past that
        // point for a pack start to be found.
        ASSERT_GT(all.size(), 1600000u) << "the sample channels need ffmpeg";
        // Up to a pack start, so that both sides see whole packets only.
        stream_ = all.substr(0, all.find(std::string("\0\0\1\xBA", 4), 1500000));
        const std::string dir = ::testing::TempDir();
        // The temporary stream is closed at the end of the statement, so ffmpeg reads a complete
        // file.
        std::ofstream(dir + "/cut.mpg", std::ios::binary) << stream_;
        std::string output;
        // With -c copy ffmpeg only separates the streams and does not encode them again, which is
        // what makes a byte-for-byte comparison possible.
        ASSERT_EQ(testsupport::runCommand("ffmpeg -nostdin -v error -y -i '" + dir +
                                              "/cut.mpg' -map 0:v -c copy -f "
                                              "mpeg2video '" +
                                              dir + "/ref.m2v' -map 0:a -c copy -f mp2 '" + dir + "/ref.mp2'",
                                          &output),
                  0)
            << output;
        video_ = readAll(dir + "/ref.m2v");
        audio_ = readAll(dir + "/ref.mp2");
    }
    static std::string stream_, video_, audio_;
};
std::string DemuxPeer::stream_, DemuxPeer::video_, DemuxPeer::audio_;

TEST_F(DemuxPeer, ElementaryStreamsEqualFfmpegsForAnySampleSize) {
    CoInitialize(nullptr);
    // One byte per sample splits every start code and header across samples, 7 puts the splits at
    // shifting places, and 65536 fills an allocator buffer completely. A chunk must not be larger
    // than that buffer.
    for (size_t chunk : {size_t(1316), size_t(1), size_t(7), size_t(65536)}) {
        SCOPED_TRACE(chunk);
        IBaseFilter* demux = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_MPEG2Demultiplexer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(&demux)),
                  S_OK);
        IMpeg2Demultiplexer* split = nullptr;
        demux->QueryInterface(IID_IMpeg2Demultiplexer, reinterpret_cast<void**>(&split));
        IPin* video = outputPin(split, MEDIATYPE_Video, u"Video Pin", 0xE0);
        IPin* audio = outputPin(split, MEDIATYPE_Audio, u"Audio Pin", 0xC0);
        auto* videoSink = new Collector;
        auto* audioSink = new Collector;
        ASSERT_EQ(video->Connect(&videoSink->pin, nullptr), S_OK);
        ASSERT_EQ(audio->Connect(&audioSink->pin, nullptr), S_OK);
        // The sinks are paused before the demultiplexer, so they are ready to receive before
        // anything can be sent to them.
        for (IBaseFilter* f : {static_cast<IBaseFilter*>(videoSink), static_cast<IBaseFilter*>(audioSink), demux})
            ASSERT_EQ(f->Pause(), S_OK);

        IPin* input = nullptr;
        demux->FindPin(u"MPEG-2 Stream", &input);
        IMemInputPin* receive = nullptr;
        input->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&receive));
        IMemAllocator* allocator = nullptr;
        ASSERT_EQ(CreateMemoryAllocator(&allocator), S_OK);
        // Two buffers of 65536 bytes with no special alignment and no prefix. GetBuffer works only
        // after Commit.
        ALLOCATOR_PROPERTIES want{2, 65536, 1, 0}, got{};
        allocator->SetProperties(&want, &got);
        allocator->Commit();
        for (size_t at = 0; at < stream_.size(); at += chunk) {
            IMediaSample* sample = nullptr;
            ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
            BYTE* p = nullptr;
            sample->GetPointer(&p);
            // The last sample carries just what remains of the stream.
            const size_t n = std::min(chunk, stream_.size() - at);
            std::memcpy(p, stream_.data() + at, n);
            sample->SetActualDataLength(static_cast<LONG>(n));
            ASSERT_EQ(receive->Receive(sample), S_OK);
            // Release returns the remaining count, so this extra pair reads it: 1 means the test
            // alone holds the sample. The next Release returns the buffer to the allocator, which
            // has only two to give.
            sample->AddRef();
            ASSERT_EQ(sample->Release(), 1u) << "the demultiplexer keeps no input sample";
            sample->Release();
        }
        // Compared as a bool so that a failure prints the two sizes and not megabytes of binary
        // data.
        EXPECT_TRUE(videoSink->bytes == video_) << videoSink->bytes.size() << " vs " << video_.size();
        EXPECT_TRUE(audioSink->bytes == audio_) << audioSink->bytes.size() << " vs " << audio_.size();
        ASSERT_FALSE(videoSink->times.empty());
        EXPECT_GE(videoSink->times.front(), 0) << "times run from the first SCR";
        // Reference times count units of 100 ns, so 10,000,000 is one second.
        EXPECT_LT(videoSink->times.front(), 10000000) << "within a second of it";
        LONGLONG samples = 0, bytes = 0;
        IStreamCounters* counters = nullptr;
        demux->QueryInterface(IID_IStreamCounters, reinterpret_cast<void**>(&counters));
        counters->GetCounts(&samples, &bytes);
        counters->Release();
        EXPECT_EQ(bytes, static_cast<LONGLONG>(stream_.size()));

        // Stopped in the opposite direction to the start: the demultiplexer first, so that it no
        // longer sends to sinks that are stopping.
        for (IBaseFilter* f : {demux, static_cast<IBaseFilter*>(videoSink), static_cast<IBaseFilter*>(audioSink)})
            f->Stop();
        // Disconnecting one pin leaves its partner connected, so both ends are called, and only
        // once the filters have stopped.
        video->Disconnect();
        videoSink->pin.Disconnect();
        audio->Disconnect();
        audioSink->pin.Disconnect();
        allocator->Decommit();
        allocator->Release();
        receive->Release();
        input->Release();
        video->Release();
        audio->Release();
        split->Release();
        demux->Release();
        videoSink->Release();
        audioSink->Release();
    }
    CoUninitialize();
}

}  // namespace
