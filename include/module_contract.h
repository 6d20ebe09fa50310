// The contract of a managed module: a module counts as managed when it exports MODA_IsCanFree.
#pragma once

#include "zv_export.h"

typedef void (*MODA_InitFn)(void);
typedef int (*MODA_IsCanFreeFn)(void);
typedef void (*MODA_ReleaseFn)(void);

#define MODA_INIT_NAME "MODA_Init"
#define MODA_ISCANFREE_NAME "MODA_IsCanFree"
#define MODA_RELEASE_NAME "MODA_Release"
