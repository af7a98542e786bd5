/* Result codes: the one table of record. A set top bit is failure; test it, never equality. */
#ifndef CF_RESULT_H
#define CF_RESULT_H

#include "cf_types.h"

#define CF_RESULT_TABLE(X)                  \
    X(RESULT_OK, 0x00000000)                \
    X(RESULT_FALSE, 0x00000001)             \
    X(RESULT_FAIL, 0x80000000)              \
    X(RESULT_INVALID_ARG, 0x80000004)       \
    X(RESULT_NULL_POINTER, 0x80000006)      \
    X(RESULT_NO_DATA, 0x80000007)           \
    X(RESULT_NO_INTERFACE, 0x80000009)      \
    X(RESULT_NOT_FOUND, 0x8000001C)         \
    X(RESULT_OUT_OF_MEMORY, 0x8000001D)     \
    X(RESULT_CLASS_NOT_AVAILABLE, 0x80000021)

#ifdef __cplusplus
#define CF_RESULT_DECLARE(name, value) inline constexpr CFRESULT name = static_cast<CFRESULT>(value##u);
#else
#define CF_RESULT_DECLARE(name, value) static const CFRESULT name = (CFRESULT)(value##u);
#endif
CF_RESULT_TABLE(CF_RESULT_DECLARE)
#undef CF_RESULT_DECLARE

#ifdef __cplusplus
#define CF_AS_RESULT(x) static_cast<CFRESULT>(x)
#else
#define CF_AS_RESULT(x) ((CFRESULT)(x))
#endif
#define CF_FAILED(r) (CF_AS_RESULT(r) < 0)
#define CF_SUCCEEDED(r) (CF_AS_RESULT(r) >= 0)

/* Name of a result code for messages; "unknown" for a value outside the table. */
static inline const char* CfResultName(CFRESULT code)
{
#define CF_RESULT_NAME(name, value) \
    if (code == CF_AS_RESULT(value##u)) return #name;
    CF_RESULT_TABLE(CF_RESULT_NAME)
#undef CF_RESULT_NAME
    return "unknown";
}

#endif /* CF_RESULT_H */
