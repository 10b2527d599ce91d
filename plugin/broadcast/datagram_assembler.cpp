/*
 * Runs the header's assembler templates with the abstract DatagramOutput, for callers that know
 * their output only through that interface.
 */
#include "broadcast/datagram_assembler.h"

void assemblePiece(const uint8_t* bytes, uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer,
                   bool active, DatagramOutput& out) {
    assembler::assembleInto(bytes, length, info, buffer, active, out);
}

uint8_t* pieceRoom(uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer, bool active,
                   DatagramOutput& out) {
    return assembler::roomIn(length, info, buffer, active, out);
}

// The fill grows here, not in pieceRoom, so room that is never committed adds nothing to the
// datagram.
void commitPiece(uint32_t length, const PieceInfo& info, const DatagramBuffer& buffer, bool active,
                 DatagramOutput& out) {
    assembler::commitIn(length, info, buffer, active, out);
}
