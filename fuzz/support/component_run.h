// The frame of one run of a fuzz target that drives the component over the fuzzing data source:
// the source starts afresh and the trace level comes from the input; at the end the source is
// reset again and every string, array and object that the run made must be gone.
#ifndef USERPROFILE_FUZZ_COMPONENT_RUN_H
#define USERPROFILE_FUZZ_COMPONENT_RUN_H

#include <cstddef>
#include <cstdint>

#include "cf/cf_trace.h"
#include "fuzz/support/byte_stream.h"
#include "fuzz/support/component_host.h"
#include "fuzz/support/expect.h"

namespace fuzz {

// `body(in)` is the run; `last_step` is the step a failure at the end names.
template <class Body>
int run_on_component(const uint8_t* data, size_t size, int last_step, Body body)
{
    ByteStream in(data, size);
    reset_source();
    trace_set_level(in.below(8));
    const LiveCounts live;
    body(in);
    reset_source();
    set_step("the end of the run", last_step);
    live.expect_unchanged();
    return 0;
}

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_COMPONENT_RUN_H
