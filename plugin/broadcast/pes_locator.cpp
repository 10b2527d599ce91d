/*
 * Walks the packets of a program-stream pack to find the one to send, then reads its fixed header.
 * The offset from firstPesOffset is what readPesHeader expects. Neither keeps state, and data that
 * ends too early gives an empty result.
 */
#include "broadcast/pes_locator.h"

#include "broadcast/byte_io.h"
#include "broadcast/mpeg_constants.h"

namespace {

bool isSkipped(uint8_t id) {
    // Private stream 1 (0xBD) is absent here, so it is found like MPEG audio and video.
    return id == mpeg::kSystemHeaderId || id == mpeg::kProgramStreamMapId || id == mpeg::kPaddingStreamId ||
           id == mpeg::kPrivateStream2Id || id >= mpeg::kSystemStreamsFirstId;
}

bool startsWithPrefix(std::span<const uint8_t> bytes) {
    return bytes.size() >= mpeg::kStartCodePrefixBytes && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1;
}

}  // namespace

std::optional<size_t> firstPesOffset(std::span<const uint8_t> pack) {
    if (pack.size() < mpeg::kPackHeaderBytes || !startsWithPrefix(pack) ||
        pack[mpeg::kStartCodePrefixBytes] != mpeg::kPackStartCode)
        return std::nullopt;
    // A last header byte of 0xFA has low bits 2, so the first packet starts at 14 + 2 = 16.
    size_t offset = mpeg::kPackHeaderBytes + (pack[mpeg::kPackStuffingOffset] & mpeg::kPackStuffingMask);
    // Each skip moves at least 6 bytes, so this ends within length / 6 rounds.
    while (offset + mpeg::kStartCodeBytes <= pack.size() && isSkipped(pack[offset + mpeg::kPesStreamIdOffset])) {
        ByteReader reader(pack.subspan(offset + mpeg::kPesLengthOffset));
        uint16_t length = reader.u16();
        if (!reader.ok()) return std::nullopt;
        // A padding packet at 14 with length 10 leads to 14 + 6 + 10 = 30. The result may lie past
        // the end, which the loop condition and the check below catch before anything is read
        // there.
        offset += mpeg::kPesPrefixBytes + length;
    }
    if (offset + mpeg::kStartCodeBytes > pack.size() || !startsWithPrefix(pack.subspan(offset))) return std::nullopt;
    return offset;
}

std::optional<PesHeader> readPesHeader(std::span<const uint8_t> pack, size_t offset) {
    // subspan needs an offset no greater than the size.
    if (offset > pack.size()) return std::nullopt;
    ByteReader reader(pack.subspan(offset));
    reader.skip(mpeg::kPesStreamIdOffset);
    PesHeader header;
    header.streamId = reader.u8();
    header.packetLength = reader.u16();
    reader.skip(mpeg::kPesHeaderDataLengthOffset - mpeg::kPesFlagsOffset);
    header.headerDataLength = reader.u8();
    if (!reader.ok()) return std::nullopt;
    return header;
}
