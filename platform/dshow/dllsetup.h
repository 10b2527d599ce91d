// Registration of a library's servers and filters, from its g_Templates.
#pragma once

#include "dshow/combase.h"

typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;

struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};

// Registering: for every template, HKEY_CLASSES_ROOT\CLSID\{clsid} with the name as
// default value and InprocServer32 = this library's full path, ThreadingModel "Both";
// then every filter with set-up data goes to the filter mapper (IFilterMapper2, else
// IFilterMapper), its earlier registration removed first. Unregistering: the filters
// leave the mapper (one that was not registered counts as done), then the CLSID keys
// are deleted with all their subkeys.
HRESULT AMovieDllRegisterServer2(BOOL bRegister);
// One filter with the mapper, as above.
HRESULT AMovieSetupRegisterFilter(const AMOVIESETUP_FILTER* psetupdata, BOOL bRegister);
