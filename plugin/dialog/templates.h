// The plug-in's two dialog templates, carried as resources of the module.
#pragma once

#include "win32/windows.h"

constexpr const char* kSetupTemplate = "mcSetup";
constexpr const char* kChannelChangeTemplate = "CHCHANGE";

extern const DialogTemplate setupTemplate;
extern const DialogTemplate channelChangeTemplate;
