// The playlist and the channel page built from a catalogue whose names come from the
// broadcaster, and the URL authority taken from a request's Host header. Fields (cut at
// 0xFF): the page size, the Host header, the current channel's name, then items: one
// starting with 'G' opens a group named by the rest, any other adds a channel to the last
// group, its first byte the id and the rest its name.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_targets.h"
#include "input_fields.h"
#include "reply_checks.h"
#include "servers/catalogue_pages.h"
#include "servers/reply_writer.h"

namespace fuzz {
namespace {

constexpr size_t kMaxItems = 200;
// The page's head always fits: the current name is at most a channel record's, escaped.
constexpr size_t kSmallestPage = 2048;
constexpr size_t kCurrentNameChars = 64;
constexpr std::string_view kPageEnd = "</body>\r\n</html>\r\n";

size_t count(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

bool isAuthorityChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr(".-:[]_", c);
}

// "<prefix><digits><suffix>" with at least one digit.
bool numbered(std::string_view tag, std::string_view prefix, std::string_view suffix) {
    if (!tag.starts_with(prefix) || !tag.ends_with(suffix) || tag.size() <= prefix.size() + suffix.size()) return false;
    const std::string_view digits = tag.substr(prefix.size(), tag.size() - prefix.size() - suffix.size());
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

bool templateTag(std::string_view tag) {
    static constexpr std::string_view kPlain[] = {
        "!DOCTYPE html", "html lang=\"en\"", "/html", "head", "/head", "body", "/body", "title", "/title", "h1", "/h1",
        "h2", "/h2", "p", "/p", "ul", "/ul", "section", "/section", "style", "/style", "li", "li class=\"current\"",
        "/li", "/a", "a href=\"/vistrel.mpg\"", "meta charset=\"windows-1252\"",
        "meta name=\"viewport\" content=\"width=device-width, initial-scale=1\""};
    for (std::string_view t : kPlain)
        if (tag == t) return true;
    return numbered(tag, "a href=\"/channels.htm?chid=", "\"") ||
           numbered(tag, "a href=\"/channels.htm?chid=", "\" aria-current=\"true\"") ||
           numbered(tag, "a class=\"stream\" href=\"/vistrel.mpg?chid=", "\"") ||
           numbered(tag, "a class=\"stream\" href=\"/vistrel.ts?chid=", "\"");
}

bool entityAt(std::string_view text) {
    for (std::string_view e : {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"})
        if (text.starts_with(e)) return true;
    return false;
}

// Every tag is one the page's own template writes, and all text outside tags is escaped.
void checkMarkup(std::string_view body) {
    size_t at = 0;
    while (at < body.size()) {
        const size_t open = body.find('<', at);
        const std::string_view text = body.substr(at, open == std::string_view::npos ? open : open - at);
        for (size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1))
            FUZZ_CHECK(entityAt(text.substr(amp)));
        FUZZ_CHECK(text.find('>') == std::string_view::npos && text.find('"') == std::string_view::npos);
        if (open == std::string_view::npos) break;
        const size_t close = body.find('>', open);
        FUZZ_CHECK(close != std::string_view::npos);
        const std::string_view tag = body.substr(open + 1, close - open - 1);
        if (!templateTag(tag)) {
            std::fprintf(stderr, "unexpected tag <%.*s>\n", static_cast<int>(tag.size()), tag.data());
            FUZZ_CHECK(false);
        }
        at = close + 1;
        if (tag == "style") at = body.find("</style>", at);  // the style sheet is the template's own
        FUZZ_CHECK(at != std::string_view::npos);
    }
}

void checkChannelPage(const ReplyWriter& w, size_t capacity) {
    FUZZ_CHECK(w.size() < capacity && w.data()[w.size()] == '\0');
    const std::string_view page(w.data(), w.size());
    const std::string_view body = checkReplyHeader(page, "HTTP/1.0 200 OK\r\n", {"Server", "Cache-Control", "Pragma", "Content-Type"});
    checkMarkup(body);
    if (body.find("<body>") == std::string_view::npos) return;
    FUZZ_CHECK(body.ends_with(kPageEnd));
    FUZZ_CHECK(count(body, "<section>") == count(body, "</section>"));
    FUZZ_CHECK(count(body, "<ul>") == count(body, "</ul>"));
    FUZZ_CHECK(count(body, "<li") == count(body, "</li>"));
    FUZZ_CHECK(count(body, "<a ") == count(body, "</a>"));
}

// The transport-stream form: three attributes whose values no name can end early, the
// channel number that of the link.
void checkPlaylist(const ReplyWriter& w, size_t capacity, const Catalogue& catalogue, const std::string& authority,
                   bool transport) {
    FUZZ_CHECK(w.size() < capacity && w.data()[w.size()] == '\0');
    const std::string_view page(w.data(), w.size());
    std::string_view body = checkReplyHeader(page, "HTTP/1.0 200 OK\r\n", {"Server", "Cache-Control", "Pragma", "Content-Type"});
    if (body.empty()) return;
    FUZZ_CHECK(body.starts_with("#EXTM3U\r\n"));
    body.remove_prefix(9);
    const std::string url =
        (authority.empty() ? "" : "http://" + authority) + (transport ? "/vistrel.ts?chid=" : "/vistrel.mpg?chid=");
    size_t channels = 0;
    for (const CatalogueGroup& g : catalogue.groups) channels += g.channels.size();
    size_t entries = 0;
    while (!body.empty()) {
        // Two lines an entry, each of printable text ended by CR LF.
        const size_t first = body.find("\r\n");
        FUZZ_CHECK(first != std::string_view::npos);
        const size_t second = body.find("\r\n", first + 2);
        FUZZ_CHECK(second != std::string_view::npos);
        const std::string_view info = body.substr(0, first);
        const std::string_view link = body.substr(first + 2, second - first - 2);
        FUZZ_CHECK(onlyLines(info) && onlyLines(link));
        FUZZ_CHECK(link.starts_with(url) && link.size() > url.size() &&
                   link.find_first_not_of("0123456789", url.size()) == std::string_view::npos);
        if (transport) {
            constexpr std::string_view kNumber = "#EXTINF:-1 tvg-chno=\"";
            FUZZ_CHECK(info.starts_with(kNumber));
            const std::string_view id = link.substr(url.size());
            FUZZ_CHECK(info.substr(kNumber.size()).starts_with(std::string(id) + "\" tvg-name=\""));
            // No value holds a quote, so the group's closes the attributes.
            constexpr std::string_view kGroup = "\" group-title=\"";
            const size_t group = info.find(kGroup);
            FUZZ_CHECK(group != std::string_view::npos);
            const size_t close = info.find("\",", group + kGroup.size());
            FUZZ_CHECK(close != std::string_view::npos);
            FUZZ_CHECK(std::count(info.begin(), info.begin() + static_cast<long>(close) + 1, '"') == 6);
        } else {
            FUZZ_CHECK(info.starts_with("#EXTINF:-1 group-title=\""));
            const size_t quote = info.find('"', 24);
            FUZZ_CHECK(quote != std::string_view::npos && quote + 1 < info.size() && info[quote + 1] == ',');
        }
        body.remove_prefix(second + 2);
        ++entries;
    }
    FUZZ_CHECK(entries <= channels);
    if (!w.full()) FUZZ_CHECK(entries == channels);
}

}  // namespace

void catalogue(Input input) {
    InputFields fields(input);
    const size_t capacity = kSmallestPage + size_t{fields.byte()} * 256;
    const std::string host = fields.text();
    Catalogue catalogue;
    catalogue.currentName = fields.text().substr(0, kCurrentNameChars);
    for (size_t i = 0; i < kMaxItems && !fields.done(); ++i) {
        const std::string item = fields.text();
        if (!item.empty() && item[0] == 'G') {
            catalogue.groups.push_back({item.substr(1), {}});
        } else if (!item.empty() && !catalogue.groups.empty()) {
            catalogue.groups.back().channels.push_back({static_cast<uint8_t>(item[0]), item.substr(1)});
        }
    }

    const std::string authority = urlAuthority(host.c_str());
    FUZZ_CHECK(authority.empty() || authority == host.c_str());
    for (char c : authority) FUZZ_CHECK(isAuthorityChar(c));

    // Exactly the page's size, so a write past it shows.
    const std::unique_ptr<char[]> page(new char[capacity]);
    {
        ReplyWriter w(page.get(), capacity);
        writePlaylist(w, catalogue, authority);
        checkPlaylist(w, capacity, catalogue, authority, false);
    }
    {
        ReplyWriter w(page.get(), capacity);
        writePlaylist(w, catalogue, authority, true);
        checkPlaylist(w, capacity, catalogue, authority, true);
    }
    {
        ReplyWriter w(page.get(), capacity);
        writeChannelIndex(w, catalogue);
        checkChannelPage(w, capacity);
    }
}

}  // namespace fuzz
