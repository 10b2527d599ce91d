// The AllowedClients parser and the cut of an over-long setting. The first byte is the
// field's size for the cut, the next four a peer address, the rest the setting.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_store.h"
#include "fuzz_targets.h"
#include "servers/access_list.h"

namespace fuzz {

namespace {

bool separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

std::vector<std::string> tokens(std::string_view text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        if (separator(text[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && !separator(text[end])) ++end;
        out.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

}  // namespace

void accessList(Input input) {
    if (input.size() < 5) return;
    const size_t capacity = size_t{input[0]} + 1;
    const uint32_t peer = (uint32_t{input[1]} << 24) | (uint32_t{input[2]} << 16) | (uint32_t{input[3]} << 8) | input[4];
    const std::string text(reinterpret_cast<const char*>(input.data() + 5), input.size() - 5);

    const AccessList list = parseAccessList(text);
    FUZZ_CHECK(list.written == text);
    // Every entry written is either in force or named as malformed, never dropped.
    const std::vector<std::string> written = tokens(text);
    FUZZ_CHECK(written.size() == list.entries.size() + list.malformed.size());
    FUZZ_CHECK(list.everyone() == written.empty());
    bool matched = false;
    for (const AccessEntry& e : list.entries) {
        FUZZ_CHECK(((~e.mask) & (~e.mask + 1)) == 0);  // the mask is a prefix
        FUZZ_CHECK((e.network & ~e.mask) == 0);
        FUZZ_CHECK(list.admits(e.network));
        const AccessList again = parseAccessList(accessEntryText(e));
        FUZZ_CHECK(again.entries.size() == 1 && again.entries[0] == e && again.malformed.empty());
        matched = matched || (peer & e.mask) == e.network;
    }
    FUZZ_CHECK(list.admits(peer) == (list.everyone() || matched));
    for (const std::string& m : list.malformed) FUZZ_CHECK(!m.empty() && tokens(m).size() == 1);

    // The cut keeps a prefix of whole entries, within the field.
    const std::string read(text.c_str());  // as far as a profile reader gives it
    const std::vector<std::string> before = tokens(read);
    std::string cut = read;
    keepWholeEntries(cut.data(), capacity);
    const std::string kept(cut.c_str());
    if (read.size() < capacity)
        FUZZ_CHECK(kept == read);
    else
        FUZZ_CHECK(kept.size() <= capacity - 1);
    FUZZ_CHECK(read.compare(0, kept.size(), kept) == 0);
    const std::vector<std::string> after = tokens(kept);
    FUZZ_CHECK(after.size() <= before.size());
    for (size_t i = 0; i < after.size(); ++i) FUZZ_CHECK(after[i] == before[i]);
}

}  // namespace fuzz
