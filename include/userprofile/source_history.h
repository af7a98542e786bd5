/* An extension of the data source that lists a context's commits as the store keeps their
   records: for each, its revision, the name its station gave itself, when it was made, and the
   users it touched. A data source answers it through QueryInterface on its
   IUserProfileDatasource object; the component never asks for it.

   The writer name is what the committing station said of itself ("user@host program"):
   nothing checks it. Every operation returns a result code on every path and lets no exception
   out. */
#ifndef USERPROFILE_SOURCE_HISTORY_H
#define USERPROFILE_SOURCE_HISTORY_H

#include "cf/cf_interfaces.h"

/* {6C0F3B2E-91A4-4D7B-8E25-F4A8C1D0B937} */
CF_DEFINE_GUID(IID_IUserProfileSourceHistory, 0x6C0F3B2E, 0x91A4, 0x4D7B, 0x8E, 0x25, 0xF4, 0xA8, 0xC1, 0xD0, 0xB9, 0x37)

/* The elements of one commit's record, an array of variants (CF_VT_VARIANT | CF_VT_ARRAY). */
enum UserProfileRevisionField {
    USERPROFILE_REVISION_NUMBER = 0, /* CF_VT_I8: the context's revision the commit made */
    USERPROFILE_REVISION_WRITER = 1, /* CF_VT_STRING: the station's name; empty when the record predates names */
    USERPROFILE_REVISION_TIME = 2,   /* CF_VT_I8: milliseconds since 1970-01-01 UTC; 0 when unknown */
    USERPROFILE_REVISION_WHOLE = 3,  /* CF_VT_I4: 1 when it touched too many users to list them, else 0 */
    USERPROFILE_REVISION_USERS = 4,  /* CF_VT_STRING | CF_VT_ARRAY: the users touched (folded); empty
                                        variant when whole */
    USERPROFILE_REVISION_FIELDS = 5
};

struct IUserProfileSourceHistory : ICfUnknown {
    /* The kept commits of the context after revision `after`, oldest first; with `last` not 0
       only the newest `last` of them (after 0 and last N: the last N commits).
       - `contextName` is a new string that becomes the data source's to destroy, as in Load;
       - `records` (an empty variant on entry) receives a one-dimensional array of variants,
         one per commit, each an array of USERPROFILE_REVISION_FIELDS variants as above; an
         empty array when there are none;
       - `*revision` receives the context's revision now;
       - `*pruned` is set to true when records of asked-for commits are gone (the store keeps
         those of its newest revisions only): `records` then holds the kept ones after them.
       Returns RESULT_OK, RESULT_NO_DATA when the store does not hold the context (`records`
       empty, `*revision` 0), RESULT_NULL_POINTER for a null `records`, `revision` or `pruned`,
       RESULT_FAIL when the store fails. */
    virtual CFRESULT CF_CALL ReadRevisions(CFSTR contextName, uint64_t after, uint32_t last, CfVariant* records,
                                           uint64_t* revision, bool* pruned) noexcept = 0; /* slot 3 */

protected:
    ~IUserProfileSourceHistory() = default;
};

#endif /* USERPROFILE_SOURCE_HISTORY_H */
