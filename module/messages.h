// Every trace message the component writes: its level, the form of its one parameter (the
// type of the entry) and its text, byte for byte as hosts and their log readers know it. A text
// without a parameter goes to the trace library as 16-bit text, one with a parameter as 8-bit
// text whose %1 the parameter fills. A text that looks wrong is kept as published (hosts and
// their log filters match these texts); its note says what looks wrong.
#ifndef USERPROFILE_MESSAGES_H
#define USERPROFILE_MESSAGES_H

#include <cstdint>
#include <type_traits>

#include "cf/cf_types.h"

namespace VizAru {

enum : uint32_t { kFailure = 2, kMilder = 3, kProgress = 4 };

enum class Parameter {
    none,       // no parameter
    argument,   // %1: a name as the caller passed it (a copy of the caller's string)
    text,       // %1: a text the component holds (a folded name) or a value as passed
    code,       // %1:x: a 32-bit result code
    exception,  // parameter 1: the exception's description, after the text
};

template <Parameter Form>
struct Message {
    using Text = std::conditional_t<Form == Parameter::none, const CfChar*, const char*>;
    uint32_t level;
    Text text;
};

namespace messages {

using None = Message<Parameter::none>;
using Argument = Message<Parameter::argument>;
using Text = Message<Parameter::text>;
using Code = Message<Parameter::code>;
using Exception = Message<Parameter::exception>;

// Initialize
inline constexpr None kInitializeEmpty{kFailure, u"SystemContext is empty"};  // kept: no operation name
// Kept: names the access-control source although it is the profile source that failed, and ends
// in a space.
inline constexpr Code kSourceNotCreated{kFailure, "Could not create AccessControlSource - Mandatory component, ErrCode %1:x "};
inline constexpr None kSourceInitialized{kProgress, u"UserProfileDatasource is initialized"};
inline constexpr Exception kInitializeFailed{kFailure, "Can not initialize UserProfileDatasource, Exception: "};
inline constexpr Exception kLoadFailed{kFailure, "LoadConfiguration failed, Exception: "};

// Read; user and key are printed as folded.
inline constexpr None kReadEmpty{kFailure, u"CUserProfile::Read, User or Key is empty"};
inline constexpr Argument kReadNoContext{kFailure, "CUserProfile::Read, Context %1 not found"};
inline constexpr Text kReadNoUser{kFailure, "CUserProfile::Read, User %1 not found"};
inline constexpr Text kReadNoKey{kFailure, "CUserProfile::Read, Key %1 not found"};
inline constexpr None kReadNoValue{kFailure, u"CUserProfile::Read, Value is empty"};

// Add and Update
inline constexpr None kAddEmpty{kFailure, u"User or Key is empty"};  // kept: no operation name
inline constexpr Argument kAddNoContext{kFailure, "CUserProfile::Add, Context %1 not found"};
// Kept: names the string holder class where callers pass framework strings; Update writes it too.
inline constexpr None kWrongValueType{kFailure, u"Wrong value type, only CCfString or array of CCfString allowed"};
inline constexpr None kUpdateEmpty{kFailure, u"CUserProfile::Update, User or Key is empty"};

// Remove; user and key are printed as the caller passed them.
inline constexpr None kRemoveEmpty{kFailure, u"CUserProfile::Remove, User or Key is empty"};
inline constexpr Argument kRemoveNoContext{kFailure, "CUserProfile::Remove, Context %1 not found"};
inline constexpr Argument kRemoveNoUser{kFailure, "CUserProfile::Remove, User %1 not found"};
// Kept: "Key" stands where the operation's name should, and %1 is the key where the text says User.
inline constexpr Argument kRemoveNoKey{kFailure, "CUserProfile::Key, User %1 not found"};
inline constexpr Text kRemoveNoValue{kMilder, "CUserProfile::Remove, Value %1 not found"};  // the one milder failure
inline constexpr None kRemoveWrongValueType{kFailure,
                                            u"CUserProfile::Remove, Wrong value type, only CCfString or array of CCfString allowed"};

// RemoveKey (and Update, which reports what RemoveKey would); the key is printed as folded.
inline constexpr None kRemoveKeyEmpty{kFailure, u"CUserProfile::RemoveKey, User or Key is empty"};
inline constexpr Argument kRemoveKeyNoContext{kFailure, "CUserProfile::RemoveKey, Context %1 not found"};
inline constexpr Argument kRemoveKeyNoUser{kFailure, "CUserProfile::RemoveKey, User %1 not found"};
inline constexpr Text kRemoveKeyNoKey{kFailure, "CUserProfile::RemoveKey, Key %1 not found"};

// RemoveUser
inline constexpr None kRemoveUserEmpty{kFailure, u"CUserProfile::RemoveUser, User is empty"};
inline constexpr Argument kRemoveUserNoContext{kFailure, "CUserProfile::RemoveUser, Context %1 not found"};
inline constexpr Argument kRemoveUserNoUser{kFailure, "CUserProfile::RemoveUser, User %1 not found"};

// ReadAll
inline constexpr None kReadAllEmpty{kFailure, u"CUserProfile::ReadAll, User is empty"};
inline constexpr Argument kReadAllNoContext{kFailure, "CUserProfile::ReadAll, Context %1 not found"};
inline constexpr Argument kReadAllNoUser{kFailure, "CUserProfile::ReadAll, User %1 not found"};

// Commit
inline constexpr None kCommitEmpty{kFailure, u"CUserProfile::Commit, SystemContext is empty"};
// Kept as published: "initilalized" is misspelt.
inline constexpr None kCommitNotInitialized{kFailure, u"CUserProfile::Commit, UserProfileDatasource is not initilalized"};
inline constexpr Argument kCommitNoContext{kFailure, "CUserProfile::Commit, Context %1 not found"};
inline constexpr Exception kCommitFailed{kFailure, "CUserProfile::Commit failed, Exception: "};

// Refresh
inline constexpr None kRefreshEmpty{kFailure, u"CUserProfile::Refresh, SystemContext is empty"};
inline constexpr Argument kRefreshNoContext{kFailure, "CUserProfile::Refresh, Context %1 not found"};
inline constexpr Code kRefreshSourceFailed{kFailure, "CUserProfile::Refresh, UserProfileDatasource failed, ErrCode %1:x "};
inline constexpr None kRefreshNoProfiles{kFailure, u"CUserProfile::Refresh, UserProfileDatasource answered no profiles"};
inline constexpr Exception kRefreshFailed{kFailure, "CUserProfile::Refresh failed, Exception: "};

// StartReplace
inline constexpr None kReplaceEmpty{kFailure, u"CUserProfile::StartReplace, SystemContext is empty"};
inline constexpr None kReplaceNotInitialized{kFailure, u"CUserProfile::StartReplace, UserProfileDatasource is not initialized"};
inline constexpr Argument kReplaceNoContext{kFailure, "CUserProfile::StartReplace, Context %1 not found"};
inline constexpr Exception kReplaceFailed{kFailure, "CUserProfile::StartReplace failed, Exception: "};

// WaitForChange
inline constexpr None kWaitEmpty{kFailure, u"CUserProfile::WaitForChange, SystemContext is empty"};
inline constexpr Argument kWaitNoContext{kFailure, "CUserProfile::WaitForChange, Context %1 not found"};
inline constexpr Code kWaitSourceFailed{kFailure, "CUserProfile::WaitForChange, UserProfileDatasource failed, ErrCode %1:x "};
inline constexpr Exception kWaitFailed{kFailure, "CUserProfile::WaitForChange failed, Exception: "};

}  // namespace messages
}  // namespace VizAru

#endif  // USERPROFILE_MESSAGES_H
