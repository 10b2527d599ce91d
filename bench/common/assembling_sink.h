// The plug-in's real datagram assembler over a buffer of its own, as the live sink runs it;
// what it makes goes to the benchmark's send().
#pragma once

#include <cstdint>

#include "broadcast/datagram_assembler.h"

class AssemblingSink : public DatagramSink, public DatagramOutput {
public:
    void write(const uint8_t* piece, uint32_t length, const PieceInfo& info) override {
        assemblePiece(piece, length, info, {buffer_, fill_, kPayloadCap}, true, *this);
    }
    uint8_t* room(uint32_t length, const PieceInfo& info) override {
        return pieceRoom(length, info, {buffer_, fill_, kPayloadCap}, true, *this);
    }
    void commit(uint32_t length, const PieceInfo& info) override {
        commitPiece(length, info, {buffer_, fill_, kPayloadCap}, true, *this);
    }
    void advance(bool, uint32_t) override {}

private:
    uint8_t buffer_[kPayloadCap] = {};
    int32_t fill_ = 0;
};
