// Makes the run time's classes known to CoCreateInstance when the library is loaded.
#include "dshow/runtime.h"

namespace {

// Each row ties a class identifier to the function that creates its object. On load, the
// constructor function below makes one class factory per row and registers it. Both mapper
// identifiers share CreateFilterMapper.
const CFactoryTemplate kSystemClasses[] = {
    {u"Filter Graph", &CLSID_FilterGraph, CreateFilterGraph, nullptr, nullptr},
    {u"Filter Mapper2", &CLSID_FilterMapper2, CreateFilterMapper, nullptr, nullptr},
    {u"Filter Mapper", &CLSID_FilterMapper, CreateFilterMapper, nullptr, nullptr},
    {u"MPEG-2 Demultiplexer", &CLSID_MPEG2Demultiplexer, CreateMpeg2Demultiplexer, nullptr, nullptr},
    {u"Counting Sink", &CLSID_CountingSink, CreateCountingSink, nullptr, nullptr},
};

__attribute__((constructor)) void registerSystemClasses() {
    for (const CFactoryTemplate& t : kSystemClasses) {
        auto* factory = new CClassFactory(&t);
        // Holds the factory through registration; after Release below, only the registration's own
        // reference keeps it alive.
        factory->AddRef();
        DWORD cookie = 0;
        CoRegisterClassObject(*t.m_ClsID, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        factory->Release();
    }
}

}  // namespace
