// upctl's one-value change commands, each a process of its own whose context loads on touch,
// against the same lines in one shell, which loads the context whole: the stores end alike. Shared
// by the SQLite and the server suites.
#ifndef UPCTL_TESTS_ONE_VALUE_CHANGES_H
#define UPCTL_TESTS_ONE_VALUE_CHANGES_H

#include <functional>
#include <string>

#include "tools/upctl/tests/upctl_process.h"

namespace upctl_test {

// `on_store` puts the store's options before a command; each case uses two contexts whose names
// begin with `prefix`.
void check_one_value_changes_store_as_a_shell_does(const std::function<Args(Args)>& on_store,
                                                    const std::string& prefix);

}  // namespace upctl_test

#endif  // UPCTL_TESTS_ONE_VALUE_CHANGES_H
