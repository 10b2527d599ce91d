// The media sample's IMediaSample and IMediaSample2 behaviour, as a table of calls.
#include <cstring>
#include <functional>

#include "filter_fixture.h"

namespace {

// Drives media samples that a source's pool wraps around a datagram buffer. SetUp acquires one
// buffer from the source, take() wraps it in a sample, and the tests call that sample and then
// compare reference counts, pool counts and results. Within a test all samples share the one
// buffer, so a sample has to be released before the test ends: TearDown gives up the fixture's
// reference and expects the datagram pool to be full again.
class SampleTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = filtertest::newSource();
        buffer = source->DatagramPool()->Acquire(nullptr, 0);
        ASSERT_NE(buffer, nullptr);
        // The buffer counts as holding a 100-byte datagram, the same length that take() passes on.
        buffer->filled = 100;
    }
    void TearDown() override {
        // The fixture's reference goes first, so the count is full only if no sample still holds
        // the buffer. The source goes last because the pool is reached through it.
        buffer->Release();
        EXPECT_EQ(source->DatagramPool()->FreeCount(), kDatagramBuffers);
        source->NonDelegatingRelease();
    }
    // Returns a sample over the buffer's first 100 bytes with one reference, which the caller has
    // to release. A Take that fails is recorded but does not end the test, so the caller still
    // goes on with the pointer.
    CDatagramSample* take(DWORD flags = 0, REFERENCE_TIME* start = nullptr, REFERENCE_TIME* stop = nullptr) {
        CDatagramSample* sample = nullptr;
        EXPECT_EQ(source->SamplePool()->Take(buffer, buffer->data, 100, nullptr, nullptr, start, stop, flags, &sample),
                  S_OK);
        return sample;
    }
    CUdpPsSource* source = nullptr;
    CDatagramBuffer* buffer = nullptr;
};

TEST_F(SampleTest, TakeWrapsTheBufferAndTheLastReleaseGivesEverythingBack) {
    CDatagramSample* sample = take();
    EXPECT_EQ(sample->References(), 1);
    EXPECT_EQ(buffer->references, 2) << "the sample holds its own buffer reference";
    EXPECT_EQ(source->SamplePool()->FreeCount(), kSamples - 1);
    BYTE* data = nullptr;
    EXPECT_EQ(sample->GetPointer(&data), S_OK);
    EXPECT_EQ(data, buffer->data) << "no copy";
    sample->AddRef();
    // AddRef raised the count from 1 to 2, so the first Release returns 1 and the sample stays out
    // of its pool. The second returns 0 and gives back both the sample and its buffer reference,
    // which falls from 2 to 1.
    EXPECT_EQ(sample->Release(), 1u);
    EXPECT_EQ(sample->Release(), 0u);
    EXPECT_EQ(buffer->references, 1);
    EXPECT_EQ(source->SamplePool()->FreeCount(), kSamples);
}

// Each row: a call on a sample fresh from Take (no times, no flags, 100 bytes), its result,
// and what the sample shows afterwards.
TEST_F(SampleTest, BehavesAsTheTableSays) {
    // The check runs on the same sample after the call, also when the call was meant to fail, so a
    // row can show that a refused call changed nothing.
    struct Row {
        const char* call;
        std::function<HRESULT(IMediaSample2*)> act;
        HRESULT result;
        std::function<void(IMediaSample2*)> check;
    };
    // The rows' lambdas hold these by reference, so they have to live until the loop is done.
    REFERENCE_TIME t1 = 1000, t2 = 2000;
    LONGLONG m1 = 7, m2 = 9;
    auto none = [](IMediaSample2*) {};
    const Row rows[] = {
        {"QueryInterface(NULL)", [](IMediaSample2* s) { return s->QueryInterface(IID_IMediaSample, nullptr); },
         E_INVALIDARG, none},
        {"QueryInterface(IMediaSample2)",
         [](IMediaSample2* s) {
             void* p = nullptr;
             HRESULT hr = s->QueryInterface(IID_IMediaSample2, &p);
             // A successful QueryInterface adds a reference to the same object. Without this
             // release the loop's final Release would return 1, not 0.
             if (p) s->Release();
             return hr;
         },
         S_OK, none},
        {"QueryInterface(IMemAllocator)",
         [](IMediaSample2* s) {
             void* p = nullptr;
             return s->QueryInterface(IID_IMemAllocator, &p);
         },
         E_NOINTERFACE, none},
        {"GetPointer(NULL)", [](IMediaSample2* s) { return s->GetPointer(nullptr); }, E_POINTER, none},
        {"GetTime unset",
         [](IMediaSample2* s) {
             REFERENCE_TIME a, b;
             return s->GetTime(&a, &b);
         },
         VFW_E_SAMPLE_TIME_NOT_SET, none},
        {"SetTime(start, NULL)", [&](IMediaSample2* s) { return s->SetTime(&t1, nullptr); }, S_OK,
         [](IMediaSample2* s) {
             REFERENCE_TIME a = 0, b = 0;
             // A start without a stop is still a success, with its own code, and the stop then
             // reads as start + 1: 1000 gives 1001.
             EXPECT_EQ(s->GetTime(&a, &b), VFW_S_NO_STOP_TIME);
             EXPECT_EQ(a, 1000);
             EXPECT_EQ(b, 1001);
             EXPECT_EQ(s->GetTime(&a, nullptr), E_POINTER);
         }},
        {"SetTime(start, stop)", [&](IMediaSample2* s) { return s->SetTime(&t1, &t2); }, S_OK,
         [](IMediaSample2* s) {
             REFERENCE_TIME a = 0, b = 0;
             EXPECT_EQ(s->GetTime(&a, &b), S_OK);
             EXPECT_EQ(b, 2000);
             // Null times clear what was set before, so the sample is back to having no time at
             // all.
             s->SetTime(nullptr, nullptr);
             EXPECT_EQ(s->GetTime(&a, &b), VFW_E_SAMPLE_TIME_NOT_SET);
         }},
        {"flags start clear",
         [](IMediaSample2* s) {
             // S_FALSE is a success code, so the three answers are compared with it exactly;
             // SUCCEEDED could not tell it from S_OK.
             return s->IsSyncPoint() == S_FALSE && s->IsPreroll() == S_FALSE && s->IsDiscontinuity() == S_FALSE
                        ? S_OK
                        : E_FAIL;
         },
         S_OK, none},
        {"SetSyncPoint/SetPreroll/SetDiscontinuity(TRUE)",
         [](IMediaSample2* s) { return s->SetSyncPoint(TRUE) | s->SetPreroll(TRUE) | s->SetDiscontinuity(TRUE); }, S_OK,
         [](IMediaSample2* s) {
             EXPECT_EQ(s->IsSyncPoint(), S_OK);
             EXPECT_EQ(s->IsPreroll(), S_OK);
             EXPECT_EQ(s->IsDiscontinuity(), S_OK);
             s->SetPreroll(FALSE);
             EXPECT_EQ(s->IsPreroll(), S_FALSE);
         }},
        {"SetActualDataLength(length + 1)", [](IMediaSample2* s) { return s->SetActualDataLength(101); },
         VFW_E_BUFFER_OVERFLOW, [](IMediaSample2* s) { EXPECT_EQ(s->GetSize(), 100); }},
        {"SetActualDataLength(-1)", [](IMediaSample2* s) { return s->SetActualDataLength(-1); }, E_INVALIDARG,
         [](IMediaSample2* s) { EXPECT_EQ(s->GetActualDataLength(), 100); }},
        {"SetActualDataLength(0)", [](IMediaSample2* s) { return s->SetActualDataLength(0); }, S_OK,
         [](IMediaSample2* s) {
             // GetSize follows the last accepted length, not the room in the buffer: after 0 it
             // reports 0, though the sample was taken with 100 bytes.
             EXPECT_EQ(s->GetSize(), 0);
             EXPECT_EQ(s->GetActualDataLength(), 0);
         }},
        {"GetMediaType none",
         [](IMediaSample2* s) {
             // Starts from a pointer that is not null, so finding null afterwards proves that the
             // call wrote it.
             AM_MEDIA_TYPE* mt = reinterpret_cast<AM_MEDIA_TYPE*>(1);
             HRESULT hr = s->GetMediaType(&mt);
             EXPECT_EQ(mt, nullptr);
             return hr;
         },
         S_FALSE, none},
        {"SetMediaType then GetMediaType copies",
         [](IMediaSample2* s) {
             // This type and its format block are gone when the lambda returns, so the check below
             // can only succeed if the sample kept a copy.
             CMediaType mt(&MEDIATYPE_Stream);
             mt.SetSubtype(&MEDIASUBTYPE_MPEG2_PROGRAM);
             BYTE format[3] = {1, 2, 3};
             mt.SetFormat(format, 3);
             return s->SetMediaType(&mt);
         },
         S_OK,
         [](IMediaSample2* s) {
             AM_MEDIA_TYPE* copy = nullptr;
             ASSERT_EQ(s->GetMediaType(&copy), S_OK);
             EXPECT_EQ(copy->subtype, MEDIASUBTYPE_MPEG2_PROGRAM);
             EXPECT_EQ(copy->cbFormat, 3u);
             AM_SAMPLE2_PROPERTIES p{};
             s->GetProperties(sizeof p, reinterpret_cast<BYTE*>(&p));
             EXPECT_NE(p.pMediaType, nullptr);
             EXPECT_NE(p.pMediaType, copy) << "the properties show the attached type itself";
             // The copy from GetMediaType belongs to the caller, structure and format block alike.
             // The pointer in the properties belongs to the sample and must not be freed.
             DeleteMediaType(copy);
             EXPECT_EQ(s->SetMediaType(nullptr), S_OK);
             EXPECT_EQ(s->GetMediaType(&copy), S_FALSE);
         }},
        {"GetMediaTime unset",
         [](IMediaSample2* s) {
             LONGLONG a, b;
             return s->GetMediaTime(&a, &b);
         },
         VFW_E_MEDIA_TIME_NOT_SET, none},
        {"SetMediaTime(a, NULL)", [&](IMediaSample2* s) { return s->SetMediaTime(&m1, nullptr); }, E_POINTER, none},
        {"SetMediaTime(a, b)", [&](IMediaSample2* s) { return s->SetMediaTime(&m1, &m2); }, S_OK,
         [](IMediaSample2* s) {
             LONGLONG a = 0, b = 0;
             EXPECT_EQ(s->GetMediaTime(&a, &b), S_OK);
             EXPECT_EQ(a, 7);
             EXPECT_EQ(b, 9);
             REFERENCE_TIME t, u;
             EXPECT_EQ(s->GetTime(&t, &u), VFW_E_SAMPLE_TIME_NOT_SET) << "sample times stay as they were";
             s->SetMediaTime(nullptr, nullptr);
             EXPECT_EQ(s->GetMediaTime(&a, &b), VFW_E_MEDIA_TIME_NOT_SET);
         }},
        {"GetProperties(0, NULL)", [](IMediaSample2* s) { return s->GetProperties(0, nullptr); }, S_OK, none},
        {"GetProperties(4, NULL)", [](IMediaSample2* s) { return s->GetProperties(4, nullptr); }, E_POINTER, none},
        {"GetProperties(100, out)",
         [](IMediaSample2* s) {
             BYTE out[100];
             // The filler shows which bytes the call wrote: the array is larger than the
             // structure, and the first byte after it has to stay 0xAB.
             std::memset(out, 0xAB, sizeof out);
             HRESULT hr = s->GetProperties(sizeof out, out);
             AM_SAMPLE2_PROPERTIES p;
             std::memcpy(&p, out, sizeof p);
             EXPECT_EQ(p.cbData, sizeof(AM_SAMPLE2_PROPERTIES));
             EXPECT_EQ(out[sizeof(AM_SAMPLE2_PROPERTIES)], 0xAB) << "nothing past the structure";
             EXPECT_EQ(p.lActual, 100);
             EXPECT_EQ(p.cbBuffer, 100);
             EXPECT_EQ(p.dwSampleFlags, 0u);
             EXPECT_EQ(p.pMediaType, nullptr);
             return hr;
         },
         S_OK, none},
        {"GetProperties(8, out)",
         [](IMediaSample2* s) {
             BYTE out[16];
             std::memset(out, 0xAB, sizeof out);
             // A shorter request gets only the front of the structure, and its size field tells
             // the bytes written: 8 here, not the full size. Byte 8 keeps its filler.
             HRESULT hr = s->GetProperties(8, out);
             DWORD cb;
             std::memcpy(&cb, out, 4);
             EXPECT_EQ(cb, 8u);
             EXPECT_EQ(out[8], 0xAB);
             return hr;
         },
         S_OK, none},
        {"SetProperties", [](IMediaSample2* s) { return s->SetProperties(0, nullptr); }, E_NOTIMPL, none},
    };
    // A new sample for each row keeps the rows independent. The last Release has to return 0,
    // which shows that neither the call nor its check left a reference behind.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        CDatagramSample* sample = take();
        EXPECT_EQ(row.act(sample), row.result);
        row.check(sample);
        EXPECT_EQ(sample->Release(), 0u);
    }
}

TEST_F(SampleTest, TakeCopiesOnlyTheTimesItsFlagsMarkValid) {
    REFERENCE_TIME start = 5, stop = 8;
    CDatagramSample* sample = take(kSampleTimeValid, &start, &stop);
    REFERENCE_TIME a = 0, b = 0;
    // A stop of 8 was passed in, but without kSampleStopValid it is ignored, so the sample reports
    // that it has no stop time.
    EXPECT_EQ(sample->GetTime(&a, &b), VFW_S_NO_STOP_TIME);
    EXPECT_EQ(a, 5);
    sample->Release();
    sample = take(kSampleTimeValid | kSampleStopValid, &start, &stop);
    EXPECT_EQ(sample->GetTime(&a, &b), S_OK);
    EXPECT_EQ(b, 8);
    sample->Release();
}

}  // namespace
