// On Windows the SDK declares it all; see com/objbase.h.
#pragma once

#include "com/objbase.h"
