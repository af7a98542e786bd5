/* Result codes: the one table of record. A set top bit is failure; test it, never equality. */
#ifndef CF_RESULT_H
#define CF_RESULT_H

#include "cf_types.h"

/* X(name, value, words): `words` is what a host's message says of the result. */
#define CF_RESULT_TABLE(X)                                          \
    X(RESULT_OK, 0x00000000, "succeeded")                           \
    X(RESULT_FALSE, 0x00000001, "no")                               \
    X(RESULT_FAIL, 0x80000000, "failed")                            \
    X(RESULT_INVALID_ARG, 0x80000004, "invalid argument")           \
    X(RESULT_NULL_POINTER, 0x80000006, "null pointer")              \
    /* a data source's "nothing stored": to a host it only failed */ \
    X(RESULT_NO_DATA, 0x80000007, "failed")                         \
    X(RESULT_NO_INTERFACE, 0x80000009, "no interface")              \
    X(RESULT_NOT_FOUND, 0x8000001C, "not found")                    \
    X(RESULT_OUT_OF_MEMORY, 0x8000001D, "out of memory")            \
    X(RESULT_CLASS_NOT_AVAILABLE, 0x80000021, "class not available") \
    /* a commit whose answer was lost and whose store could not be asked whether it was made */ \
    X(RESULT_OUTCOME_UNKNOWN, 0x80000040, "outcome unknown")

#ifdef __cplusplus
#define CF_RESULT_DECLARE(name, value, words) inline constexpr CFRESULT name = static_cast<CFRESULT>(value##u);
#else
#define CF_RESULT_DECLARE(name, value, words) static const CFRESULT name = (CFRESULT)(value##u);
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
#define CF_RESULT_NAME(name, value, words) \
    if (code == CF_AS_RESULT(value##u)) return #name;
    CF_RESULT_TABLE(CF_RESULT_NAME)
#undef CF_RESULT_NAME
    return "unknown";
}

/* What a host's message says of a result code; "failed" for a value outside the table. */
static inline const char* CfResultWords(CFRESULT code)
{
#define CF_RESULT_WORDS(name, value, words) \
    if (code == CF_AS_RESULT(value##u)) return words;
    CF_RESULT_TABLE(CF_RESULT_WORDS)
#undef CF_RESULT_WORDS
    return "failed";
}

#endif /* CF_RESULT_H */
