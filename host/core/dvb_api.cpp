#include "dvb_api.h"

#include "host.h"

// No exception may leave an export: each one answers 0 instead.
#define VISTREL_GUARD(expr) \
    try {                   \
        return expr;        \
    } catch (...) {         \
        return 0;           \
    }

extern "C" {

uintptr_t WINAPI DVBAddFilter(uint32_t kind, DVBCallback callback, uint32_t, uint32_t, uint32_t,
                       uint32_t){VISTREL_GUARD(vistrel::Host::instance().addFilter(kind, callback))}

uint32_t WINAPI DVBDelFilter(uintptr_t handle){VISTREL_GUARD(vistrel::Host::instance().deleteFilter(handle))}

uint32_t WINAPI DVBGetCoreVer(uint32_t){VISTREL_GUARD(vistrel::Host::instance().coreVersion())}

uint32_t WINAPI DVBGetTunerInfo(void* record60){VISTREL_GUARD(vistrel::Host::instance().tunerInfo(record60))}

uint32_t WINAPI DVBParams(void* channelBlock, uint32_t what){VISTREL_GUARD(vistrel::Host::instance().params(channelBlock, what))}

uint32_t WINAPI DVBSendFltMsg(uint32_t zero, uint32_t message, uint32_t channelId) {
    VISTREL_GUARD(vistrel::Host::instance().filterMessage(zero, message, channelId))
}

}  // extern "C"
