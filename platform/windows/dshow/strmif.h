// The DirectShow interfaces and structures from the Windows SDK's own headers, under the
// name the product includes.
#pragma once

#include "com/objbase.h"
#include <dshow.h>
#include <dvdmedia.h>
#include <mmreg.h>

#include "dshow/uuids.h"
#include "dshow/sdk_compat.h"
