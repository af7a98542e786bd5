/* Foundation library (cffoundation): plug-ins created by key. */
#ifndef CF_FOUNDATION_H
#define CF_FOUNDATION_H

#include "cf_result.h"

#ifdef CF_BUILD_FOUNDATION
#define CF_FOUNDATION_API CF_DLL_EXPORT
#else
#define CF_FOUNDATION_API CF_DLL_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Hands out one reference for the caller; *plugin stays null on failure. */
CF_FOUNDATION_API CFRESULT CreateMainPluginByKey(CFSTR key, void** plugin);

/* Entry points that every module (the component and each plug-in) exports. */
typedef CFRESULT(CF_CALL* CfInitModuleFn)(void);
typedef CFRESULT(CF_CALL* CfCreateInstanceModuleFn)(const CfGuid* classId, void* ignored,
                                                   const CfGuid* interfaceId, CFSTR creationString,
                                                   void** result);
typedef CFRESULT(CF_CALL* CfExitModuleFn)(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CF_FOUNDATION_H */
