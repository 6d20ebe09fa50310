// Export decoration for the deliverables' C entry points. Everything else stays hidden.
#pragma once

#ifdef __cplusplus
#define ZV_EXTERN_C extern "C"
#else
#define ZV_EXTERN_C
#endif

#define ZV_EXPORT ZV_EXTERN_C __attribute__((visibility("default")))
