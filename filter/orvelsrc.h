// What an application needs to use the Orvel MPEG-2 network source: its class
// identifier and its configuration interface.
#pragma once

#include "com/objbase.h"

// {FB5803B5-135C-49D1-85A0-C801A54BF354}
inline constexpr CLSID CLSID_UdpPsSource = {
    0xFB5803B5, 0x135C, 0x49D1, {0x85, 0xA0, 0xC8, 0x01, 0xA5, 0x4B, 0xF3, 0x54}};
// {5674893A-D819-45BA-8F04-B48A3B9D9630}
inline constexpr IID IID_IUdpSourceConfig = {
    0x5674893A, 0xD819, 0x45BA, {0x8F, 0x04, 0xB4, 0x8A, 0x3B, 0x9D, 0x96, 0x30}};

struct IUdpSourceConfig : IUnknown {
    // Only while stopped (else E_UNEXPECTED); port 0 is E_INVALIDARG. Used at the next start.
    STDMETHOD(SetAddress)(DWORD address, WORD port) PURE;
};
