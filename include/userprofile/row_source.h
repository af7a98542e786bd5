/* An extension of the data source: it loads a context by handing its stored rows, one name or
   value at a time, to a sink of the component's, instead of answering Load with a tree of map
   objects that the component then walks. A data source answers it through QueryInterface beside
   the change-set interface; the component asks once per data-source instance, before the first
   load, and then loads through LoadRows instead of Load. A data source that does not answer it
   gets Load, as ever.

   The sink is the component's and lives for the call only; it is not counted. Texts are passed
   as 16-bit units and a count, need not end in a zero unit and are copied before the slot
   returns. Every slot answers a result: RESULT_OK to go on; any failure tells the data source
   to stop there and answer LoadRows with that failure, handing over nothing more. */
#ifndef USERPROFILE_ROW_SOURCE_H
#define USERPROFILE_ROW_SOURCE_H

#include "cf/cf_interfaces.h"

/* {5E8A2C71-9D43-4B16-A7F0-3B6E1D8C4A95} */
CF_DEFINE_GUID(IID_IUserProfileRowSource, 0x5E8A2C71, 0x9D43, 0x4B16, 0xA7, 0xF0, 0x3B, 0x6E, 0x1D, 0x8C, 0x4A, 0x95)

/* What the data source hands over, in this shape: User, then that user's keys, each Key followed
   by that key's values. A user or key handed over again is the same one again (what it holds
   joins); a user without keys and a key without values are kept as such. Data sources hand the
   rows over grouped by user and then by key, which costs the component the least; any order
   gives the same context. Key before any User and Value before any Key of the current user
   answer RESULT_INVALID_ARG, as does a null text with a count above 0. */
struct IUserProfileRowSink {
    virtual CFRESULT CF_CALL User(const CfChar* name, uint32_t length) noexcept = 0;   /* slot 0 */
    virtual CFRESULT CF_CALL Key(const CfChar* name, uint32_t length) noexcept = 0;    /* slot 1 */
    virtual CFRESULT CF_CALL Value(const CfChar* text, uint32_t length) noexcept = 0;  /* slot 2 */

protected:
    ~IUserProfileRowSink() = default;
};

/* Not declared noexcept: a data source is outside code and the component guards the call.
   The context name is a new string that becomes the data source's to destroy, as for Load.
   Answers as Load does: RESULT_OK once every row is handed over, RESULT_NO_DATA when the store
   holds no such context (nothing handed over), a failure otherwise (a slot's failure as the slot
   answered it). After a failure the component keeps nothing of what was handed over. */
struct IUserProfileRowSource : ICfUnknown {
    virtual CFRESULT CF_CALL LoadRows(CFSTR contextName, IUserProfileRowSink* sink) = 0; /* slot 3 */

protected:
    ~IUserProfileRowSource() = default;
};

#endif /* USERPROFILE_ROW_SOURCE_H */
