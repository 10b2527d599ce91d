// Small text and clock helpers of the request handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Microseconds of the performance counter, or of the tick count where there is no
// counter; callers use the low 32 bits.
uint64_t microClock();

// Makes a zero-terminated text fit for HTML, XML and file names, in place: the
// characters a file name may not hold become spaces, '&' becomes '*', trailing blanks
// are cut. Returns where the cleaned text begins (after leading blanks). At most
// `capacity` characters are looked at, so a field that fills its array with no zero
// byte stays inside it; the cleaned text then ends at the array's end.
char* cleanText(char* text, size_t capacity = SIZE_MAX);

// A copy of the text in the form cleanText gives it, control bytes as spaces: how the
// channel page and the channel list write a name.
std::string cleanedText(std::string_view text);
// Whether two names name the same channel: equal in the form the lists write them, as
// the channel list matches the tuned channel. An empty name names none.
bool sameChannelName(std::string_view a, std::string_view b);
// A name in the form channel data leaves it in the channel block: control bytes and bytes
// of 0x80 and above dropped, spaces as underscores.
std::string channelDataName(std::string_view name);
// The name as the channel page shows it, which is also a stream path: the channel data's
// form cleaned with cleanText, and the blanks that leaves as underscores, so the name is
// one word of a request line and holds no markup.
std::string streamPathName(std::string_view name);
