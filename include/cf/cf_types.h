/* Common types of the framework libraries and of everything that talks to them.
   Plain C so that C hosts and C tests can use them; layouts are part of the binary interface. */
#ifndef CF_TYPES_H
#define CF_TYPES_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One calling convention on x64 Windows and x86-64 Linux; __stdcall only on 32-bit Windows. */
#if defined(_WIN32) && !defined(_WIN64)
#define CF_CALL __stdcall
#else
#define CF_CALL
#endif

/* Export macros: each library defines its CF_BUILD_* while it is being built. */
#if defined(_WIN32)
#define CF_DLL_EXPORT __declspec(dllexport)
#define CF_DLL_IMPORT __declspec(dllimport)
#else
#define CF_DLL_EXPORT __attribute__((visibility("default")))
#define CF_DLL_IMPORT
#endif

typedef int32_t CFRESULT;
#ifdef __cplusplus
typedef char16_t CfChar;
#else
typedef uint16_t CfChar;
#endif
typedef CfChar* CFSTR;

typedef struct CfGuid {
    uint32_t d1;
    uint16_t d2, d3;
    uint8_t d4[8];
} CfGuid;

typedef struct CfSafeArray CfSafeArray;

typedef struct CfSafeArrayBound {
    uint32_t count;
    int32_t lower;
} CfSafeArrayBound;

typedef struct CfVariant {
    uint16_t vt;
    uint16_t reserved[3];
    union {
        CFSTR str;
        void* unk;
        CfSafeArray* array;
        void* byref;
        int32_t i4;
        int64_t i8;
        double r8;
    } v;
} CfVariant;

typedef struct CfCriticalSection {
    void* impl;
} CfCriticalSection;

/* Variant type tags and flags. */
enum {
    CF_VT_EMPTY = 0x0000,
    CF_VT_I4 = 0x0003,
    CF_VT_I8 = 0x0014,
    CF_VT_UNKNOWN = 0x0019, /* interface pointer, holds one reference */
    CF_VT_VARIANT = 0x0030, /* array element type only */
    CF_VT_OBJECT = 0x0035,  /* interface pointer, holds one reference */
    CF_VT_STRING = 0x0032,
    CF_VT_ARRAY = 0x2000,
    CF_VT_BYREF = 0x4000,
    CF_VT_TYPEMASK = 0x0FFF
};

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(CfVariant) == 16, "a variant is 16 bytes");
static_assert(offsetof(CfVariant, v) == 8, "the variant's value sits at offset 8");
static_assert(sizeof(CfGuid) == 16, "an identifier is 16 bytes");
static_assert(sizeof(CfSafeArrayBound) == 8, "a bounds record is 8 bytes");
static_assert(sizeof(CfCriticalSection) == 8, "a critical section is 8 bytes on x64");
static_assert(sizeof(CfChar) == 2, "text is 16-bit units");
#else
_Static_assert(sizeof(CfVariant) == 16, "a variant is 16 bytes");
_Static_assert(offsetof(CfVariant, v) == 8, "the variant's value sits at offset 8");
_Static_assert(sizeof(CfGuid) == 16, "an identifier is 16 bytes");
_Static_assert(sizeof(CfCriticalSection) == 8, "a critical section is 8 bytes on x64");
#endif

#endif /* CF_TYPES_H */
