// DirectShow names that the SDK's dvdmedia.h declares and mingw-w64 10's lacks, with the
// SDK's values. A name the compiler's own headers come to define is left to them.
#pragma once

#include <dvdmedia.h>

// MPEG2VIDEOINFO's dwProfile and dwLevel (the SDK's AM_MPEG2Profile and AM_MPEG2Level
// enumerations: Simple 1, Main 2, ...; Low 1, Main 2, ...).
#ifndef AM_MPEG2Profile_Main
#define AM_MPEG2Profile_Main 2
#endif
#ifndef AM_MPEG2Level_Main
#define AM_MPEG2Level_Main 2
#endif
