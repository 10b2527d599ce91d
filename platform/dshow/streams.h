// The DirectShow base classes in one include.
#pragma once

#include "dshow/strmif.h"
#include "dshow/wxutil.h"
#include "dshow/combase.h"
#include "dshow/mtype.h"
#include "dshow/amfilter.h"
#include "dshow/persist.h"
#include "dshow/dllsetup.h"
