// A reply composed in a fixed buffer: nothing is ever written past its end.
#pragma once

#include <cstdarg>
#include <cstddef>

// Composes a reply in a fixed buffer, always zero-terminated. Once something did not
// fit, the writer is full and adds nothing more.
class ReplyWriter {
public:
    ReplyWriter(char* buffer, size_t capacity);
    // Appends the whole formatted text, or nothing when it does not fit.
    bool append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The same, but keeps `reserve` bytes free for what must close the document.
    bool appendItem(size_t reserve, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Appends the text that closes the document into the room items kept, full or not.
    bool appendClosing(const char* text);
    const char* data() const { return buffer_; }
    size_t size() const { return length_; }
    bool full() const { return full_; }

private:
    bool appendV(size_t reserve, const char* format, va_list args);
    char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool full_ = false;
};
