// DirectShow's class, interface, media and format identifiers, as the SDK declares them
// (their values are in the system's strmiids and uuid libraries).
#pragma once

#include "com/objbase.h"
#include <uuids.h>
