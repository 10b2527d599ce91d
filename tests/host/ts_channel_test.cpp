// The sample channels that are transport-stream recordings, as the plug-in's intake sees
// them: the audio bit rate read from the packs the host makes, and the streams that the
// channel data names.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "channel_file.h"
#include "channel_stream.h"
#include "core/intake.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "driver.h"

namespace {

using namespace std::chrono_literals;

const std::string kChannelFile = std::string(VISTREL_CHANNEL_DIR) + "/channels.ini";

struct Recording {
    vistrel::Channel channel;
    std::shared_ptr<const vistrel::ChannelStream> stream;
};

// The channels of the sample channel file whose streams are recordings.
std::vector<Recording> recordings() {
    std::string error;
    auto file = vistrel::loadChannelFile(kChannelFile, error);
    EXPECT_TRUE(file) << error;
    std::vector<Recording> out;
    if (!file) return out;
    for (const auto& c : file->channels) {
        auto stream = vistrel::ChannelStream::load(c.streamPath, error, {c.program, c.selectedTrack});
        EXPECT_TRUE(stream) << error;
        if (stream && stream->recording()) out.push_back({c, stream});
    }
    return out;
}

class TsChannel : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(std::string(VISTREL_CHANNEL_DIR) + "/test-card-one.ts")) {
            GTEST_SKIP() << "no sample channels (ffmpeg missing at build time)";
        }
    }
};

// The samples' MPEG audio is 192 kbit/s; every audio pack of the host begins its payload
// with a frame header, so the intake reads that rate from each of them.
TEST_F(TsChannel, IntakeReadsTheRealAudioBitrateFromEveryAudioPack) {
    std::size_t checked = 0;
    for (const Recording& r : recordings()) {
        if (r.stream->recording()->audio->kind != vistrel::TsStreamKind::mpegAudio) continue;
        std::size_t audio = 0;
        for (std::size_t i = 0; i < r.stream->packCount(); ++i) {
            auto pack = r.stream->pack(i);
            pluginState.intake.muxRateKbps = 1;  // what a pack without an audio frame header gives
            std::size_t at = 14 + (pack[13] & 7);
            if (pack[at + 3] == 0xBB) at += 6 + (pack[at + 4] << 8 | pack[at + 5]);
            if (pack[at + 3] != 0xC0) continue;
            ++audio;
            ASSERT_EQ(audioBitrateKbps(pack.data(), static_cast<uint32_t>(pack.size())), 192u)
                << r.channel.name << " pack " << i;
        }
        EXPECT_GT(audio, 200u) << r.channel.name;  // 30 s of audio in PES of a few frames
        ++checked;
    }
    EXPECT_EQ(checked, 2u);  // the test card and the radio channel
}

// Tuned to each recording, the channel data that the plug-in gets names the streams that
// the recording delivers.
TEST_F(TsChannel, ChannelDataNamesTheStreamsOfTheRecording) {
    vistrel::HostOptions options;
    options.channelFile = kChannelFile;
    options.play = false;
    options.tuningPause = 10ms;
    auto started = vistrel::startHost(options);
    ASSERT_TRUE(started.ok) << started.error;
    for (const std::string& w : started.warnings) ADD_FAILURE() << w;
    std::size_t checked = 0;
    for (const Recording& r : recordings()) {
        ASSERT_TRUE(vistrel::switchChannel(r.channel.id));
        for (int i = 0; i < 200 && vistrel::currentChannel() != r.channel.id; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(vistrel::currentChannel(), r.channel.id);
        eventCallback(0, kEventChannelData, 0);

        const vistrel::TsReport& rec = *r.stream->recording();
        const uint8_t mix = rec.video ? (rec.audio ? orbicast::kMixVideoAndAudio : orbicast::kMixVideoOnly)
                                      : (rec.audio ? orbicast::kMixAudioOnly : orbicast::kMixNone);
        EXPECT_EQ(pluginState.channel.streamMix, mix) << r.channel.name;
        ASSERT_TRUE(rec.audio);
        uint8_t type = rec.audio->kind == vistrel::TsStreamKind::ac3 ? 6 : rec.audio->streamType;
        EXPECT_EQ(pluginState.channel.audioStreamType, type) << r.channel.name;
        ++checked;
    }
    EXPECT_EQ(checked, 3u);
    vistrel::stopHost();
}

}  // namespace
