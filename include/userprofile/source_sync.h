/* An extension of the data source for stations that share one store: it tells one instance what
   other hosts committed to a context after a revision, and waits for such a commit. A data source answers it through
   QueryInterface beside the change-set interface; the component asks once per instance, before
   the first Load.

   Each context in the store has a revision that every commit raises. The instance remembers the
   revision it loaded and the revisions it wrote itself: its own commits are never news.

   Both operations receive a new context-name string that becomes the data source's to destroy,
   as Load and Save do. Neither holds anything of the component; WaitForChange may be called on
   any number of threads at once, also while Load, Save, SaveChanges or ReadChanges run on the
   same instance, and must not hold them up. */
#ifndef USERPROFILE_SOURCE_SYNC_H
#define USERPROFILE_SOURCE_SYNC_H

#include "cf/cf_interfaces.h"

/* {D41A7E93-6B2C-4F85-9A0E-3C7B15E8F264} */
CF_DEFINE_GUID(IID_IUserProfileSourceSync, 0xD41A7E93, 0x6B2C, 0x4F85, 0x9A, 0x0E, 0x3C, 0x7B, 0x15, 0xE8, 0xF2, 0x64)

/* Not declared noexcept: a data source is outside code and the component guards every call. */
struct IUserProfileSourceSync : ICfUnknown {
    /* What other hosts committed after revision `*revision` (0: the revision this instance
       loaded), leaving out the commits this instance made itself; `*revision` receives the
       revision the answer brings the context to, which the caller passes next time (a caller
       that could not use an answer passes the old one again and gets it again):
       - `users` (an empty variant on entry) receives the exchange shape of Load holding, for every
         user that those commits touched and that the store holds now, that user's whole stored
         profile (all its keys and values, as Load would give them);
       - `removedUsers` (an empty variant on entry) receives an array of strings (tag 0x2032) of
         the users they touched that the store no longer holds; empty variant when there are none;
       - `*wholeContext` is set to true when the source could not tell what changed (the revision
         was pruned, or the context was stored afresh, or the store holds another commit than
         the one this instance saw under the revision or under its own newer commit: it was
         restored from a copy, or a standby took over without the newest commits): `users` then
         holds the whole context, and every user not in it is gone; empty when the store no
         longer holds a context this instance saw stored.
       Returns RESULT_OK, RESULT_FALSE when nothing changed (`*revision` may still move on past
       this instance's own commits; both variants left empty), RESULT_NO_DATA when the store
       does not hold the context (and this instance never saw it stored), or a failure
       (`*revision` unchanged). Cost is proportional to what changed, not to the context's size. */
    virtual CFRESULT CF_CALL ReadChanges(CFSTR contextName, uint64_t* revision, CfVariant* users,
                                         CfVariant* removedUsers, bool* wholeContext) = 0; /* slot 3 */
    /* RESULT_OK as soon as the store holds a commit of the context after `revision` (0: the
       revision this instance loaded) by another host (one made before the call counts), or
       holds what ReadChanges would answer whole for,
       RESULT_FALSE when `timeoutMs` passes without one, or a failure. Returns within 100 ms of
       the other host's commit. */
    virtual CFRESULT CF_CALL WaitForChange(CFSTR contextName, uint64_t revision, uint32_t timeoutMs) = 0; /* slot 4 */

protected:
    ~IUserProfileSourceSync() = default;
};

#endif /* USERPROFILE_SOURCE_SYNC_H */
