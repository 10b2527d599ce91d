#include "driver.h"

namespace vistrel {

StartResult startHost(const HostOptions& options) { return Host::instance().start(options); }
void stopHost() { Host::instance().stop(); }
bool hostStarted() { return Host::instance().started(); }
std::string hostChannelFile() { return Host::instance().channelFile(); }

HWND createHostWindow() { return Host::instance().createWindow(); }
void destroyHostWindow() { Host::instance().destroyWindow(); }
HWND hostWindow() { return Host::instance().window(); }
bool onWindowThread() { return Host::instance().onWindowThread(); }

int runMessageLoop() {
    MSG msg{};
    BOOL got;
    while ((got = GetMessageA(&msg, nullptr, 0, 0)) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return got == 0 ? static_cast<int>(msg.wParam) : -1;
}

void quitMessageLoop() { Host::instance().quitLoop(); }
bool runOnWindowThread(const std::function<void()>& fn) { return Host::instance().runOnWindowThread(fn); }

bool switchChannel(uint32_t id) { return Host::instance().tune(id); }
uint32_t currentChannel() { return Host::instance().currentChannel(); }
std::vector<ChannelStatus> channelList() { return Host::instance().channels(); }
void setNoSignal(bool noSignal) { Host::instance().setNoSignal(noSignal); }
bool noSignal() { return Host::instance().noSignal(); }
void holdDelivery(bool held) { Host::instance().holdDelivery(held); }
void setTuneListener(std::function<void(const TuneReport&)> listener) {
    Host::instance().setTuneListener(std::move(listener));
}

std::size_t injectPack(const uint8_t* data, std::size_t length) { return Host::instance().injectPack(data, length); }
bool postEvent(uint32_t code) { return Host::instance().postEvent(code); }
bool sendEvent(uint32_t code, std::chrono::milliseconds timeout) { return Host::instance().sendEvent(code, timeout); }
void setChannelBlock(const ChannelBlockData& data) { Host::instance().setChannelBlock(data); }
uint64_t packsDelivered() { return Host::instance().packsDelivered(); }
std::size_t packCallbackCount() { return Host::instance().callbackCount(kPackFilterKind); }
bool packCallbackRegistered() { return packCallbackCount() > 0; }
std::size_t eventCallbackCount() { return Host::instance().callbackCount(kEventFilterKind); }

}  // namespace vistrel
