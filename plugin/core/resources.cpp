// The module's resources: its version data and the two dialog templates.
#include "core/orbicast_constants.h"
#include "dialog/templates.h"

namespace {

// The four-part numbers here are literals, while the FileVersion text comes from
// orbicast::kVersionText, so a version change has to touch both.
const Win32VersionInfo kVersion = {{0, 2, 0, 0},
                                   {0, 2, 0, 0},
                                   0x0409,
                                   0x04E4,
                                   {{"FileDescription", "Orbicast plugin for Vistrel"},
                                    {"FileVersion", orbicast::kVersionText},
                                    {"OriginalFilename", "Orbicast.dll"}}};

}  // namespace

// Each entry gives an object's address and its own sizeof, so naming a pointer here would record
// only the pointer's size.
WIN32_RESOURCE_TABLE({RT_VERSION, MAKEINTRESOURCEA(VS_VERSION_INFO), &kVersion, sizeof kVersion},
                     {RT_DIALOG, kSetupTemplate, &setupTemplate, sizeof setupTemplate},
                     {RT_DIALOG, kChannelChangeTemplate, &channelChangeTemplate, sizeof channelChangeTemplate});
