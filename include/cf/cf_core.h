/* Framework core library (cfcore): strings, variants, safe arrays, critical sections. */
#ifndef CF_CORE_H
#define CF_CORE_H

#include "cf_result.h"

#ifdef CF_BUILD_CORE
/* Defined only while the core library itself is built, so its functions are exported; every other
   includer takes the import branch. */
#define CF_CORE_API CF_DLL_EXPORT
#else
/* Expands to nothing outside Windows, where a plain declaration is enough to link. */
#define CF_CORE_API CF_DLL_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

CF_CORE_API CFSTR CfCreateString(const CfChar* text);
CF_CORE_API CFSTR CfCopyString(CFSTR s);
CF_CORE_API CFRESULT CfDestroyString(CFSTR s);
CF_CORE_API uint32_t CfStringLen(CFSTR s);
CF_CORE_API uint32_t CfStringRefCount(CFSTR s);
CF_CORE_API CFRESULT CfCompareString(CFSTR a, CFSTR b, int32_t* order);
CF_CORE_API CFRESULT CfCreateCFSTRfromWCHAR(const CfChar* text, int32_t length, CFSTR* out);
CF_CORE_API CFRESULT CfCreateUTF8fromCFSTR(CFSTR s, int32_t length, char* buffer, uint32_t* size);

/* Needed on raw storage before anything clears it. unique_variant::detach also calls it after
   copying the bytes out, so that the destructor does not release what the caller now holds. */
CF_CORE_API CFRESULT CfVariantInit(CfVariant* v);
CF_CORE_API CFRESULT CfVariantClear(CfVariant* v);
CF_CORE_API CFRESULT CfVariantCopy(CfVariant* target, const CfVariant* source);
CF_CORE_API CFRESULT CfVariantChangeType(CfVariant* target, const CfVariant* source, uint16_t flags,
                                         uint16_t type);

/* Failure shows as a null array, not as a result code; bounds points at one record per dimension. */
CF_CORE_API CfSafeArray* CfSafeArrayCreate(uint16_t vt, uint32_t dims, const CfSafeArrayBound* bounds);
/* Accesses still open on the array have to be ended first. */
CF_CORE_API CFRESULT CfSafeArrayDestroy(CfSafeArray* a);
/* Each successful access is paired with one CfSafeArrayUnaccessData. When this fails, array_access
   drops its array pointer, so its destructor ends no access that was never opened. */
CF_CORE_API CFRESULT CfSafeArrayAccessData(CfSafeArray* a, void** data);
CF_CORE_API CFRESULT CfSafeArrayUnaccessData(CfSafeArray* a);
CF_CORE_API CFRESULT CfSafeArrayGetBounds(CfSafeArray* a, uint32_t* dims, const CfSafeArrayBound** bounds);
CF_CORE_API CFRESULT CfSafeArrayGetVartype(CfSafeArray* a, uint16_t* vt);
CF_CORE_API CFRESULT CfSafeArrayPutElement(CfSafeArray* a, const int32_t* indices, const CfVariant* value);
CF_CORE_API CFRESULT CfSafeArrayCopy(CfSafeArray* a, CfSafeArray** out);

CF_CORE_API CFRESULT CfInitializeCriticalSection(CfCriticalSection* cs);
CF_CORE_API CFRESULT CfEnterCriticalSection(CfCriticalSection* cs);
CF_CORE_API CFRESULT CfLeaveCriticalSection(CfCriticalSection* cs);
CF_CORE_API CFRESULT CfDeleteCriticalSection(CfCriticalSection* cs);

CF_CORE_API uint32_t CfDebugLiveStrings(void);
CF_CORE_API uint32_t CfDebugLiveArrays(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CF_CORE_H */
