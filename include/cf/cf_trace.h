/* Trace library (cftrace): one engine per component, a shared level word, whole lines. */
#ifndef CF_TRACE_H
#define CF_TRACE_H

#include "cf_result.h"

#ifdef CF_BUILD_TRACE
#define CF_TRACE_API CF_DLL_EXPORT
#else
#define CF_TRACE_API CF_DLL_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Callers only reserve these 16 bytes; trace_param_init fills them and trace_param_clear releases
   them. */
typedef struct TraceParam {
    uint8_t opaque[16];
} TraceParam;

/* The type decides what value points at: the characters themselves for text, the address of the
   integer for an int32. */
enum { TRACE_PARAM_TEXT = 2, TRACE_PARAM_INT32 = 5 };

/* Callers poll *level_word without a call: Engine::enabled masks it with 7, so a word of 0x0B
   gives 3 and passes levels 0 to 3. */
CF_TRACE_API CFRESULT trace_engine_create(const char* category, const char* component, int32_t a, int32_t b,
                                          bool enabled, void** engine, volatile uint32_t** level_word);
CF_TRACE_API CFRESULT trace_engine_destroy(void* engine);
/* The parameters stay the caller's to clear afterwards. */
CF_TRACE_API CFRESULT trace_engine_write(void* engine, int32_t a, int32_t b, uint32_t level, const char* text,
                                         uint64_t value, uint8_t count, TraceParam* params);
CF_TRACE_API char* trace_string_wide_to_narrow(const CfChar* text);
CF_TRACE_API void trace_free(void* text);
CF_TRACE_API CFRESULT trace_param_init(TraceParam* slot, int32_t type, const void* value);
CF_TRACE_API CFRESULT trace_param_clear(TraceParam* first, uint8_t count);
CF_TRACE_API void trace_set_level(uint32_t level);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CF_TRACE_H */
