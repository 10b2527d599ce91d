// The DirectShow run time of this platform: the objects behind the system's class
// identifiers. Loading the library makes them known to CoCreateInstance; nothing else
// of it is called directly.
#pragma once

#include "dshow/streams.h"

// CLSID_FilterGraph: IGraphBuilder (IFilterGraph) and IMediaControl.
CUnknown* CreateFilterGraph(LPUNKNOWN outer, HRESULT* phr);
// CLSID_FilterMapper2 and CLSID_FilterMapper: filter registrations in the registry.
CUnknown* CreateFilterMapper(LPUNKNOWN outer, HRESULT* phr);
// CLSID_MPEG2Demultiplexer.
CUnknown* CreateMpeg2Demultiplexer(LPUNKNOWN outer, HRESULT* phr);
// CLSID_CountingSink.
CUnknown* CreateCountingSink(LPUNKNOWN outer, HRESULT* phr);
