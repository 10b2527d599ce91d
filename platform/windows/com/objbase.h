// COM from the Windows SDK's own headers (ole32, the registry of advapi32), under the
// names the product includes, with the few helpers of ours that sit on top of it.
#pragma once

#include <string>

#include "win32/windows.h"
#include <objbase.h>
#include <olectl.h>

// How a module's COM entry points are marked: the .def file exports them, undecorated.
#define COM_EXPORT extern "C"

namespace com {
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as the registry shows it.
std::string guidText(REFGUID guid);
// Parses that form (either case, braces required); false when it is not one.
bool parseGuid(const std::string& text, GUID* guid);
// UTF-8 from UTF-16 and back, for messages and file names.
std::string narrow(const WCHAR* text);
std::wstring widen(const std::string& text);
// "0x80070057 (invalid argument)": the code in hex and what the system says of it.
std::string describe(HRESULT hr);
}  // namespace com
