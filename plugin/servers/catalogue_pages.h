// The playlist and the browsable channel page: every favourite list with its channels, as
// players and browsers want them. Pure builders over a copy of the catalogue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ReplyWriter;

struct CatalogueChannel {
    uint32_t id = 0;
    std::string name;
};

struct CatalogueGroup {
    std::string name;
    std::vector<CatalogueChannel> channels;
};

struct Catalogue {
    std::vector<CatalogueGroup> groups;
    std::string currentName;  // the tuned channel's own name
};

// The Host header, when it is a plain host[:port] that may stand in a URL; else empty, and
// the builders write paths relative to the server.
std::string urlAuthority(const char* hostHeader);

// #EXTM3U with one entry per channel of every list: its name, its list as the group, and
// the URL that tunes to it and streams it. The transport-stream form links /vistrel.ts and
// gives each entry its channel id and name as tvg-chno and tvg-name, which IPTV players
// number and name their channels by.
void writePlaylist(ReplyWriter& w, const Catalogue& catalogue, const std::string& authority,
                   bool transportStream = false);
// An HTML5 page: every list with its channels as links that switch, the tuned one marked.
// Names are shown as they are; one without a character to click shows its id.
void writeChannelIndex(ReplyWriter& w, const Catalogue& catalogue);
