/*
 * Checks how a written list of allowed clients is parsed and which peers it then lets in. Tables
 * of cases go through parseAccessList, and the result is compared as entries in force, malformed
 * entries and the answer of admits(). The rule behind the tables is that a malformed entry is set
 * aside and never widened or guessed at, so a list with nothing else in it shuts everyone out,
 * while an empty list lets everyone in.
 */
#include "servers/access_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/winsock.h"

namespace {

uint32_t address(const char* dotted) { return ntohl(inet_addr(dotted)); }

struct ParseCase {
    const char* text;
    std::vector<std::string> entries;  // in force, as the status document shows them
    std::vector<std::string> malformed;
};

std::vector<std::string> textsOf(const AccessList& list) {
    std::vector<std::string> out;
    for (const AccessEntry& e : list.entries) out.push_back(accessEntryText(e));
    return out;
}

TEST(AccessList, ParsesStrictlyAndKeepsWhatIsMalformed) {
    const ParseCase cases[] = {
        {"", {}, {}},
        {" , ,\t", {}, {}},
        {"127.0.0.1, 192.168.1.0/24", {"127.0.0.1", "192.168.1.0/24"}, {}},
        {"10.0.0.1,10.0.0.2 10.0.0.3", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {}},
        {"0.0.0.0/0", {"0.0.0.0/0"}, {}},
        {"255.255.255.255/32 10.0.0.0/8", {"255.255.255.255", "10.0.0.0/8"}, {}},
        // Host bits past the prefix: the host or the network was meant, nobody can tell.
        {"192.168.1.7/24", {}, {"192.168.1.7/24"}},
        {"10.0.0.1/33, 10.0.0.0/-1, 10.0.0.0/, 10.0.0.0/08", {}, {"10.0.0.1/33", "10.0.0.0/-1", "10.0.0.0/", "10.0.0.0/08"}},
        {"10.0.0.256 10.0.0 10.0.0.0.1 10..0.1", {}, {"10.0.0.256", "10.0.0", "10.0.0.0.1", "10..0.1"}},
        // Octal or hex to some readers, a name to others: none of it is taken.
        {"010.0.0.1 0x7f.0.0.1 localhost 1.2.3.4a", {}, {"010.0.0.1", "0x7f.0.0.1", "localhost", "1.2.3.4a"}},
        {"127.0.0.1, 10.0.0.300", {"127.0.0.1"}, {"10.0.0.300"}},
        {"\"127.0.0.1\" 127.0.0.1;", {}, {"\"127.0.0.1\"", "127.0.0.1;"}},
        {"4294967297.0.0.1 1.2.3.4/4294967328", {}, {"4294967297.0.0.1", "1.2.3.4/4294967328"}},
    };
    for (const ParseCase& c : cases) {
        const AccessList list = parseAccessList(c.text);
        EXPECT_EQ(list.written, c.text);
        EXPECT_EQ(textsOf(list), c.entries) << c.text;
        EXPECT_EQ(list.malformed, c.malformed) << c.text;
        // Separators alone, as in " , ,\t", still mean everyone; a single malformed entry is
        // enough to end that.
        EXPECT_EQ(list.everyone(), c.entries.empty() && c.malformed.empty()) << c.text;
    }
}

TEST(AccessList, AdmitsExactlyTheAddressesAndNetworksNamed) {
    struct Case {
        const char* list;
        const char* peer;
        bool admitted;
    } cases[] = {
        {"", "203.0.113.9", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"192.168.1.0/24", "192.168.1.255", true},
        {"192.168.1.0/24", "192.168.2.0", false},
        {"192.168.1.0/24", "192.168.0.255", false},
        {"10.0.0.0/8, 127.0.0.1", "127.0.0.1", true},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        // Nothing but malformed entries admits no one, and never everyone.
        {"192.168.1.7/24", "192.168.1.7", false},
        {"localhost", "127.0.0.1", false},
        {"10.0.0.300, 127.0.0.2", "127.0.0.2", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseAccessList(c.list).admits(address(c.peer)), c.admitted) << c.list << " / " << c.peer;
}

TEST(AccessList, NamesTheMalformedEntriesForAMessage) {
    EXPECT_EQ(malformedEntriesText(parseAccessList("127.0.0.1")), "");
    EXPECT_EQ(malformedEntriesText(parseAccessList("a.b, 127.0.0.1, 1.2.3.4/40")), "\"a.b\", \"1.2.3.4/40\"");
}

}  // namespace
