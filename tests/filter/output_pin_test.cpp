// The output pin's media type and the allocator it imposes.
#include "filter_fixture.h"

namespace {

// The list holds one type, so positions 1 and -1 both answer VFW_S_NO_MORE_ITEMS. That is a
// success code, so a caller has to compare with S_OK; SUCCEEDED would not notice the end.
TEST(OutputPinTest, OffersOneProgramStreamType) {
    CUdpPsSource* source = filtertest::newSource();
    CUdpPsOutputPin* pin = source->OutputPin();
    CMediaType mt;
    EXPECT_EQ(pin->GetMediaType(0, &mt), S_OK);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Stream);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MPEG2_PROGRAM);
    EXPECT_EQ(mt.cbFormat, 0u);
    EXPECT_EQ(pin->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
    EXPECT_EQ(pin->GetMediaType(-1, &mt), VFW_S_NO_MORE_ITEMS);

    struct Case {
        const GUID* major;
        const GUID* sub;
        const GUID* format;
        HRESULT expected;
    };
    // Major type and subtype decide. The format type does not, as the second row is accepted with
    // FORMAT_WaveFormatEx. A refusal is S_FALSE, which SUCCEEDED also lets through.
    const Case cases[] = {
        {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM, &GUID_NULL, S_OK},
        {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM, &FORMAT_WaveFormatEx, S_OK},
        {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_TRANSPORT, &GUID_NULL, S_FALSE},
        {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_PROGRAM, &GUID_NULL, S_FALSE},
    };
    for (const Case& c : cases) {
        CMediaType t(c.major);
        t.SetSubtype(c.sub);
        t.SetFormatType(c.format);
        EXPECT_EQ(pin->CheckMediaType(&t), c.expected);
    }
    source->NonDelegatingRelease();
}

TEST(OutputPinTest, ADownstreamPinWithItsOwnAllocatorIsGivenThePoolAllocator) {
    CUdpPsSource* source = filtertest::newSource();
    auto* sink = new filtertest::RecordingSink;
    IGraphBuilder* graph = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    graph->AddFilter(source, nullptr);
    graph->AddFilter(sink, nullptr);
    // Connecting runs the allocator negotiation, which fills in the sink fields checked below.
    ASSERT_EQ(graph->Connect(source->OutputPin(), &sink->pin), S_OK);
    EXPECT_TRUE(sink->ownAllocatorOffered);
    EXPECT_EQ(sink->notified, source->Allocator());
    EXPECT_EQ(sink->notifiedReadOnly, FALSE);
    EXPECT_EQ(sink->notifiedProperties.cBuffers, 10);
    EXPECT_EQ(sink->notifiedProperties.cbBuffer, 8192);
    EXPECT_EQ(sink->notifiedProperties.cbAlign, 1);
    EXPECT_EQ(sink->notifiedProperties.cbPrefix, 0);

    IMemAllocator* allocator = source->Allocator();
    // Each requested value differs from the pool's 10, 8192, 1 and 0, yet the call returns S_OK,
    // so a caller learns the real buffer count from actual and not from the result.
    ALLOCATOR_PROPERTIES asked{99, 99, 16, 8}, actual{};
    EXPECT_EQ(allocator->SetProperties(&asked, &actual), S_OK);
    EXPECT_EQ(actual.cBuffers, 10) << "the request is ignored";
    IMediaSample* sample = nullptr;
    // A downstream pin cannot draw buffers through this interface; the filter hands out samples
    // through its SamplePool instead.
    EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), E_NOTIMPL);
    EXPECT_EQ(allocator->GetProperties(nullptr), E_POINTER);
    void* out = nullptr;
    EXPECT_EQ(allocator->QueryInterface(IID_IMediaSample, &out), E_NOINTERFACE);
    EXPECT_EQ(allocator->QueryInterface(IID_IMemAllocator, nullptr), E_POINTER);

    // The graph goes first, while the test's own references still keep both filters alive for the
    // disconnection.
    graph->Release();  // removes and disconnects both
    sink->Release();
    source->NonDelegatingRelease();
}

TEST(OutputPinTest, DeliveryWhileUnconnectedDropsTheDatagram) {
    CUdpPsSource* source = filtertest::newSource();
    CDatagramBuffer* buffer = source->DatagramPool()->Acquire(nullptr, 0);
    buffer->filled = 10;
    source->DeliverDatagram(buffer);
    // The sample pool is full and the buffer is back to one reference, so DeliverDatagram does not
    // take over the caller's reference; the caller must still release it.
    EXPECT_EQ(source->SamplePool()->FreeCount(), kSamples);
    EXPECT_EQ(buffer->references, 1);
    buffer->Release();
    source->NonDelegatingRelease();
}

}  // namespace
