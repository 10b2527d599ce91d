#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/joining_point.h"
#include "pack_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes withCode(Bytes payload, size_t at, uint8_t code) {
    packs::putStartCode(payload, at, code);
    return payload;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes onePes(uint8_t id, const Bytes& payload) { return packs::pesPack(0, id, payload); }

TEST(JoiningPoint, VideoStartsAtASequenceHeaderAndAudioOnlyChannelsAtAFrame) {
    const Bytes plain = packs::plainPayload(400);
    const Bytes sequence = withCode(plain, 0, 0xB3);
    const Bytes picture = withCode(plain, 0, 0x00);
    // A pack of 2048 bytes cut out of the middle of a stream: the end of a picture, then the
    // next group of pictures.
    const Bytes midPayload = withCode(withCode(withCode(plain, 0, 0x05), 150, 0xB3), 300, 0xB8);
    // The system header and padding come before the PES they precede.
    Bytes afterOthers = packs::header(0);
    packs::filler(afterOthers, 0xBB, 12);
    packs::filler(afterOthers, 0xBE, 40);
    packs::pes(afterOthers, 0xE0, sequence);
    // A second PES in the pack.
    Bytes second = onePes(0xC0, concat({0xFF, 0xFD}, plain));
    packs::pes(second, 0xE1, sequence);
    // The code's last byte lies past the pack's end.
    Bytes cut = onePes(0xE0, withCode(plain, 396, 0xB3));
    cut.pop_back();
    // The PES says it is longer than the pack: what the pack holds is read.
    Bytes longer = onePes(0xE0, sequence);
    longer[14 + 4] = 0xFF;
    // The payload after the header data: a B3 inside the header data is no code.
    Bytes inHeader = packs::header(0);
    packs::pes(inHeader, 0xE0, plain, 4);
    packs::putStartCode(inHeader, 14 + 9, 0xB3);

    const Bytes mpegFrame = concat({0xFF, 0xFD, 0xA4, 0x04}, plain);
    const Bytes ac3 = concat({0x0B, 0x77}, plain);
    const Bytes dvdAc3 = concat({0x80, 0x02, 0x00, 0x01, 0x0B, 0x77}, plain);
    struct Case {
        std::string what;
        Bytes pack;
        bool video;  // a joining point on a channel with video
        bool audio;  // on a channel without
    } cases[] = {
        {"sequence header at the payload's start", onePes(0xE0, sequence), true, false},
        {"sequence header inside the payload", onePes(0xE0, midPayload), true, false},
        {"a picture only", onePes(0xE0, picture), false, false},
        {"other video stream id", onePes(0xEF, sequence), true, false},
        {"after system header and padding", afterOthers, true, false},
        {"in the pack's second PES", second, true, true},
        {"code cut by the pack's end", cut, false, false},
        {"PES longer than the pack", longer, true, false},
        {"B3 in the header data", inHeader, false, false},
        {"B3 in private stream 2", onePes(0xBF, sequence), false, false},
        {"MPEG audio frame", onePes(0xC0, mpegFrame), false, true},
        {"MPEG audio, stream 0xDF", onePes(0xDF, mpegFrame), false, true},
        {"MPEG audio continuing a frame", onePes(0xC0, plain), false, false},
        {"a sync byte without the rest", onePes(0xC0, concat({0xFF, 0x1D}, plain)), false, false},
        {"AC-3 frame", onePes(0xBD, ac3), false, true},
        {"AC-3 after the sub-stream header", onePes(0xBD, dvdAc3), false, true},
        {"AC-3 continuing a frame", onePes(0xBD, concat({0x80, 0x02, 0x01, 0x20}, plain)), false, false},
        {"AC-3 sync in MPEG audio", onePes(0xC0, ac3), false, false},
        {"nothing but a pack header", packs::header(0), false, false},
        {"no pack", Bytes(sequence.begin(), sequence.end()), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isJoiningPoint(c.pack, false), c.video) << c.what;
        EXPECT_EQ(isJoiningPoint(c.pack, true), c.audio) << c.what;
        // Every shorter cut reads inside the bytes it is given.
        for (size_t n = 0; n < c.pack.size(); n += 7) isJoiningPoint(std::span(c.pack.data(), n), false);
    }
}

}  // namespace
