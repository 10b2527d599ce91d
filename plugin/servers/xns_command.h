// The command handler of XNS, the line protocol with which Xbox media players browse a
// share and read files: channels are files, favourite lists are folders. The handler and
// the framing of the input are free of sockets and threads; what they need of the plug-in
// comes through XnsEnvironment, so they can be tested and fuzzed on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/host_interface.h"
#include "core/stream_fanout.h"
#include "servers/channel_names.h"

struct ChannelList;

constexpr size_t kXnsReceiveBytes = 8192;
constexpr size_t kXnsRecordBytes = 32;
// Where the listing is first built; a larger one grows, so no item is ever cut off.
constexpr size_t kXnsListingBytes = 8192;
constexpr uint32_t kXnsReadWaitMs = 500;
// The size announced for an open file: it never ends.
constexpr int32_t kXnsEndlessFileBytes = 2147483647;
constexpr uint32_t kXnsFolderAttribute = 16;  // FILE_ATTRIBUTE_DIRECTORY
constexpr uint32_t kXnsFileAttribute = 128;   // FILE_ATTRIBUTE_NORMAL

extern const char kXnsHello[];       // "HELLO XSTREAM 6.0"
extern const char kXnsHelloReply[];  // "HELLO XBOX!"

enum class XnsForm {
    none,              // nothing is sent
    record,            // 32 bytes, the text filled out with spaces or cut
    recordAndListing,  // the record, then the listing in a second send
    recordAndData,     // the record and the stream data in one send
    text,              // the text as it is
};

// The host's channels as the listing needs them: their own names.
using XnsHostChannels = HostChannelNames;

// What the handler needs of the plug-in.
class XnsEnvironment {
public:
    virtual ~XnsEnvironment() = default;
    // The server's run flag.
    virtual bool serverEnabled() = 0;
    virtual bool subpluginLoaded() = 0;
    // Tunes the host to the channel and gives it the time to do so.
    virtual void switchChannel(uint32_t channelId) = 0;
    // Join and leave as a reader of the stream; a join fails, changing nothing, at the
    // limit of open files.
    virtual bool joinReader() = 0;
    virtual void leaveReader() = 0;
    // Waits at most kXnsReadWaitMs for the next pack and copies at most `limit` bytes of
    // it to `out`: the bytes copied, or -1 when no pack came.
    virtual int64_t readPack(uint8_t* out, uint32_t limit) = 0;
    // The subplugin's lists; the count is 0 before the call, and never above the room
    // of a list after it.
    virtual void favouriteLists(ChannelList& list) = 0;
    virtual void channelsOf(uint32_t favouriteId, ChannelList& list) = 0;
    // The host's channels with their own names, as the host gives them now; a block
    // without a current index is given index 0.
    virtual void hostChannels(XnsHostChannels& channels) = 0;
};

// One connection: whether its file is open, and the buffers its replies are built in,
// allocated once and reused. The channel-list buffer is large, so it is had only when the
// connection first browses.
class XnsSession {
public:
    XnsSession();
    bool fileOpen() const { return fileOpen_; }
    // False when the buffers could not be had.
    bool ready() const { return data_ != nullptr; }

private:
    friend struct XnsHandler;
    friend void endXnsSession(XnsSession& session, XnsEnvironment& environment);
    bool fileOpen_ = false;
    std::unique_ptr<uint8_t[]> data_;  // the record and at most one pack
    std::string listing_;
    std::unique_ptr<XnsHostChannels> channels_;
    struct FreeList {
        void operator()(ChannelList* list) const;
    };
    std::unique_ptr<ChannelList, FreeList> list_;
};

// A reply as it goes on the wire, in one send or two; the bytes stay valid until the
// session's next command.
struct XnsReply {
    XnsForm form = XnsForm::none;
    std::span<const uint8_t> first;
    std::span<const uint8_t> second;
};

// Executes one command line (without its line end).
XnsReply handleXnsCommand(std::string_view line, XnsSession& session, XnsEnvironment& environment);
// Ends the session: an open file gives its count back.
void endXnsSession(XnsSession& session, XnsEnvironment& environment);

// A name as it may stand in an item of the listing: a path separator would make the
// player look for a folder, and a '(' before the id's would be read as the id's, so
// '/' and '\' become spaces, '(' and ')' square brackets, control bytes spaces. The
// listing is markup that players parse: '<', '>' and '"' become spaces, '&' a '+'.
std::string xnsItemName(std::string_view name);
// The channel or folder id of a virtual name "name.(id)" or "name.(id).mpg": at least
// one character before the first '(', then a decimal number. 0 when the name does not
// match.
uint32_t xnsNameId(std::string_view name);
// The index-th field of the line (1 the first), fields being what lies between commas,
// empty ones skipped; empty when there are fewer.
std::string_view xnsField(std::string_view line, int index);

// Cuts what a connection receives into command lines. Each receive is a command, as the
// players send them, with its line end removed; a receive that holds line ends between
// commands gives each of them. Only a command that plainly did not fit a receive (one that
// filled the buffer without a line end) is joined with what the next receive brings; a line
// longer than a receive is cut into commands of that size.
class XnsFramer {
public:
    // Takes one receive (its bytes up to the first zero byte) and hands every command it
    // completes to `command`, which returns false to stop: the rest is then dropped.
    // Returns false when it was stopped.
    bool feed(const char* bytes, size_t length, const std::function<bool(std::string_view)>& command);

private:
    char pending_[kXnsReceiveBytes];
    size_t pendingLength_ = 0;
};
