// The COM subset in one include.
#pragma once

#include "com/guid.h"
#include "com/hresult.h"
#include "com/wide.h"
#include "com/unknown.h"
#include "com/com.h"
#include "com/registry.h"
