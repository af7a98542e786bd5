/* An extension of the data source: it takes what changed in a context since the component last
   loaded or committed it, instead of the whole tree. A data source answers it through
   QueryInterface; the component asks once per data-source instance, before the first Load. A
   data source that does not answer it gets Save with the whole tree, as ever.

   The changes are records applied in the order given, each on top of what the store holds by
   then; names are the store's own (folded where the component folded them). Whole-key and
   whole-user replacements win over what other hosts stored (last committer wins); single values
   merge, so hosts changing different values never lose each other's changes.

   A data source that also answers IID_IUserProfileWholeChanges (with this same interface) takes
   USERPROFILE_CONTEXT_CLEARED as well: the component asks for it once per instance, before the
   first Load, and sends that record only to a source that answered. */
#ifndef USERPROFILE_CHANGE_SET_H
#define USERPROFILE_CHANGE_SET_H

#include "cf/cf_interfaces.h"

/* {9B3F6E21-4D7A-4C58-8E1B-2A6C5D9F3E47} */
CF_DEFINE_GUID(IID_IUserProfileChangeSink, 0x9B3F6E21, 0x4D7A, 0x4C58, 0x8E, 0x1B, 0x2A, 0x6C, 0x5D, 0x9F, 0x3E, 0x47)

/* {5E2C8A17-93D4-4B6F-A1E8-7C40D2B95F36}: the change sink again, for a source that takes
   USERPROFILE_CONTEXT_CLEARED. */
CF_DEFINE_GUID(IID_IUserProfileWholeChanges, 0x5E2C8A17, 0x93D4, 0x4B6F, 0xA1, 0xE8, 0x7C, 0x40, 0xD2, 0xB9, 0x5F, 0x36)

enum UserProfileChangeKind {
    USERPROFILE_USER_PRESENT = 1,       /* the user exists, with or without keys */
    USERPROFILE_USER_REMOVED = 2,       /* the user goes with all it holds */
    USERPROFILE_USER_DROPPED = 3,       /* the user goes only if it holds no key */
    USERPROFILE_KEY_PRESENT = 4,        /* the key exists (its user too), with or without values */
    USERPROFILE_KEY_REMOVED = 5,        /* the key goes with all its values */
    USERPROFILE_KEY_DROPPED = 6,        /* the key goes only if it holds no value */
    USERPROFILE_VALUE_ADDED = 7,        /* the value is there (its key and user too) */
    USERPROFILE_VALUE_REMOVED = 8,      /* the value is not there */
    USERPROFILE_CONTEXT_CLEARED = 9     /* every user of the context goes (user, key and value
                                           null); the records after it build the context afresh
                                           inside the same commit, so that of two such commits
                                           the later one wins whole */
};

/* One change. The strings are the component's, valid for the call only; key is null for user
   records, value is null except for value records. */
typedef struct UserProfileChange {
    uint32_t kind;
    uint32_t reserved; /* 0 */
    CFSTR user;
    CFSTR key;
    CFSTR value;
} UserProfileChange;

/* Not declared noexcept: a data source is outside code and the component guards the call.
   The context name is a new string that becomes the data source's to destroy, as for Save.
   A failure leaves the store as it was: the component keeps the changes for the next Commit. */
struct IUserProfileChangeSink : ICfUnknown {
    virtual CFRESULT CF_CALL SaveChanges(CFSTR contextName, const UserProfileChange* changes,
                                         uint32_t count) = 0; /* slot 3 */

protected:
    ~IUserProfileChangeSink() = default;
};

#endif /* USERPROFILE_CHANGE_SET_H */
