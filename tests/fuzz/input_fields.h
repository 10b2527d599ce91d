// Cuts a target's input into fields where a 0xFF byte stands, for targets whose input is
// a handful of texts and numbers rather than one byte stream.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace fuzz {

class InputFields {
public:
    explicit InputFields(std::span<const uint8_t> input) : input_(input) {}
    bool done() const { return at_ > input_.size(); }
    // The next field's bytes as text; empty once the input is used up.
    std::string text() {
        if (done()) return {};
        size_t end = at_;
        while (end < input_.size() && input_[end] != 0xFF) ++end;
        std::string field(input_.begin() + at_, input_.begin() + end);
        at_ = end + 1;
        return field;
    }
    // The next field's first byte, or 0.
    uint8_t byte() {
        const std::string field = text();
        return field.empty() ? 0 : static_cast<uint8_t>(field[0]);
    }

private:
    std::span<const uint8_t> input_;
    size_t at_ = 0;
};

}  // namespace fuzz
