#pragma once
// The process's IMalloc, as MAPI hands it to the provider entry points.
#include "mapi/boundary/MapiInterfaces.h"

// The shared allocator, with one added reference.
LPMALLOC MAPIGetDefaultMalloc();
