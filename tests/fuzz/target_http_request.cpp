// The request parser and router, the queries of the paths it finds, and the two pages
// built from request and channel texts. The first byte gives the length of the current
// channel name that follows it; the rest is the request.
#include <algorithm>
#include <memory>

#include "fuzz_targets.h"
#include "servers/http_pages.h"
#include "servers/reply_writer.h"
#include "servers/request_parser.h"

namespace fuzz {

namespace {
constexpr size_t kLongestName = 32;
constexpr size_t kPageBytes = 4096;
}  // namespace

void httpRequest(Input input) {
    if (input.empty()) return;
    const size_t nameLength = std::min<size_t>(input[0] % (kLongestName + 1), input.size() - 1);
    // Copies of exactly their size, so that a read past either shows.
    auto name = std::make_unique<char[]>(nameLength);
    std::copy_n(input.begin() + 1, nameLength, name.get());
    const Input rest = input.subspan(1 + nameLength);
    auto text = std::make_unique<char[]>(rest.size());
    std::copy(rest.begin(), rest.end(), text.get());

    static RequestFields fields;
    parseRequest(text.get(), rest.size(), 7, fields);
    routeRequest(fields, name.get(), nameLength);
    channelQuery(fields.path);
    listQuery(fields.path);
    asksTransportStream(fields.path);

    static char page[kPageBytes];
    ReplyWriter notFound(page, sizeof page);
    writeNotFound(notFound, fields.host, fields.path);
    FUZZ_CHECK(notFound.size() < sizeof page && page[notFound.size()] == '\0');
    ReplyWriter channel(page, sizeof page);
    writeChannelPage(channel, (input[0] & 0x40) != 0, (input[0] & 0x80) != 0, name.get(), nameLength);
    FUZZ_CHECK(channel.size() < sizeof page && page[channel.size()] == '\0');
}

}  // namespace fuzz
