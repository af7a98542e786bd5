// What an administrator asks of a data source beyond Load and Save: which contexts its store
// holds, and to give the store's free space back. A data-source plug-in that offers it answers
// QueryInterface for IID_IUserProfileSourceAdmin on its IUserProfileDatasource object; the
// component never asks for it.
#ifndef USERPROFILE_SOURCE_ADMIN_H
#define USERPROFILE_SOURCE_ADMIN_H

#include "cf/cf_interfaces.h"

/* {DAF42F4A-767A-41AD-ADAB-10224E4E6D84} */
CF_DEFINE_GUID(IID_IUserProfileSourceAdmin, 0xDAF42F4A, 0x767A, 0x41AD, 0xAD, 0xAB, 0x10, 0x22, 0x4E, 0x4E, 0x6D, 0x84)

// Every operation returns a result code on every path and lets no exception out.
struct IUserProfileSourceAdmin : ICfUnknown {
    // The names of the contexts that hold at least one user, as the store keeps them (folded),
    // in ordinal order: `names` (an empty variant) receives a one-dimensional safe array of
    // strings, CF_VT_STRING | CF_VT_ARRAY, which belongs to the caller; an empty store gives an
    // empty array. RESULT_NULL_POINTER for a null `names`, RESULT_FAIL when the store fails.
    virtual CFRESULT CF_CALL ListContexts(CfVariant* names) noexcept = 0;  // slot 3
    // Gives the store's unused space back to the system (the file or tables shrink); profiles
    // stay as they are. RESULT_FAIL when the store fails (for instance while another host holds
    // it).
    virtual CFRESULT CF_CALL Compact() noexcept = 0;  // slot 4

protected:
    ~IUserProfileSourceAdmin() = default;
};

#endif  // USERPROFILE_SOURCE_ADMIN_H
