// The parts of the broadcast benchmark that run programs: the receiver with the plug-in in
// fast mode, and ffmpeg remultiplexing the same sample.
#pragma once

#include <string>

namespace bcbench {

// Megabytes per second of raw-UDP datagrams that the receiver's broadcast sends while it
// plays the sample as fast as the plug-in takes it; 0 when it could not be measured.
double hostRawUdpMegabytesPerSecond(double seconds, std::string* note);

// Megabytes per second of program stream that "ffmpeg -c copy -f mpegts" reads from the
// file; 0 when ffmpeg failed.
double ffmpegRemuxMegabytesPerSecond(const std::string& sample, std::string* note);

}  // namespace bcbench
