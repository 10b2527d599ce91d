// Who may connect to the servers: the AllowedClients setting, a list of IPv4 addresses and
// networks, parsed strictly and matched at accept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One address (prefix 32) or network; host byte order.
struct AccessEntry {
    uint32_t network = 0;
    uint32_t mask = 0;
    bool operator==(const AccessEntry&) const = default;
};

struct AccessList {
    std::string written;                 // the setting as it stands in the file
    std::vector<AccessEntry> entries;    // in force, in the order written
    std::vector<std::string> malformed;  // ignored, as written
    // An empty setting admits everyone. Malformed entries never do: a list of nothing but
    // them admits no one.
    bool everyone() const { return entries.empty() && malformed.empty(); }
    bool admits(uint32_t hostOrderAddress) const;
};

// Entries are separated by commas and blanks. An entry is a dotted quad of four decimal
// numbers 0-255 without leading zeros (which some readers take as octal), optionally with
// "/" and a prefix length 0-32, likewise. A network whose address has bits set past its
// prefix is malformed: "192.168.1.7/24" may mean the host or the network, and guessing
// either admits someone the writer did not mean.
AccessList parseAccessList(std::string_view text);
// "a.b.c.d" for a single address, "a.b.c.d/n" for a network.
std::string accessEntryText(const AccessEntry& entry);
// The malformed entries as one text for a message ("10.0.0.300", "a.b"), empty when none.
std::string malformedEntriesText(const AccessList& list);

// The list the AllowedClients setting gives now; parsed again only when the setting changed.
std::shared_ptr<const AccessList> currentAccessList();
// Whether the setting admits the peer of a connected socket.
bool admitsPeerAddress(uint32_t networkOrderAddress);
