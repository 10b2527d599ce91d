// The filter object: interfaces, pins, configuration, persisted state and states.
#include <cstring>

#include "filter_fixture.h"
#include "host_runner.h"

namespace {

using filtertest::newSource;

template <class T>
T* query(IUnknown* object, REFIID iid) {
    void* out = nullptr;
    return SUCCEEDED(object->QueryInterface(iid, &out)) ? static_cast<T*>(out) : nullptr;
}

// Gives each test an unconfigured filter and a free port number. Nothing sets the port on the
// filter here, so tests that start it must call SetAddress first.
class SourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = newSource();
        port = static_cast<WORD>(testsupport::freeUdpPort());
    }
    void TearDown() override {
        // Tests may end with the filter paused; on a filter that is already stopped this does
        // nothing.
        source->Stop();
        source->NonDelegatingRelease();
    }
    IBaseFilter* filter() { return source; }
    // Returns a rewound stream that the caller must release; its memory goes with the last
    // reference. Saving with TRUE also clears the filter's dirty flag.
    IStream* savedStream() {
        IStream* stream = nullptr;
        EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
        EXPECT_EQ(static_cast<IPersistStream*>(source)->Save(stream, TRUE), S_OK);
        LARGE_INTEGER zero{};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        return stream;
    }
    // Sizes the buffer from Stat and reads the stream from its beginning. The final seek rewinds
    // it, so the same stream can be loaded afterwards.
    static std::vector<BYTE> bytesOf(IStream* stream) {
        STATSTG stat{};
        stream->Stat(&stat, 0);
        std::vector<BYTE> bytes(static_cast<size_t>(stat.cbSize.QuadPart));
        LARGE_INTEGER zero{};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ULONG got = 0;
        stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        return bytes;
    }
    CUdpPsSource* source = nullptr;
    WORD port = 0;
};

TEST_F(SourceTest, QueryInterfaceAnswersItsOwnPartsFirstThenTheBaseFilters) {
    struct Case {
        const char* name;
        const IID* iid;
        void* expected;
    };
    CUdpPsSource* s = source;
    // The filter has several interface bases, each possibly at its own address, so the casts pick
    // out exactly which part must answer. IUnknown is answered by the non-delegating part, which
    // gives the object its identity.
    const Case cases[] = {
        {"IFileSourceFilter", &IID_IFileSourceFilter, static_cast<IFileSourceFilter*>(s)},
        {"IUdpSourceConfig", &IID_IUdpSourceConfig, static_cast<IUdpSourceConfig*>(s)},
        {"IPersistStream", &IID_IPersistStream, static_cast<IPersistStream*>(s)},
        {"IBaseFilter", &IID_IBaseFilter, static_cast<IBaseFilter*>(s)},
        {"IMediaFilter", &IID_IMediaFilter, static_cast<IMediaFilter*>(static_cast<IBaseFilter*>(s))},
        // Both parts are an IPersist; the filter's comes before the persistence part's.
        {"IPersist", &IID_IPersist, static_cast<IPersist*>(static_cast<IBaseFilter*>(s))},
        {"IAMovieSetup", &IID_IAMovieSetup, static_cast<IAMovieSetup*>(s)},
        {"IUnknown", &IID_IUnknown, s->NonDelegatingUnknown()},
    };
    for (const Case& c : cases) {
        void* out = nullptr;
        EXPECT_EQ(filter()->QueryInterface(*c.iid, &out), S_OK) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
        // Each successful query added a reference, which is returned through the very pointer
        // received.
        if (out != nullptr) static_cast<IUnknown*>(out)->Release();
    }
    for (const IID* iid : {&IID_IPin, &IID_IMemInputPin, &IID_IStream, &IID_IMediaSample}) {
        // Set to a non-null value so that the check proves a refused query clears the out pointer.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(filter()->QueryInterface(*iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(SourceTest, HasOneOutputPinAndKeepsNoSourceName) {
    EXPECT_EQ(source->GetPinCount(), 1);
    ASSERT_NE(source->GetPin(0), nullptr);
    EXPECT_EQ(std::u16string(source->GetPin(0)->Name()), u"MPEG-2 PS");
    EXPECT_EQ(source->GetPin(1), nullptr);
    EXPECT_EQ(source->GetPin(-1), nullptr);
    LPOLESTR name = reinterpret_cast<LPOLESTR>(1);
    // GetCurFile succeeds with a null name, so a caller has to test the pointer as well as the
    // result.
    EXPECT_EQ(source->GetCurFile(&name, nullptr), S_OK);
    EXPECT_EQ(name, nullptr);
    CLSID clsid{};
    EXPECT_EQ(static_cast<IPersistStream*>(source)->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_UdpPsSource);
}

TEST_F(SourceTest, SetAddressOnlyWhileStoppedAndNeverToPortZero) {
    EXPECT_EQ(source->SetAddress(0x0100007F, 0), E_INVALIDARG);
    EXPECT_EQ(source->SetAddress(0x0100007F, port), S_OK);
    // Pausing already starts the receiver, so from here on the address is fixed.
    ASSERT_EQ(source->Pause(), S_OK);
    // The port is valid this time, so the state alone causes the refusal. The two checks after it
    // show that neither value was changed.
    EXPECT_EQ(source->SetAddress(0x0200007F, 4000), E_UNEXPECTED);
    EXPECT_EQ(source->Address(), 0x0100007Fu);
    EXPECT_EQ(source->Port(), port);
}

TEST_F(SourceTest, AStartWithoutAPortIsRefusedAndLeavesTheFilterStopped) {
    EXPECT_EQ(source->Pause(), E_UNEXPECTED);
    // Starts as running, so the check below can pass only if GetState really wrote the stopped
    // state.
    FILTER_STATE state = State_Running;
    EXPECT_EQ(source->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    EXPECT_FALSE(source->Receiver()->Running());
}

TEST_F(SourceTest, SaveOfAFreshFilterWritesThe34BytesAndLoadRoundTrips) {
    ULARGE_INTEGER size{};
    EXPECT_EQ(static_cast<IPersistStream*>(source)->GetSizeMax(&size), S_OK);
    EXPECT_EQ(size.QuadPart, 34u);
    IStream* stream = savedStream();
    // The version comes first as text: eleven digits and a space in UTF-16, 12 * 2 = 24 bytes.
    // Then follow the address in 4 bytes, the port in 2 and another 4-byte field, 34 in all. A
    // fresh filter has the unset address 0xFFFFFFFE and port 0.
    const std::vector<BYTE> expected = {'0',  0,    '0',  0,    '0', 0, '0',  0,    '0',  0,   '0', 0,
                                        '0',  0,    '0',  0,    '0', 0, '0',  0,    '0',  0,   ' ', 0,
                                        0xFE, 0xFF, 0xFF, 0xFF, 0,   0, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(bytesOf(stream), expected);
    stream->Release();

    ASSERT_EQ(source->SetAddress(0x0A00000B, 5000), S_OK);
    stream = savedStream();
    // Loading into a second filter proves that the values come from the stream and not from what
    // the first one still holds.
    CUdpPsSource* other = newSource();
    EXPECT_EQ(static_cast<IPersistStream*>(other)->Load(stream), S_OK);
    EXPECT_EQ(other->Address(), 0x0A00000Bu);
    EXPECT_EQ(other->Port(), 5000);
    other->NonDelegatingRelease();
    stream->Release();
}

TEST_F(SourceTest, DirtyOnlyAfterASaveThatKeepsTheFlag) {
    auto* persist = static_cast<IPersistStream*>(source);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    IStream* stream = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    // Save sets the dirty flag from its argument and does not merely leave it alone: a clean
    // filter becomes dirty after FALSE. IsDirty answers S_OK for dirty and S_FALSE for clean.
    EXPECT_EQ(persist->Save(stream, FALSE), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_OK);
    EXPECT_EQ(persist->Save(stream, TRUE), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    stream->Release();
}

// Streams that are not a persisted state: each is refused and changes nothing it did not read.
TEST_F(SourceTest, LoadRefusesMalformedOrShortStates) {
    struct Case {
        const char* name;
        std::vector<BYTE> bytes;
        HRESULT expected;
    };
    // Widens ASCII text to the little-endian UTF-16 of the version header by putting a zero byte
    // after each character.
    auto header = [](const char* text) {
        std::vector<BYTE> b;
        for (const char* p = text; *p; ++p) b.insert(b.end(), {static_cast<BYTE>(*p), 0});
        return b;
    };
    // Takes its first argument by value, so the result is a new vector and the shared fields stay
    // as they are for the next row.
    auto with = [](std::vector<BYTE> b, std::vector<BYTE> tail) {
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // Little-endian fields: address 0x7F000001, port 0x1388 = 5000, and 2 in the last four bytes.
    const std::vector<BYTE> fields = {1, 0, 0, 0x7F, 0x88, 0x13, 2, 0, 0, 0};
    // The version may be negative and ends at a space or a tab. Any other character, or the end of
    // the stream before a separator, makes the state invalid.
    const Case cases[] = {
        {"a letter in the version", with(header("00000x00000 "), fields), VFW_E_INVALID_FILE_FORMAT},
        {"no separator before the end", header("0000"), VFW_E_INVALID_FILE_FORMAT},
        {"empty", {}, VFW_E_INVALID_FILE_FORMAT},
        {"fields cut short", with(header("00000000000 "), {1, 0, 0, 0x7F, 0x88}), VFW_E_INVALID_FILE_FORMAT},
        {"a negative version with a tab", with(header("-5\t"), fields), S_OK},
    };
    for (const Case& c : cases) {
        CUdpPsSource* target = newSource();
        IStream* stream = nullptr;
        CreateStreamOnHGlobal(nullptr, TRUE, &stream);
        if (!c.bytes.empty()) stream->Write(c.bytes.data(), static_cast<ULONG>(c.bytes.size()), nullptr);
        LARGE_INTEGER zero{};
        // Writing moved the position to the end; without this seek every case would look like an
        // empty stream.
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        EXPECT_EQ(static_cast<IPersistStream*>(target)->Load(stream), c.expected) << c.name;
        if (c.expected == S_OK) {
            EXPECT_EQ(target->Port(), 5000) << c.name;
            // The version is kept as an unsigned DWORD, so -5 reads back as 0xFFFFFFFB.
            EXPECT_EQ(target->FileVersion(), static_cast<DWORD>(-5)) << c.name;
        } else if (std::string(c.name) == "fields cut short") {
            // Fields are stored as they are read, not all at the end. Of the five bytes, four fill
            // the address and one is too few for the port, so a failed Load can leave the filter
            // partly changed.
            EXPECT_EQ(target->Address(), 0x7F000001u) << "the whole first field was read";
            EXPECT_EQ(target->Port(), 0) << "the cut field stays as it was";
        } else {
            // When the version header is bad, no field is read and the address keeps its initial
            // value.
            EXPECT_EQ(target->Address(), kUnsetAddress) << c.name;
        }
        stream->Release();
        target->NonDelegatingRelease();
    }
}

TEST_F(SourceTest, PauseTwiceKeepsTheOneReceiverAndStopTwiceIsHarmless) {
    ASSERT_EQ(source->SetAddress(0, port), S_OK);
    ASSERT_EQ(source->Pause(), S_OK);
    // Receives are posted after Pause returns, so the count has to be waited for before it can
    // serve as evidence.
    ASSERT_TRUE(filtertest::waitFor([&] { return source->Receiver()->Outstanding() == kMaxOutstandingReceives; }));
    EXPECT_EQ(source->Pause(), S_OK);
    // A second start would have begun again with no receives posted.
    EXPECT_EQ(source->Receiver()->Outstanding(), kMaxOutstandingReceives);
    // Going from paused to running and back must not restart the receiver either, which the count
    // after the second Pause confirms.
    EXPECT_EQ(source->Run(0), S_OK);
    EXPECT_EQ(source->Pause(), S_OK);
    FILTER_STATE state;
    source->GetState(0, &state);
    EXPECT_EQ(state, State_Paused);
    EXPECT_EQ(source->Receiver()->Outstanding(), kMaxOutstandingReceives);
    EXPECT_EQ(source->Stop(), S_OK);
    EXPECT_EQ(source->Stop(), S_OK);
    source->GetState(0, &state);
    EXPECT_EQ(state, State_Stopped);
}

TEST_F(SourceTest, AFilterReleasedWhileReceivingStopsFirst) {
    // A separate filter is used because TearDown still stops and releases the fixture's own.
    CUdpPsSource* running = newSource();
    ASSERT_EQ(running->SetAddress(0, port), S_OK);
    ASSERT_EQ(running->Pause(), S_OK);
    // Waits until receives are really outstanding, so that the release meets a busy receiver and
    // not one that is still starting.
    ASSERT_TRUE(filtertest::waitFor([&] { return running->Receiver()->Outstanding() == kMaxOutstandingReceives; }));
    running->NonDelegatingRelease();  // no Stop: the receive thread must be gone before the memory
}

}  // namespace

namespace {

// An outer object that aggregates the filter: every interface part's IUnknown is its.
class Outer final : public IUnknown {
public:
    // Answers IUnknown itself, so clients see one identity for the whole aggregate, and passes
    // other requests to inner. The counter lets a test see that a part's query came through here.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        ++queries;
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        // inner has to be the non-delegating IUnknown. A delegating one would send the query
        // straight back here, without end.
        return inner->QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Never deletes: the object lives on the test's stack, and refs exists to be checked.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    // Borrowed, without a reference of its own; the test holds the filter separately.
    IUnknown* inner = nullptr;
    ULONG refs = 1;
    int queries = 0;
};

TEST(AggregationTest, TheFiltersPartsDelegateToTheOuterUnknown) {
    Outer outer;
    HRESULT hr = E_FAIL;
    CUnknown* object = CUdpPsSource::CreateInstance(&outer, &hr);
    ASSERT_EQ(hr, S_OK);
    // Takes the test's own reference on the inner object, matched by the NonDelegatingRelease at
    // the end. It bypasses the outer count, which therefore still stands at 1.
    object->NonDelegatingAddRef();
    outer.inner = object->NonDelegatingUnknown();
    IUdpSourceConfig* config = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IUdpSourceConfig, reinterpret_cast<void**>(&config)), S_OK);
    EXPECT_EQ(outer.refs, 2u) << "the part's reference is the outer object's";
    IBaseFilter* filter = nullptr;
    const int before = outer.queries;
    // The query is made on a part and must reach the inner object by way of outer, raising queries
    // by exactly one.
    ASSERT_EQ(config->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
    EXPECT_EQ(outer.queries, before + 1) << "the part asks the outer object";
    filter->Release();
    config->Release();
    // Both interface references were counted on the outer object, so releasing them brings it back
    // to its initial 1 while the filter is still held by the test's own reference.
    EXPECT_EQ(outer.refs, 1u);
    object->NonDelegatingRelease();
}

}  // namespace
