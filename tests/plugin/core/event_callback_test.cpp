#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/intake.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "driver.h"

namespace {

using orbicast::kDefaultAudioPid;
using orbicast::kDefaultVideoPid;
using orbicast::kMixAudioOnly;
using orbicast::kMixNone;
using orbicast::kMixVideoAndAudio;
using orbicast::kMixVideoOnly;

vistrel::ChannelRecord record(const std::string& name, uint16_t video, uint16_t audio, uint16_t track = 0,
                              uint32_t coding = 0) {
    vistrel::ChannelRecord r;
    r.name = name;
    r.video = video;
    r.audio = audio;
    r.track = track;
    // The low byte of track picks the coding entry, so 0x102 stores at entry 2. A track beyond the
    // entries stores nothing, and its coding is lost on purpose.
    if ((track & 0xFF) < r.codings.size()) r.codings[track & 0xFF] = coding;
    return r;
}

// A count of 0xFFFF stands for the number of records given. The block must be set before the event
// is raised, since the callback's arguments carry none of it.
void sendChannelData(const std::vector<vistrel::ChannelRecord>& records, uint16_t current, uint16_t count = 0xFFFF) {
    vistrel::ChannelBlockData data;
    data.records = records;
    data.count = count == 0xFFFF ? static_cast<uint16_t>(records.size()) : count;
    data.current = current;
    vistrel::setChannelBlock(data);
    eventCallback(0, kEventChannelData, 0);
}

std::string nameAt(uint32_t index) {
    return reinterpret_cast<const char*>(channelRecord(pluginState.channel.channelBlock, index));
}

// The PCR PID comes from the configured PIDs and not from the record: video 7 and audio 9 still
// give kDefaultVideoPid, and audio alone gives kDefaultAudioPid. Coding 1 selects stream type 4, 2
// selects 6 and 0 selects 3; 0x11 counts as 1. Track 0x102 reads entry 2 through its low byte.
TEST(EventCallback, ChannelDataSetsTheStreamMix) {
    pluginState.settings.videoPid = kDefaultVideoPid;
    pluginState.settings.audioPid = kDefaultAudioPid;
    struct Case {
        uint16_t video, audio, track;
        uint32_t coding;
        uint8_t mix;
        uint32_t pcr;
        uint8_t streamType;
    } cases[] = {
        {1, 0, 0, 0, kMixVideoOnly, kDefaultVideoPid, 3},
        {0, 1, 0, 0, kMixAudioOnly, kDefaultAudioPid, 3},
        {1, 1, 0, 1, kMixVideoAndAudio, kDefaultVideoPid, 4},
        {1, 1, 3, 2, kMixVideoAndAudio, kDefaultVideoPid, 6},
        {1, 1, 15, 0x11, kMixVideoAndAudio, kDefaultVideoPid, 4},
        {7, 9, 0x102, 1, kMixVideoAndAudio, kDefaultVideoPid, 4},
        // A selected track past the 16 entries has none to read.
        {1, 1, 16, 1, kMixVideoAndAudio, kDefaultVideoPid, 3},
        {1, 1, 255, 2, kMixVideoAndAudio, kDefaultVideoPid, 3},
    };
    for (const Case& c : cases) {
        sendChannelData({record("x", c.video, c.audio, c.track, c.coding)}, 0);
        EXPECT_EQ(pluginState.channel.streamMix, c.mix) << c.video << c.audio << c.track;
        EXPECT_EQ(pluginState.broadcast.sender.pcrPid, c.pcr);
        EXPECT_EQ(pluginState.channel.audioStreamType, c.streamType) << "track " << c.track;
    }
    // A channel with neither video nor audio has no PID to carry the clock, so the previous value,
    // here 77, must survive.
    pluginState.broadcast.sender.pcrPid = 77;
    sendChannelData({record("none", 0, 0)}, 0);
    EXPECT_EQ(pluginState.channel.streamMix, kMixNone);
    EXPECT_EQ(pluginState.broadcast.sender.pcrPid, 77u);
}

// Unlike the current-name cleaning, this reaches records that aren't current. Spaces become
// underscores and unprintable bytes vanish, so "Caf\xE9 \x80\xFFNoir" ends as "Caf_Noir". The
// current index goes in as 0xFFFF and is stored as 0.
TEST(EventCallback, ChannelDataCleansEveryName) {
    const std::string printable64(64, 'N');
    sendChannelData({record("Das Erste HD", 1, 1), record("Tab\there", 1, 1),
                     record("Caf\xE9 \x80\xFF"
                            "Noir",
                            1, 1),
                     record(printable64, 1, 1)},
                    0xFFFF);
    EXPECT_EQ(blockWord(pluginState.channel.channelBlock, kBlockCurrentIndex), 0);
    EXPECT_EQ(nameAt(0), "Das_Erste_HD");
    EXPECT_EQ(nameAt(1), "Tabhere");
    EXPECT_EQ(nameAt(2), "Caf_Noir");
    EXPECT_EQ(nameAt(3), printable64);
}

// Record 127 is the last one the block holds, and it must still be cleaned when the host reports
// 200.
TEST(EventCallback, MoreThan128RecordsStayInsideTheBlock) {
    std::vector<vistrel::ChannelRecord> many(200, record("a b", 1, 1));
    sendChannelData(many, 5, 200);
    EXPECT_EQ(nameAt(127), "a_b");
    EXPECT_EQ(pluginState.channel.streamMix, kMixVideoAndAudio);
    // A current index beyond the block names no channel.
    sendChannelData(many, 150, 200);
    // Index 150 is below the reported count of 200 but past the 128 records held, so the limit
    // that matters is the block's and not the count.
    EXPECT_EQ(pluginState.channel.streamMix, kMixNone);
}

// The change event marks the switch by raising rtpMarker and clearing currentNext, while the
// program number waits for the channel data. Both counters start at their maximum to show the
// wrap.
TEST(EventCallback, ChangeAndDataAdvanceTheProgram) {
    SenderState& sender = pluginState.broadcast.sender;
    sender.programNumber = 65535;
    sender.psiVersion = 255;
    sender.lastAudioScr = sender.lastVideoScr = sender.lastPsiScr = 5;
    pluginState.intake.meterLastScr = 5;
    eventCallback(0, kEventChannelChange, 0);
    EXPECT_EQ(sender.rtpMarker, 1);
    EXPECT_EQ(sender.currentNext, 0);
    EXPECT_EQ(sender.programNumber, 65535);
    // An unknown event code must leave the pending switch as it is.
    eventCallback(0, 0x12345678, 0);
    EXPECT_EQ(sender.rtpMarker, 1);
    sendChannelData({record("x", 1, 1)}, 0);
    EXPECT_EQ(sender.rtpMarker, 0);
    EXPECT_EQ(sender.currentNext, 1);
    // 65535 wraps to 1 and not to 0, because program number 0 is reserved in MPEG-2 for the
    // network PID. The PSI version has no such gap and goes from 255 to 0.
    EXPECT_EQ(sender.programNumber, 1);
    EXPECT_EQ(sender.psiVersion, 0);
    // The four clock marks were seeded with 5, so a zero sum shows that the new channel starts
    // timing afresh.
    EXPECT_EQ(sender.lastAudioScr + sender.lastVideoScr + sender.lastPsiScr + pluginState.intake.meterLastScr, 0u);
}

}  // namespace
