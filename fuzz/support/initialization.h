// Initialize and Commit as the fuzz targets drive them: the fuzzing data source is told how to
// behave and what to answer, the call is made, its result and the calls the source received
// are compared with the model, and the tree Save received is read back and compared.
#ifndef USERPROFILE_FUZZ_INITIALIZATION_H
#define USERPROFILE_FUZZ_INITIALIZATION_H

#include "fuzz/support/answer_tree.h"
#include "fuzz/support/profile_model.h"
#include "userprofile/userprofile.h"

namespace fuzz {

// `answer` null: Load stores nothing.
void initialize(VizAru::IUserProfileComponent& component, ProfileModel& model, const TextArg& context,
                const fuzz_source::Behaviour& behaviour, const AnswerTree* answer);

// For a context whose data source takes change sets, the records SaveChanges received are
// applied to what that source holds (what the context loaded, changed by every successful
// commit since), which must then equal what the model holds.
void commit(VizAru::IUserProfileComponent& component, const ProfileModel& model, const TextArg& context,
            const fuzz_source::Behaviour& behaviour);

// Forgets what the change-taking sources hold, at the start of a run.
void forget_stored_contexts();

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_INITIALIZATION_H
