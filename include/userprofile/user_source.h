/* An extension of the data source: it hands over the stored rows of named users only, so that a
   host that touches a few users of a large context need not load the rest. A data source answers
   it through QueryInterface beside the row interface; it serves only a host that hands over
   change sets (IUserProfileChangeSink), since a commit of a partly loaded context can only be
   written as change records. A data source that does not answer it gets whole loads, as ever.

   The sink is the row sink of row_source.h, with its rules; users come as there, each with its
   keys and values, in the order the store holds them. */
#ifndef USERPROFILE_USER_SOURCE_H
#define USERPROFILE_USER_SOURCE_H

#include "cf/cf_interfaces.h"
#include "userprofile/row_source.h"

/* {A4C61E3B-58D2-4F07-9B1A-C27E05D93F68} */
CF_DEFINE_GUID(IID_IUserProfileUserSource, 0xA4C61E3B, 0x58D2, 0x4F07, 0x9B, 0x1A, 0xC2, 0x7E, 0x05, 0xD9, 0x3F, 0x68)

/* Not declared noexcept: a data source is outside code and the component guards the call.
   The context name is a new string that becomes the data source's to destroy, as for Load; the
   user names (`count` of them, none null, none empty) stay the caller's; each is folded as the
   component folds names and found as stored under that folded name, the name under which the
   component writes a user and under which a whole load makes it readable ("ALICE" asks for the
   user stored as "alice", never for one stored as "Alice"). A user the store does not hold
   is handed over not at all.

   With no names (count 0, users may be null) the call opens the context as a load does: the
   revision it answers is the one from which IUserProfileSourceSync::ReadChanges counts. With
   names it moves nothing: each user comes as stored now, which may be after that revision.

   `revision` (may be null) receives the context's revision the rows were read at. Answers
   RESULT_OK once every row is handed over, RESULT_NO_DATA when the store holds no such context
   (nothing handed over), RESULT_INVALID_ARG for bad input or a host that has not asked for the
   change-set interface, a failure otherwise (a slot's failure as the slot answered it). */
struct IUserProfileUserSource : ICfUnknown {
    virtual CFRESULT CF_CALL LoadUsers(CFSTR contextName, const CFSTR* users, uint32_t count,
                                       IUserProfileRowSink* sink, uint64_t* revision) = 0; /* slot 3 */

protected:
    ~IUserProfileUserSource() = default;
};

/* {5C21A97B-A43C-4A6A-9C6B-311584DF3475} */
CF_DEFINE_GUID(IID_IUserProfileUserNames, 0x5C21A97B, 0xA43C, 0x4A6A, 0x9C, 0x6B, 0x31, 0x15, 0x84, 0xDF, 0x34, 0x75)

/* A further extension beside IUserProfileUserSource: the names of the stored users without
   their profiles, for a host that must know who is there (to tell who is gone) but reads
   profiles one by one. Asked through QueryInterface; it needs no change-set interface, since
   it loads nothing that a Save could take for the whole context.

   Not declared noexcept: a data source is outside code and the caller guards the call. The
   context name is a new string that becomes the data source's to destroy, as for Load. Each
   stored user is handed to the sink's User slot once, under the name it is stored under (the
   component writes folded names; a tree saved otherwise may hold other spellings), in no
   particular order; no Key or Value comes. It moves nothing: the revision from which ReadChanges counts
   stays where it was. `revision` (may be null) receives the context's revision the names were
   read at. Answers RESULT_OK once every name is handed over, RESULT_NO_DATA when the store holds
   no such context (nothing handed over), RESULT_INVALID_ARG for bad input, a failure otherwise
   (a slot's failure as the slot answered it). */
struct IUserProfileUserNames : ICfUnknown {
    virtual CFRESULT CF_CALL ListUsers(CFSTR contextName, IUserProfileRowSink* sink, uint64_t* revision) = 0; /* slot 3 */

protected:
    ~IUserProfileUserNames() = default;
};

#endif /* USERPROFILE_USER_SOURCE_H */
