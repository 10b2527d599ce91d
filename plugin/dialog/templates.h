// The stand-in's form of the plug-in's two dialog templates, generated at build time from
// orbicast.rc (cmake/rc_tables.py); on Windows the module carries the script's own
// resources and nothing includes this. Tests build resource tables of their own from these.
#pragma once

#include "resource.h"
#include "win32/windows.h"

constexpr const char* kSetupTemplate = IDD_SETUP;
constexpr const char* kChannelChangeTemplate = IDD_CHANNEL_CHANGE;

extern const DialogTemplate setupTemplate;
extern const DialogTemplate channelChangeTemplate;
