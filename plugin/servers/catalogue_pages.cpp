/*
 * Renders a catalogue as an M3U playlist or an HTML page into a ReplyWriter. Names come from
 * outside, so they pass through playlistText or htmlText before they reach a format string's
 * arguments. Items are added with appendItem, which reports when one no longer fits; the page then
 * closes its open tags from the reserved room, while the playlist just ends. Nothing is kept
 * between calls.
 */
#include "servers/catalogue_pages.h"

#include <cstdio>

#include "core/orbicast_constants.h"
#include "servers/http_pages.h"
#include "servers/reply_writer.h"
#include "servers/text_util.h"

namespace {

// Room kept free by every item, so the closing text of a page always fits.
constexpr size_t kClosingReserve = 64;
// These 19 bytes and the 18 that end the page make 37, which fits the 64 kept by kClosingReserve.
// Longer closing text must stay within that.
constexpr const char kGroupClose[] = "</ul>\r\n</section>\r\n";

// What may stand in an M3U line: no control byte may start a new line or field.
std::string playlistText(const std::string& text, char quote) {
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: as a signed char, a byte such as 0xE9 would be negative, count as
    // below 0x20 and turn into a blank.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) c = ' ';
        // A quote of 0 replaces nothing, since a zero byte has already become a blank on the line
        // before.
        if (c == static_cast<unsigned char>(quote)) c = '\'';
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// Each source byte is handled once, so the ampersand of an escape is not escaped again: "R&B"
// gives "R&amp;B". Bytes above 0x7F pass unchanged, to be read in the page's windows-1252 charset.
std::string htmlText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
        }
    }
    return out;
}

bool isAuthorityChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']' || c == '_';
}

}  // namespace

std::string urlAuthority(const char* hostHeader) {
    std::string host = hostHeader ? hostHeader : "";
    if (host.empty() || host.size() > 255) return "";
    for (char c : host) {
        if (!isAuthorityChar(c)) return "";
    }
    return host;
}

void writePlaylist(ReplyWriter& w, const Catalogue& catalogue, const std::string& authority, bool transportStream) {
    const std::string base = authority.empty() ? "" : "http://" + authority;
    writeStandardHeader(w, "audio/x-mpegurl");
    // The leading line break makes the blank line that ends the headers.
    w.append("\r\n#EXTM3U\r\n");
    for (const CatalogueGroup& group : catalogue.groups) {
        const std::string groupName = playlistText(group.name, '"');
        for (const CatalogueChannel& channel : group.channels) {
            // This form follows the comma, outside quotes, so it keeps double quotes. Inside an
            // attribute they would end the value, so there 'News "24"' is written as "News '24'".
            const std::string name = playlistText(channel.name, 0);
            const bool written =
                transportStream
                    ? w.appendItem(kClosingReserve,
                                   "#EXTINF:-1 tvg-chno=\"%u\" tvg-name=\"%s\" group-title=\"%s\",%s\r\n"
                                   "%s/vistrel.ts?chid=%u\r\n",
                                   channel.id, playlistText(channel.name, '"').c_str(), groupName.c_str(),
                                   name.c_str(), base.c_str(), channel.id)
                    : w.appendItem(kClosingReserve, "#EXTINF:-1 group-title=\"%s\",%s\r\n%s/vistrel.mpg?chid=%u\r\n",
                                   groupName.c_str(), name.c_str(), base.c_str(), channel.id);
            // Stops at the first entry that does not fit, even if a later one is shorter. A
            // playlist needs no closing text.
            if (!written) return;
        }
    }
}

void writeChannelIndex(ReplyWriter& w, const Catalogue& catalogue) {
    writeStandardHeader(w, "text/html; charset=windows-1252");
    const std::string current = htmlText(catalogue.currentName);
    w.append(
        "\r\n<!DOCTYPE html>\r\n<html lang=\"en\">\r\n<head>\r\n<meta charset=\"windows-1252\">\r\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n<title>%s channels</title>\r\n"
        "<style>body{font-family:sans-serif;margin:1em 2em}li{margin:.2em 0}"
        ".current>a:first-child{font-weight:bold}.stream{font-size:smaller;margin-left:.6em}</style>\r\n"
        "</head>\r\n<body>\r\n<h1>Channels</h1>\r\n<p>Now: <a href=\"/vistrel.mpg\">%s</a></p>\r\n",
        orbicast::kProductAgent, current.empty() ? "the current channel" : current.c_str());
    for (const CatalogueGroup& group : catalogue.groups) {
        // When the heading does not fit, no section was opened, so the loop ends without writing a
        // group close.
        if (!w.appendItem(kClosingReserve, "<section>\r\n<h2>%s</h2>\r\n<ul>\r\n", htmlText(group.name).c_str())) break;
        bool stopped = false;
        for (const CatalogueChannel& channel : group.channels) {
            // Compares the unescaped names; the escaped ones are only for output.
            const bool isCurrent = sameChannelName(channel.name, catalogue.currentName);
            std::string name = htmlText(channel.name);
            // Control bytes are blanks by now, so this also catches names made only of them. With
            // id 7 the link reads "Channel 7".
            if (name.find_first_not_of(' ') == std::string::npos) name = "Channel " + std::to_string(channel.id);
            if (!w.appendItem(kClosingReserve,
                              "<li%s><a href=\"/channels.htm?chid=%u\"%s>%s</a>"
                              "<a class=\"stream\" href=\"/vistrel.mpg?chid=%u\">stream</a>"
                              "<a class=\"stream\" href=\"/vistrel.ts?chid=%u\">ts</a></li>\r\n",
                              isCurrent ? " class=\"current\"" : "", channel.id,
                              isCurrent ? " aria-current=\"true\"" : "", name.c_str(), channel.id, channel.id)) {
                stopped = true;
                break;
            }
        }
        // The room every item kept holds this close and the page's.
        if (stopped || !w.appendItem(kClosingReserve, "%s", kGroupClose)) {
            // The section is still open here, either because a channel did not fit or because its
            // normal close did not. Leaving the loop afterwards keeps the rest of the reserve for
            // the end of the page.
            w.appendClosing(kGroupClose);
            break;
        }
    }
    w.appendClosing("</body>\r\n</html>\r\n");
}
