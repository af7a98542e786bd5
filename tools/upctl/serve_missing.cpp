/*
 * Makes `upctl serve` fail with an explanation in builds without an HTTP library.
 */
#include "tools/upctl/outcome.h"
#include "tools/upctl/serve.h"

namespace upctl {

int run_serve(const Invocation&)
{
    return report_failure(RESULT_FAIL, "this build of upctl has no serve command (it was built without an HTTP library)");
}

}  // namespace upctl
