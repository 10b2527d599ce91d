// The HTTP pages and the channel-list documents, composed from plain values and lists
// into a reply writer: no socket, lock or global state.
#pragma once

#include <string_view>

#include <cstddef>
#include <cstdint>

#include "servers/reply_writer.h"

struct ChannelList;

void writeStandardHeader(ReplyWriter& w, const char* contentType);
// The standard header of a list document ("text/xml") and the blank line that ends it.
void writeDocumentHeader(ReplyWriter& w);
void writeFramesetPage(ReplyWriter& w);
// The channel page; `name` of `nameLength` characters, written as it is (the caller
// gives it as streamPathName makes it, so it is markup-free).
void writeChannelPage(ReplyWriter& w, bool signal, bool audioOnly, const char* name, size_t nameLength);
void writeNoListPage(ReplyWriter& w);
void writeNotFound(ReplyWriter& w, const char* host, const char* path);
// 404 for a channel id that names no channel, naming it.
void writeUnknownChannel(ReplyWriter& w, std::string_view id);
void writeForbidden(ReplyWriter& w);
// The live stream's header: the program stream's, or the transport stream's (video/mp2t).
void writeStreamHeader(ReplyWriter& w, uint32_t sessionNumber, bool transportStream = false);
extern const char kMethodNotAllowed[];

// FavList of the lists a successful GetFavList gave; `listed` false when it failed.
void writeFavList(ReplyWriter& w, bool listed, ChannelList& list);
// SatList items: every entry when `all`, else those whose cleaned name equals the
// current channel's own name cleaned alike. Cleans the entries' texts in place. Sound and
// Lang are the current channel's.
void writeSatList(ReplyWriter& w, ChannelList& list, bool all, const char* currentName, uint32_t sound, uint32_t lang);

// Sound (the MPEG-2 stream_type of its coding) and Lang of a channel record's selected
// audio track; a record of nullptr, or a track past its tables, gives MPEG-1 and 0.
void trackOf(const uint8_t* record, uint32_t& sound, uint32_t& lang);
