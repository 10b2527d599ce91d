#include "servers/http_handler.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channels/channel_list.h"
#include "channels/channel_switch.h"
#include "channels/subplugin.h"
#include "core/host_interface.h"
#include "core/intake.h"
#include "core/stream_fanout.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "servers/catalogue_pages.h"
#include "servers/channel_names.h"
#include "servers/client_registry.h"
#include "servers/http_pages.h"
#include "servers/listen_socket.h"
#include "servers/request_parser.h"
#include "servers/rtsp.h"
#include "servers/status_document.h"
#include "servers/text_util.h"

namespace {

constexpr UINT kSimpleBeep = 0xFFFFFFFF;
constexpr uint32_t kTunerSignalWord = 1;

// The raw list buffer is used as a ChannelList, so it has to be at least that large.
static_assert(kListBufferBytes >= sizeof(ChannelList));
// The build stops if a stream send could block for as long as kTakeWaitMs or longer; change the
// two constants together.
static_assert(kStreamSendTimeoutMs < kTakeWaitMs);

// A replacement must take calloc's arguments, return zeroed memory and be compatible with
// std::free, which releases the buffers.
BufferAllocator bufferAllocator = std::calloc;

// The current channel's name, as the channel block holds it, and audio track, copied out
// under channelLock, so that pages and lists are built with the lock released.
struct ChannelSnapshot {
    // The extra byte stays zero, so even a name that fills the whole field is terminated.
    char name[kRecordNameChars + 1] = {};
    size_t nameLength = 0;
    uint32_t sound = 0;
    uint32_t lang = 0;
};

ChannelSnapshot snapshotChannel() {
    PluginState& s = pluginState;
    ChannelSnapshot snapshot;
    EnterCriticalSection(&s.channel.channelLock);
    uint8_t* record = currentChannelRecord(s.channel.channelBlock);
    if (record) {
        const char* field = reinterpret_cast<const char*>(record + kRecordName);
        snapshot.nameLength = strnlen(field, kRecordNameChars);
        std::memcpy(snapshot.name, field, snapshot.nameLength);
    }
    trackOf(record, snapshot.sound, snapshot.lang);
    LeaveCriticalSection(&s.channel.channelLock);
    return snapshot;
}

void sendReply(ReplySink& sink, const ReplyWriter& w) { sink.sendAll(w.data(), w.size()); }

// Tunes to the channel through the subplugin's id and reads the new channel data back.
void switchAndRefresh(uint32_t channelId) {
    PluginState& s = pluginState;
    // Done before the lock is taken, so that other users of the channel block are not held up
    // while the switch waits.
    switchChannel(channelId, kHttpSwitchWaitMs);
    EnterCriticalSection(&s.channel.channelLock);
    DVBParams(s.channel.channelBlock, kParamsChannelData);
    // A block without a current index is pointed at its first record, so that later lookups have
    // an index to go by. Otherwise the name just read is cleaned in place, with its underscores
    // kept.
    if (blockWord(s.channel.channelBlock, kBlockCurrentIndex) == kNoCurrentIndex)
        setBlockWord(s.channel.channelBlock, kBlockCurrentIndex, 0);
    else if (uint8_t* record = currentChannelRecord(s.channel.channelBlock))
        cleanChannelName(reinterpret_cast<char*>(record + kRecordName), NameMode::keepUnderscores);
    LeaveCriticalSection(&s.channel.channelLock);
}

std::string entryName(const ChannelEntry& entry) {
    return std::string(entry.name, strnlen(entry.name, kEntryNameChars));
}

// Every favourite list with its channels, copied out of the subplugin's list buffer.
Catalogue gatherCatalogue(ChannelList* list) {
    Catalogue catalogue;
    if (pluginState.catalogue.subpluginLoaded != 1) return catalogue;
    list->count = 0;
    if (subpluginFavList(list) == 0) return catalogue;
    const uint32_t lists = listEntryCount(*list);
    std::vector<std::pair<uint32_t, std::string>> favourites;
    for (uint32_t i = 0; i < lists; ++i) favourites.emplace_back(list->entries[i].id, entryName(list->entries[i]));
    for (const auto& [favId, name] : favourites) {
        CatalogueGroup group{name, {}};
        list->count = 0;
        if (subpluginChannelList(favId, list, 0, 0, kAllChannelsOffset) != 0) {
            const uint32_t n = listEntryCount(*list);
            for (uint32_t i = 0; i < n; ++i)
                group.channels.push_back({list->entries[i].id, entryName(list->entries[i])});
        }
        catalogue.groups.push_back(std::move(group));
    }
    catalogue.currentName = hostCurrentName();
    return catalogue;
}

// Whether the subplugin's lists hold the channel.
bool listedChannel(const Catalogue& catalogue, uint32_t channelId) {
    for (const CatalogueGroup& group : catalogue.groups)
        for (const CatalogueChannel& channel : group.channels)
            if (channel.id == channelId) return true;
    return false;
}

// A chid= the subplugin's lists do not hold (or no number at all) is refused with a page
// that names it, rather than answered with whatever is on now; true when it was.
bool refusedUnknownChannel(const RequestFields& request, uint32_t channelId, const Catalogue& catalogue,
                           ReplyWriter& w, ReplySink& sink) {
    // A request without chid= is not refused here, and id 0 counts as unknown without a search.
    // After a true result the reply has been sent, so the caller must return without writing more.
    const std::optional<std::string_view> asked = chidText(request.path);
    if (!asked || (channelId != 0 && listedChannel(catalogue, channelId))) return false;
    writeUnknownChannel(w, *asked);
    sendReply(sink, w);
    return true;
}

// A request naming a channel with chid= tunes to it first, unless it is the one on now; one
// the lists do not hold is refused. False when the request was answered with that refusal.
bool switchForQuery(const RequestFields& request, ChannelList* list, ReplyWriter& w, ReplySink& sink) {
    if (pluginState.catalogue.subpluginLoaded != 1 || !chidText(request.path)) return true;
    const uint32_t channelId = chidParameter(request.path);
    const Catalogue catalogue = gatherCatalogue(list);
    if (refusedUnknownChannel(request, channelId, catalogue, w, sink)) return false;
    for (const CatalogueGroup& group : catalogue.groups) {
        for (const CatalogueChannel& channel : group.channels) {
            if (channel.id == channelId && sameChannelName(channel.name, catalogue.currentName)) return true;
        }
    }
    switchAndRefresh(channelId);
    return true;
}

void servePlaylist(const RequestFields& request, ReplyWriter& w, ChannelList* list, ReplySink& sink) {
    writePlaylist(w, gatherCatalogue(list), urlAuthority(request.host), asksTransportStream(request.path));
    sendReply(sink, w);
}

void serveChannelIndex(const RequestFields& request, ReplyWriter& w, ChannelList* list, ReplySink& sink) {
    if (!switchForQuery(request, list, w, sink)) return;
    // Gathered again after the switch, because the catalogue used for the check still names the
    // earlier channel as current.
    writeChannelIndex(w, gatherCatalogue(list));
    sendReply(sink, w);
}

void serveStatus(ReplyWriter& w, ReplySink& sink) {
    PluginState& s = pluginState;
    StatusView view;
    uint32_t tuner[kTunerInfoBytes / sizeof(uint32_t)] = {};
    DVBGetTunerInfo(tuner);
    view.signal = tuner[kTunerSignalWord] != 0;
    view.channelName = hostCurrentName();
    ClientRecord clients[kMaxListedClients];
    view.clients.assign(clients, clients + listClients(clients, kMaxListedClients));
    view.nowMs = GetTickCount64();
    view.uptimeMs = view.nowMs - pluginLoadedAtMs();
    view.broadcastRunning = s.intake.broadcastActive == 1;
    const SettingsValues settings = settingsSnapshot();
    view.protocol = settings.protocol;
    view.streamType = settings.streamType;
    view.destination = std::string(settings.udpAddress) + ":" + settings.udpPort;
    view.broadcastKbps = view.broadcastRunning ? s.broadcast.broadcastKbps.load() : 0;
    view.muxRateKbps = s.intake.muxRateKbps;
    auto server = [](bool enabled, uint32_t port, int error) {
        StatusView::Server out{enabled, port, {}};
        if (enabled && error != 0) out.failure = listenFailureText(port, error);
        return out;
    };
    view.http = server(settings.httpEnabled == 1, settings.httpPort, s.servers.httpListenError);
    view.xns = server(settings.xnsEnabled == 1, settings.xnsPort, s.servers.xnsListenError);
    view.access = accessStatus();
    writeStatus(w, view);
    sendReply(sink, w);
}

void serveChannelPage(const RequestFields& request, ReplyWriter& w, ChannelList* list, ReplySink& sink) {
    PluginState& s = pluginState;
    uint32_t channelId = channelQuery(request.path);
    if (s.catalogue.subpluginLoaded == 1 && chidText(request.path) &&
        refusedUnknownChannel(request, channelId, gatherCatalogue(list), w, sink))
        return;
    if (s.catalogue.subpluginLoaded == 1 && channelId != 0) switchAndRefresh(channelId);
    uint32_t tuner[kTunerInfoBytes / sizeof(uint32_t)] = {};
    DVBGetTunerInfo(tuner);
    bool signal = tuner[kTunerSignalWord] != 0;
    // The name a player asks for the stream by; the block itself stays as channel data left it.
    const ChannelSnapshot channel = snapshotChannel();
    const std::string name = signal ? streamPathName({channel.name, channel.nameLength}) : std::string();
    writeStandardHeader(w, "text/html");
    writeChannelPage(w, signal, s.channel.streamMix == orbicast::kMixAudioOnly, name.data(), name.size());
    sendReply(sink, w);
}

void serveLists(const RequestFields& request, ReplyWriter& w, ChannelList* list, ReplySink& sink) {
    PluginState& s = pluginState;
    if (s.catalogue.subpluginLoaded != 1) {
        writeStandardHeader(w, "text/html");
        writeNoListPage(w);
        sendReply(sink, w);
        return;
    }
    HANDLE self = GetCurrentThread();
    int priority = GetThreadPriority(self);
    SetThreadPriority(self, THREAD_PRIORITY_BELOW_NORMAL);
    ListQuery query = listQuery(request.path);
    // An HTTP/1.0 request gets a full response; browsers and HTTP libraries refuse a bare
    // document anywhere but on port 80. A request line without a version gets the bare
    // document as before.
    const bool withHeader = carriesHttpVersion(request);
    if (query.favId == kNoFavourite) {
        uint32_t listed = subpluginFavList(list);
        if (withHeader) writeDocumentHeader(w);
        writeFavList(w, listed != 0, *list);
        sendReply(sink, w);
    } else {
        const ChannelSnapshot channel = snapshotChannel();
        const std::string current = hostCurrentName();
        if (subpluginChannelList(query.favId, list, query.p, query.sort, query.offset) != 0) {
            if (withHeader) writeDocumentHeader(w);
            writeSatList(w, *list, query.offset == kAllChannelsOffset, current.c_str(), channel.sound, channel.lang);
            sendReply(sink, w);
        }
    }
    SetThreadPriority(self, priority);
}

// The live stream as the host delivers it, or as its transport stream: either counts as one
// of the same ten stream clients, with the same rule for a client that stalls.
void serveStream(const RequestFields& request, ReplyWriter& w, ChannelList* list, ReplySink& sink, uint8_t* pack,
                 PackForm form) {
    PluginState& s = pluginState;
    if (!switchForQuery(request, list, w, sink)) return;
    if (!joinConsumer(Consumer::http)) {
        writeForbidden(w);
        sendReply(sink, w);
        return;
    }
    {
        // Every pack once, in order, copied out so a slow client holds neither the slot nor
        // the intake beyond its wait. Attached before the header goes, so the stream
        // starts with the first pack of the intake it started, or else at the newest
        // joining point.
        PackReader reader(form);
        const uint32_t listed = joinClientList(ClientKind::httpStream, sink.peer());
        sink.boundSends();
        writeStreamHeader(w, request.sessionNumber, form == PackForm::transport);
        int last = sink.sendOnce(w.data(), w.size());
        while (last > 0 && s.settings.httpEnabled == 1) {
            // Packs that came while this one slept go in one send.
            const std::optional<uint32_t> length = reader.takeRun(pack, kSlotBytes, kStreamWaitMs, UINT32_MAX);
            if (!length || s.settings.httpEnabled != 1) break;
            if (*length == 0) continue;  // a pack from before the transport stream was made
            last = sink.sendOnce(reinterpret_cast<const char*>(pack), *length);
            // A pack cut short by the time-out would corrupt the stream: end it.
            if (last != static_cast<int>(*length)) break;
        }
        leaveClientList(listed);
    }
    leaveConsumer(Consumer::http);
}

// Blocks the calling thread for kBufferBeeps times kBufferBeepPauseMs, plus the beeps' own calls.
void beepForBuffers() {
    for (int i = 0; i < kBufferBeeps; ++i) {
        MessageBeep(kSimpleBeep);
        Sleep(kBufferBeepPauseMs);
    }
}

Route routeOf(const char* request, size_t length, RequestFields& fields) {
    parseRequest(request, length, static_cast<uint32_t>(microClock()), fields);
    // A stream path is the current name as the channel page shows it, or as channel data
    // gives it, whatever form the block holds it in now (an HTTP switch rereads it with
    // spaces, which no path can hold).
    const ChannelSnapshot channel = snapshotChannel();
    const std::string_view held(channel.name, channel.nameLength);
    const std::string shown = streamPathName(held), given = channelDataName(held);
    Route route = routeRequest(fields, shown.data(), shown.size());
    if (route == Route::notFound) route = routeRequest(fields, given.data(), given.size());
    return route;
}

void serveHttp(Route route, ReplySink& sink, RequestFields& fields, char* reply, ChannelList* list, uint8_t* pack) {
    ReplyWriter w(reply, kReplyBufferBytes);
    switch (route) {
    case Route::frameset:
        writeStandardHeader(w, "text/html");
        writeFramesetPage(w);
        sendReply(sink, w);
        break;
    case Route::channelPage:
        serveChannelPage(fields, w, list, sink);
        break;
    case Route::lists:
        serveLists(fields, w, list, sink);
        break;
    case Route::playlist:
        servePlaylist(fields, w, list, sink);
        break;
    case Route::channelIndex:
        serveChannelIndex(fields, w, list, sink);
        break;
    case Route::status:
        serveStatus(w, sink);
        break;
    case Route::stream:
        serveStream(fields, w, list, sink, pack, PackForm::program);
        break;
    case Route::transportStream:
        serveStream(fields, w, list, sink, pack, PackForm::transport);
        break;
    case Route::notFound:
        writeNotFound(w, fields.host, fields.path);
        sendReply(sink, w);
        break;
    case Route::rtsp:
        break;
    case Route::methodNotAllowed:
        sink.sendAll(kMethodNotAllowed, std::strlen(kMethodNotAllowed));
        break;
    }
}

// An RTSP request takes only a reply of its own size: connection threads come and go on
// many threads, and each large buffer a request took stays with the allocator of the
// thread that freed it.
RequestKind serveRtsp(const RequestFields& fields, const char* request, size_t length, ReplySink& sink) {
    std::unique_ptr<char, decltype(&std::free)> reply(static_cast<char*>(bufferAllocator(kRtspReplyBytes, 1)),
                                                       &std::free);
    if (!reply) {
        beepForBuffers();
        return RequestKind::rtsp;
    }
    handleRtspRequest(fields, request, length, sink, reply.get(), kRtspReplyBytes);
    return RequestKind::rtsp;
}

}  // namespace

// send may accept only part of the data: of 5000 bytes it may take 2000, and the loop goes on with
// the other 3000. False means that sending stopped early, and some bytes may already have gone
// out.
bool SocketSink::sendAll(const char* data, size_t length) {
    while (length > 0) {
        // send takes an int length, so a larger size is capped and the rest goes in later rounds.
        int sent = send(socket_, data, static_cast<int>(std::min<size_t>(length, INT_MAX)), 0);
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// Returns the raw result of one send, so that the stream loop can see a partial send by comparing
// it with the length.
int SocketSink::sendOnce(const char* data, size_t length) {
    return send(socket_, data, static_cast<int>(std::min<size_t>(length, INT_MAX)), 0);
}

// Winsock takes the send time-out as a DWORD in milliseconds. The results are not checked, so if
// an option is refused the stream runs with the socket's earlier setting.
void SocketSink::boundSends() {
    DWORD timeout = kStreamSendTimeoutMs;
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    int sendBuffer = kStreamSendBufferBytes;
    setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer), sizeof sendBuffer);
}

sockaddr_in SocketSink::peer() const { return peerOf(socket_); }

// Null restores calloc, which lets a caller undo an earlier replacement.
void setRequestBufferAllocator(BufferAllocator allocator) { bufferAllocator = allocator ? allocator : std::calloc; }

RequestKind handleRequest(const char* request, size_t length, ReplySink& sink) {
    std::unique_ptr<RequestFields, decltype(&std::free)> fields(
        static_cast<RequestFields*>(bufferAllocator(1, sizeof(RequestFields))), &std::free);
    if (!fields) {
        beepForBuffers();
        return RequestKind::http;
    }
    const Route route = routeOf(request, length, *fields);
    if (route == Route::rtsp) return serveRtsp(*fields, request, length, sink);
    char* reply = static_cast<char*>(bufferAllocator(kReplyBufferBytes, 1));
    auto* list = static_cast<ChannelList*>(bufferAllocator(kListBufferBytes, 1));
    auto* pack = static_cast<uint8_t*>(bufferAllocator(kSlotBytes, 1));
    const bool buffers = reply && list && pack;
    if (buffers) serveHttp(route, sink, *fields, reply, list, pack);
    std::free(reply);
    std::free(list);
    std::free(pack);
    if (!buffers) beepForBuffers();
    return RequestKind::http;
}
