// The loader calls a library's DllMain by itself, through the C run time's entry point:
// nothing to name.
#pragma once

#define WIN32_DLLMAIN_FROM_LOADER(entry) static_assert(true, "")
