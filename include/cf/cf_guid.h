/* Identifiers of the framework's and the component's classes and interfaces (C and C++).
   Identifiers are compared over all 16 bytes. */
#ifndef CF_GUID_H
#define CF_GUID_H

#include <string.h>
#include "cf_types.h"

#ifdef __cplusplus
#define CF_DEFINE_GUID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    inline constexpr CfGuid name = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
#else
#define CF_DEFINE_GUID(name, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    static const CfGuid name = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
#endif

/* {1CF8F279-A5F0-4567-A142-8A4359C32FB6} */
CF_DEFINE_GUID(IID_ICfUnknown, 0x1CF8F279, 0xA5F0, 0x4567, 0xA1, 0x42, 0x8A, 0x43, 0x59, 0xC3, 0x2F, 0xB6)
/* {180E7A14-725C-491B-81E5-F6559162E363} */
CF_DEFINE_GUID(IID_ICfComponentLifecycle, 0x180E7A14, 0x725C, 0x491B, 0x81, 0xE5, 0xF6, 0x55, 0x91, 0x62, 0xE3, 0x63)
/* {2EEA6807-CD72-4BC0-B5C5-B4D69DC2F579} */
CF_DEFINE_GUID(IID_ICfArrayVariant, 0x2EEA6807, 0xCD72, 0x4BC0, 0xB5, 0xC5, 0xB4, 0xD6, 0x9D, 0xC2, 0xF5, 0x79)
/* {7B129FE4-6FE3-4CB2-8606-2DD72EA9E3DD} */
CF_DEFINE_GUID(IID_ICfMapStringToVariant, 0x7B129FE4, 0x6FE3, 0x4CB2, 0x86, 0x06, 0x2D, 0xD7, 0x2E, 0xA9, 0xE3, 0xDD)

/* {CF853DB3-5B6F-486B-80DE-D47022CE01BD} */
CF_DEFINE_GUID(IID_IUserProfileComponent, 0xCF853DB3, 0x5B6F, 0x486B, 0x80, 0xDE, 0xD4, 0x70, 0x22, 0xCE, 0x01, 0xBD)
/* {0CC119C6-2CD1-43BD-A221-A53BAFA75116}: the component's interface for stations sharing a store */
CF_DEFINE_GUID(IID_IUserProfileSync, 0x0CC119C6, 0x2CD1, 0x43BD, 0xA2, 0x21, 0xA5, 0x3B, 0xAF, 0xA7, 0x51, 0x16)
/* {A83F1D62-4C9B-4E07-B5D2-19E6F07C3A8B}: the component's interface for restoring a context whole */
CF_DEFINE_GUID(IID_IUserProfileReplace, 0xA83F1D62, 0x4C9B, 0x4E07, 0xB5, 0xD2, 0x19, 0xE6, 0xF0, 0x7C, 0x3A, 0x8B)
/* {61EDD75C-1387-464F-A9BA-F280057F0F47}: the user-profile component class */
CF_DEFINE_GUID(CLSID_UserProfile, 0x61EDD75C, 0x1387, 0x464F, 0xA9, 0xBA, 0xF2, 0x80, 0x05, 0x7F, 0x0F, 0x47)

/* {5E0A6C41-2B7D-4F19-9C3E-8D2F61A47B90}: data-source plug-in interface (never queried by the
   component, which uses the pointer the foundation library hands out as it is). */
CF_DEFINE_GUID(IID_IUserProfileDatasource, 0x5E0A6C41, 0x2B7D, 0x4F19, 0x9C, 0x3E, 0x8D, 0x2F, 0x61, 0xA4, 0x7B, 0x90)

static inline int CfGuidEqual(const CfGuid* a, const CfGuid* b)
{
    return memcmp(a, b, sizeof(CfGuid)) == 0;
}

#endif /* CF_GUID_H */
