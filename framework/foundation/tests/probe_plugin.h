// The probe plug-in built beside the foundation tests: the classes it makes and the report of
// the calls it received, which the tests fetch from the module themselves.
#ifndef CF_FOUNDATION_TESTS_PROBE_PLUGIN_H
#define CF_FOUNDATION_TESTS_PROBE_PLUGIN_H

#include "cf/cf_core.h"
#include "cf/cf_foundation.h"
#include "cf/cf_guid.h"
#include "cf/cf_interfaces.h"
#include "cf/cf_trace.h"

/* {1D3031EA-E5CD-4C44-968A-76913F13CBDB}: an object implementing ICfUnknown only */
CF_DEFINE_GUID(CLSID_ProbeObject, 0x1D3031EA, 0xE5CD, 0x4C44, 0x96, 0x8A, 0x76, 0x91, 0x3F, 0x13, 0xCB, 0xDB)
/* {2124AC48-FB54-42CD-A23B-E13D3DD07E86}: hands out an object and fails all the same */
CF_DEFINE_GUID(CLSID_ProbeFailsHandingOut, 0x2124AC48, 0xFB54, 0x42CD, 0xA2, 0x3B, 0xE1, 0x3D, 0x3D, 0xD0, 0x7E, 0x86)
/* {BF731219-5693-4F22-ACC9-70757D9F68AE}: succeeds without handing out an object */
CF_DEFINE_GUID(CLSID_ProbeSucceedsEmpty, 0xBF731219, 0x5693, 0x4F22, 0xAC, 0xC9, 0x70, 0x75, 0x7D, 0x9F, 0x68, 0xAE)
/* {B51880A4-6648-4486-9D8F-BD6A5594EFCF}: the report; asking for it is not recorded as a call */
CF_DEFINE_GUID(CLSID_ProbeReport, 0xB51880A4, 0x6648, 0x4486, 0x9D, 0x8F, 0xBD, 0x6A, 0x55, 0x94, 0xEF, 0xCF)
/* {8E764A76-EFA4-4882-A72D-B7B52AD58D74} */
CF_DEFINE_GUID(IID_IProbeReport, 0x8E764A76, 0xEFA4, 0x4882, 0xA7, 0x2D, 0xB7, 0xB5, 0x2A, 0xD5, 0x8D, 0x74)

// The arguments of the last recorded CfCreateInstanceModule call.
struct ProbeCall {
    CfGuid class_id;
    CfGuid interface_id;
    bool outer_given;
    bool creation_given;
    uint32_t creation_length;  // in units; longer strings are cut to the buffer
    char16_t creation[256];
};

struct ProbeState {
    uint32_t init_calls;
    uint32_t create_calls;  // recorded calls
    uint32_t live_objects;
    ProbeCall last;
};

struct IProbeReport : ICfUnknown {
    virtual CFRESULT CF_CALL GetState(ProbeState* state) noexcept = 0;  // slot 3

protected:
    ~IProbeReport() = default;  // nobody deletes through the interface
};

#endif  // CF_FOUNDATION_TESTS_PROBE_PLUGIN_H
