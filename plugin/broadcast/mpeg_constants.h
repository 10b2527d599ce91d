// Wire constants of MPEG-2 systems (ISO/IEC 13818-1) and MPEG-2 video (ISO/IEC 13818-2)
// that the broadcast reads and writes.
#pragma once

#include <cstdint>

namespace mpeg {

// Start codes: 00 00 01 then one of these.
inline constexpr uint8_t kPictureStartCode = 0x00;    // picture_start_code
inline constexpr uint8_t kSliceFirstCode = 0x01;      // slice_start_code, first
inline constexpr uint8_t kSliceLastCode = 0xAF;       // slice_start_code, last
inline constexpr uint8_t kSequenceHeaderCode = 0xB3;  // sequence_header_code
inline constexpr uint8_t kGroupStartCode = 0xB8;      // group_start_code
inline constexpr uint8_t kProgramEndCode = 0xB9;      // MPEG_program_end_code
inline constexpr uint8_t kPackStartCode = 0xBA;       // pack_start_code
inline constexpr uint32_t kStartCodePrefixBytes = 3;  // 00 00 01
inline constexpr uint32_t kStartCodeBytes = 4;        // prefix and the code

// stream_id values.
inline constexpr uint8_t kSystemHeaderId = 0xBB;        // system_header_start_code
inline constexpr uint8_t kProgramStreamMapId = 0xBC;    // program_stream_map
inline constexpr uint8_t kPrivateStream1Id = 0xBD;      // private_stream_1
inline constexpr uint8_t kPaddingStreamId = 0xBE;       // padding_stream
inline constexpr uint8_t kPrivateStream2Id = 0xBF;      // private_stream_2
inline constexpr uint8_t kAudioFirstId = 0xC0;          // MPEG audio stream 0
inline constexpr uint8_t kAudioLastId = 0xDF;           // MPEG audio stream 31
inline constexpr uint8_t kAudioIdMask = 0xE0;           // 110x xxxx: MPEG audio
inline constexpr uint8_t kVideoFirstId = 0xE0;          // MPEG video stream 0
inline constexpr uint8_t kVideoLastId = 0xEF;           // MPEG video stream 15
inline constexpr uint8_t kSystemStreamsFirstId = 0xF0;  // ECM, EMM, DSM-CC, ... directory

// MPEG audio frame header (ISO/IEC 11172-3, 2.4.1.3): syncword ... emphasis.
inline constexpr uint32_t kAudioHeaderBytes = 4;

// Pack header: 14 bytes up to pack_stuffing_length, whose low 3 bits count stuffing.
inline constexpr uint32_t kPackHeaderBytes = 14;
inline constexpr uint32_t kPackStuffingOffset = 13;
inline constexpr uint8_t kPackStuffingMask = 0x07;

// PES packet: packet_start_code_prefix 24 | stream_id 8 | PES_packet_length 16 |
// flags 16 | PES_header_data_length 8.
inline constexpr uint32_t kPesStreamIdOffset = 3;
inline constexpr uint32_t kPesLengthOffset = 4;
inline constexpr uint32_t kPesPrefixBytes = 6;      // up to PES_packet_length
inline constexpr uint32_t kPesFlagsOffset = 6;      // '10' scrambling priority ...
inline constexpr uint32_t kPesTimeFlagsOffset = 7;  // PTS_DTS_flags ... extension flag
inline constexpr uint8_t kPesPtsFlag = 0x80;        // PTS_DTS_flags '1x': a PTS follows
inline constexpr uint32_t kPtsBytes = 5;            // '001x' PTS 3 '1' PTS 15 '1' PTS 15 '1'
inline constexpr uint32_t kPtsOffset = 9;           // first field after header_data_length
inline constexpr uint32_t kPesHeaderDataLengthOffset = 8;
inline constexpr uint32_t kPesFixedHeaderBytes = 9;       // up to PES_header_data_length
inline constexpr uint32_t kPesLengthAfterFieldFixed = 3;  // flags 16 | header_data_length 8

// Transport stream.
inline constexpr uint32_t kTsPacketBytes = 188;
inline constexpr uint32_t kTsHeaderBytes = 4;
inline constexpr uint32_t kTsPayloadBytes = kTsPacketBytes - kTsHeaderBytes;  // 184
inline constexpr uint8_t kTsSyncByte = 0x47;
inline constexpr uint8_t kTsPayloadUnitStart = 0x40;  // in byte 1
inline constexpr uint8_t kTsPidHighMask = 0x1F;
inline constexpr uint8_t kTsPayloadOnly = 0x10;           // adaptation_field_control 01
inline constexpr uint8_t kTsAdaptationAndPayload = 0x30;  // adaptation_field_control 11
inline constexpr uint8_t kTsContinuityMask = 0x0F;
inline constexpr uint8_t kAdaptationNoFlags = 0x00;
inline constexpr uint8_t kAdaptationPcrFlag = 0x10;  // PCR_flag
inline constexpr uint8_t kAdaptationDiscontinuity = 0x80;  // discontinuity_indicator
inline constexpr uint8_t kStuffingByte = 0xFF;
inline constexpr uint32_t kPcrBytes = 6;

// PIDs and tables.
inline constexpr uint16_t kPatPid = 0x0000;
inline constexpr uint8_t kPatTableId = 0x00;                // program_association_section
inline constexpr uint8_t kPmtTableId = 0x02;                // TS_program_map_section
inline constexpr uint8_t kSectionSyntaxAndReserved = 0xB0;  // '1' '0' reserved 2 | length 4 high
inline constexpr uint8_t kReservedVersionBits = 0xC0;       // reserved 2 | version 5 | current_next 1
inline constexpr uint8_t kVersionMask = 0x1F;
inline constexpr uint8_t kReservedPidBits = 0xE0;         // reserved 3 | PID 13
inline constexpr uint8_t kReservedInfoLengthBits = 0xF0;  // reserved 4 | length 12
inline constexpr uint32_t kCrcBytes = 4;

// stream_type values.
inline constexpr uint8_t kStreamTypeMpeg2Video = 0x02;  // ISO/IEC 13818-2 video
inline constexpr uint8_t kStreamTypeMpeg1Audio = 0x03;  // ISO/IEC 11172-3 audio
inline constexpr uint8_t kStreamTypeMpeg2Audio = 0x04;  // ISO/IEC 13818-3 audio
inline constexpr uint8_t kStreamTypePrivatePes = 0x06;  // PES packets with private data

// Pack header fields past the start code: SCR base in bytes 4-8, program_mux_rate in bytes
// 10-12 (units of 50 bytes per second).
inline constexpr uint32_t kPackScrOffset = 4;
inline constexpr uint32_t kPackMuxRateOffset = 10;
inline constexpr uint32_t kMuxRateBitsPerUnit = 400;

// Sub-stream header that some receivers expect before private-stream-1 audio: sub-stream
// 0x80 (the first AC-3 stream), two frames, first access unit at 1.
inline constexpr uint8_t kSubStreamHeader[4] = {0x80, 0x02, 0x00, 0x01};
inline constexpr uint8_t kSubStreamMarkMask = 0x8E;
inline constexpr uint8_t kSubStreamMark = 0x80;
// sub_stream_id 1000 xxxx: AC-3 (0x80-0x87) or DTS (0x88-0x8F), each behind 4 header bytes.
inline constexpr uint8_t kSubStreamCodingMask = 0xF0;
inline constexpr uint8_t kSubStreamAc3OrDts = 0x80;

// MPEG-2 CRC-32 (Annex A): polynomial, MSB first, no reflection, no final XOR.
inline constexpr uint32_t kCrcPolynomial = 0x04C11DB7;
inline constexpr uint32_t kCrcInitial = 0xFFFFFFFF;

}  // namespace mpeg
