/*
 * Tunes the host by message, blocking the caller throughout, and filters channel names in place,
 * the current record's under channelLock.
 */
#include "channels/channel_switch.h"

#include "core/host_interface.h"
#include "core/plugin_state.h"
#include "resource.h"

void switchChannel(uint32_t channelId, uint32_t waitMs) {
    PluginState& s = pluginState;
    HWND notice = CreateDialogParamA(s.host.ownModule, IDD_CHANNEL_CHANGE, s.host.hostWindow, nullptr, 0);
    // Without a notice window the tuning still goes ahead.
    if (notice) ShowWindow(notice, SW_SHOW);
    Sleep(kSwitchNoticeMs);
    DVBSendFltMsg(0, kMsgTuneChannel, channelId);
    Sleep(waitMs);
    if (notice) DestroyWindow(notice);
}

void cleanChannelName(char* name, NameMode mode) {
    size_t kept = 0;
    for (size_t i = 0; i < kRecordNameChars && name[i] != 0; ++i) {
        // Unsigned, since a signed char would make bytes from 0x80 up negative.
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c >= 0x80) continue;
        if (mode == NameMode::underscoresToSpaces && c == '_')
            c = ' ';
        else if (mode == NameMode::spacesToUnderscores && c == ' ')
            c = '_';
        // kept never passes i, so no unread byte is overwritten: under underscoresToSpaces, 'A',
        // '_', 0x01, 'B' becomes "A B" with kept at 3.
        name[kept++] = static_cast<char>(c);
    }
    if (kept < kRecordNameChars) name[kept] = 0;
}

void cleanCurrentName(NameMode mode) {
    PluginState& s = pluginState;
    EnterCriticalSection(&s.channel.channelLock);
    // The record points into the shared block, so the lock is held until cleaning ends.
    if (uint8_t* record = currentChannelRecord(s.channel.channelBlock))
        cleanChannelName(reinterpret_cast<char*>(record + kRecordName), mode);
    LeaveCriticalSection(&s.channel.channelLock);
}
