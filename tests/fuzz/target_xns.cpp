// The XNS command handler behind its framer: the input is a run of receives, each cut
// where a zero byte would end it, against a plug-in with three channels and two lists.
#include <cstring>
#include <memory>

#include "channels/channel_list.h"
#include "fuzz_targets.h"
#include "servers/xns_command.h"

namespace fuzz {
namespace {

constexpr uint32_t kPackBytes = 2048;

class FakePlugin : public XnsEnvironment {
public:
    bool serverEnabled() override { return true; }
    bool subpluginLoaded() override { return withSubplugin; }
    void switchChannel(uint32_t) override {}
    bool joinReader() override {
        if (readers >= 5) return false;
        ++readers;
        return true;
    }
    void leaveReader() override {
        FUZZ_CHECK(readers > 0);
        --readers;
    }
    int64_t readPack(uint8_t* out, uint32_t limit) override {
        const uint32_t n = limit < kPackBytes ? limit : kPackBytes;
        std::memset(out, 0xBA, n);
        return n;
    }
    void favouriteLists(ChannelList& list) override { fill(list, 2, "List"); }
    void channelsOf(uint32_t, ChannelList& list) override { fill(list, 3, "Channel (HD), with & <odd> name"); }
    void hostChannels(XnsHostChannels& channels) override {
        channels.count = 3;
        channels.current = 1;
        for (uint32_t i = 0; i < channels.count; ++i) std::strcpy(channels.names[i], "Host_Channel");
    }

    bool withSubplugin = true;
    int readers = 0;

private:
    static void fill(ChannelList& list, int32_t count, const char* name) {
        list.count = count;
        for (int32_t i = 0; i < count; ++i) {
            list.entries[i].id = static_cast<uint32_t>(100 + i);
            std::strncpy(list.entries[i].name, name, kEntryNameChars);
        }
    }
};

}  // namespace

void xns(Input input) {
    if (input.empty()) return;
    static FakePlugin plugin;
    static XnsSession session;
    plugin.withSubplugin = (input[0] & 1) != 0;
    const Input rest = input.subspan(1);
    XnsFramer framer;
    // Receives are separated by 0xFF bytes, so one input can split a command anywhere.
    size_t start = 0;
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && rest[i] != 0xFF) continue;
        const size_t length = i - start;
        const uint8_t* from = rest.data() + start;
        start = i + 1;
        if (length == 0) continue;  // a receive of nothing is the peer's close
        // Exactly the receive's size, so a read past it shows under the sanitizers.
        const std::unique_ptr<char[]> receive(new char[length]);
        std::memcpy(receive.get(), from, length);
        framer.feed(receive.get(), length, [&](std::string_view line) {
            const XnsReply reply = handleXnsCommand(line, session, plugin);
            volatile uint8_t sink = 0;
            for (uint8_t b : reply.first) sink = sink + b;
            for (uint8_t b : reply.second) sink = sink + b;
            if (reply.form == XnsForm::record) FUZZ_CHECK(reply.first.size() == kXnsRecordBytes);
            return true;
        });
    }
    endXnsSession(session, plugin);
    FUZZ_CHECK(plugin.readers == 0);
}

}  // namespace fuzz
