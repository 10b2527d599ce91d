// The references of the broadcast benchmark, on the system's own sockets: a plain sendto
// loop of 1316-byte datagrams (seven transport-stream packets), and the same bytes handed
// to the kernel in batches with UDP segmentation offload where the kernel has it. Kept
// apart, as the Windows Sockets view must never meet the POSIX socket headers.
#pragma once

#include <cstdint>
#include <vector>

namespace bcbench {

constexpr int kReferenceDatagramBytes = 1316;

// Sends to 127.0.0.1:port from the calling thread, pinned to the cores, for the seconds.
// Gives false when the kind of send is not available here.
bool plainSendLoop(int port, const std::vector<int>& cores, double seconds);
// The same with datagrams of the given sizes in turn, over and over.
bool plainSendLoop(int port, const std::vector<int>& cores, double seconds, const std::vector<uint32_t>& sizes);
bool segmentedSendLoop(int port, const std::vector<int>& cores, double seconds);

}  // namespace bcbench
