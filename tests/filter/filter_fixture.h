// Shared pieces of the filter tests: COM set-up, a sink filter that records and can hold
// what it receives, and UDP senders over loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dshow/streams.h"
#include "udp_ps_source.h"
#include "win32/winsock.h"

namespace filtertest {

using namespace std::chrono_literals;

// Polls until the condition holds or the time is up.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A downstream filter with one input pin that takes any type, offers its own allocator
// (as most do), records what it is notified of and receives, and can keep samples.
class RecordingSink : public CBaseFilter {
    CCritSec lock_;  // first: the base and the pin are given it

public:
    class Pin : public CBaseInputPin {
    public:
        Pin(RecordingSink* sink, CCritSec* lock, HRESULT* phr)
            : CBaseInputPin("Recording input", sink, lock, phr, OLESTR("In")), sink_(sink) {}
        HRESULT CheckMediaType(const CMediaType* mt) override { return mt->majortype != GUID_NULL ? S_OK : S_FALSE; }
        STDMETHODIMP GetAllocator(IMemAllocator** allocator) override {
            sink_->ownAllocatorOffered = true;
            return CBaseInputPin::GetAllocator(allocator);
        }
        STDMETHODIMP NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override {
            sink_->notified = allocator;
            sink_->notifiedReadOnly = readOnly;
            allocator->GetProperties(&sink_->notifiedProperties);
            return CBaseInputPin::NotifyAllocator(allocator, readOnly);
        }
        STDMETHODIMP Receive(IMediaSample* sample) override { return sink_->receive(sample); }

    private:
        RecordingSink* sink_;
    };

    RecordingSink() : CBaseFilter("Recording sink", nullptr, &lock_, GUID_NULL), pin(this, &lock_, nullptr) {
        NonDelegatingAddRef();
    }
    ~RecordingSink() override { releaseHeld(); }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

    HRESULT receive(IMediaSample* sample) {
        std::lock_guard<std::mutex> guard(mutex_);
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        LONG length = sample->GetActualDataLength();
        received.emplace_back(data, data + (length > 0 ? length : 0));
        if (holdSamples) {
            sample->AddRef();
            held.push_back(sample);
        }
        return S_OK;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return received.size();
    }
    std::vector<std::vector<BYTE>> snapshot() {
        std::lock_guard<std::mutex> guard(mutex_);
        return received;
    }
    // Gives back one kept sample (the oldest); false when none is kept.
    bool releaseOne() {
        IMediaSample* sample = nullptr;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (held.empty()) return false;
            sample = held.front();
            held.erase(held.begin());
        }
        sample->Release();
        return true;
    }
    void releaseHeld() {
        while (releaseOne()) {
        }
    }

    Pin pin;
    bool holdSamples = false;
    bool ownAllocatorOffered = false;
    IMemAllocator* notified = nullptr;
    BOOL notifiedReadOnly = TRUE;
    ALLOCATOR_PROPERTIES notifiedProperties{};
    std::vector<std::vector<BYTE>> received;
    std::vector<IMediaSample*> held;

private:
    std::mutex mutex_;
};

// COM for the whole test program, and a fresh filter per call.
inline CUdpPsSource* newSource() {
    HRESULT hr = S_OK;
    CUnknown* object = CUdpPsSource::CreateInstance(nullptr, &hr);
    EXPECT_EQ(hr, S_OK);
    object->NonDelegatingAddRef();
    return static_cast<CUdpPsSource*>(object);
}

// Datagrams to 127.0.0.1 (or a group through the loopback interface).
class UdpSender {
public:
    UdpSender() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        in_addr loopback;
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&loopback), sizeof loopback);
    }
    ~UdpSender() {
        closesocket(socket_);
        WSACleanup();
    }
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;
    bool send(int port, const std::vector<BYTE>& bytes, uint32_t address = INADDR_LOOPBACK) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(address);
        return sendto(socket_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                      reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<int>(bytes.size());
    }

private:
    SOCKET socket_;
};

inline std::vector<BYTE> pattern(size_t size, BYTE seed) {
    std::vector<BYTE> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(seed + i * 7);
    return bytes;
}

class ComEnvironment : public ::testing::Environment {
public:
    void SetUp() override { CoInitialize(nullptr); }
    void TearDown() override { CoUninitialize(); }
};

}  // namespace filtertest
