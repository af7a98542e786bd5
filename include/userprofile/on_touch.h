/* An extension of the component, obtained by QueryInterface on it: a host that touches a few
   users of a large context asks for them to be loaded when first touched instead of the whole
   context at once. A host that does not ask sees the component as ever.

   InitializeOnTouch does what Initialize does (the same checks, answers and trace lines, the
   context replaced in one step) except how the context is loaded: when the new data source
   answers both the change-set interface (change_set.h) and the by-user interface (user_source.h),
   the context is only opened, and an operation that names a user (Read, ReadAll, Add, Update,
   Remove, RemoveKey, RemoveUser) loads it from the data source the first time one names it. Commit
   hands over the change set, which holds only users so loaded; Refresh brings in what other hosts
   committed to the users loaded so far (the others load as stored when first named);
   WaitForChange loads nothing. StartReplace first loads the whole context, which then stays
   whole: each loaded user as stored then, with this host's uncommitted changes on top. The
   answers, trace lines and commits are those of a context Initialize loaded. A data source
   without either interface loads the whole context at once, as Initialize does.

   Data sources are called outside the component's lock, as for every operation; an operation
   that loads a user holds the context's commit turn meanwhile. A failed load of a user is
   answered with the data source's failure and leaves the context as it was. */
#ifndef USERPROFILE_ON_TOUCH_H
#define USERPROFILE_ON_TOUCH_H

#include "cf/cf_interfaces.h"

/* {3D9B7E52-1C84-4A6F-B0E3-6F2A91C45D07} */
CF_DEFINE_GUID(IID_IUserProfileOnTouch, 0x3D9B7E52, 0x1C84, 0x4A6F, 0xB0, 0xE3, 0x6F, 0x2A, 0x91, 0xC4, 0x5D, 0x07)

struct IUserProfileOnTouch : ICfUnknown {
    virtual CFRESULT CF_CALL InitializeOnTouch(CFSTR systemContext) noexcept = 0; /* slot 3 */

protected:
    ~IUserProfileOnTouch() = default;
};

#endif /* USERPROFILE_ON_TOUCH_H */
