/*
 * Formats text into a caller-owned buffer where length_ marks the end of what was accepted; both
 * printf-style appends go through appendV, while appendClosing ignores full_.
 */
#include "servers/reply_writer.h"

#include <cstdio>
#include <cstring>

ReplyWriter::ReplyWriter(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
    if (capacity_ > 0) buffer_[0] = 0;
}

bool ReplyWriter::append(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool done = appendV(0, format, args);
    va_end(args);
    return done;
}

bool ReplyWriter::appendItem(size_t reserve, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool done = appendV(reserve, format, args);
    va_end(args);
    return done;
}

bool ReplyWriter::appendClosing(const char* text) {
    size_t n = std::strlen(text);
    // Equality fails too, because the terminating zero needs a byte of its own.
    if (capacity_ == 0 || n >= capacity_ - length_) return false;
    std::memcpy(buffer_ + length_, text, n + 1);
    length_ += n;
    return true;
}

bool ReplyWriter::appendV(size_t reserve, const char* format, va_list args) {
    if (full_ || capacity_ == 0) {
        full_ = true;
        return false;
    }
    size_t room = capacity_ - length_;  // includes the terminating zero
    int n = std::vsnprintf(buffer_ + length_, room, format, args);
    // vsnprintf returns the length the whole text needs: with room 6 and no reserve, 5 characters
    // fit and 6 do not. Putting the zero back at length_ drops the part already written.
    if (n < 0 || static_cast<size_t>(n) + reserve >= room) {
        buffer_[length_] = 0;
        full_ = true;
        return false;
    }
    length_ += static_cast<size_t>(n);
    return true;
}
