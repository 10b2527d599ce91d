// The mark of what Vistrel.dll exports: the host functions its plug-ins call and the
// driver API. Only Vistrel itself exports them; the modules that call them link its
// import library.
#pragma once

#if !defined(_WIN32)
#define VISTREL_API __attribute__((visibility("default")))
#elif defined(VISTREL_EXPORTS)
#define VISTREL_API __declspec(dllexport)
#else
#define VISTREL_API
#endif
