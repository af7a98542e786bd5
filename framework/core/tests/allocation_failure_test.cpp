// Each allocation an operation makes fails in turn: the operation then answers
// RESULT_OUT_OF_MEMORY (or null) and leaves everything as it was. The failures come from this
// program's own allocation functions, which the library uses where the loader lets a program
// replace them; where it does not, the test says so and skips.
#include <atomic>
#include <cstdlib>
#include <new>

#include "checks.h"
#include "live_objects.h"
#include "scene.h"

namespace {

// -1: no failure planned; n >= 0: the allocation after the next n fails.
std::atomic<long> allocations_before_failure{-1};
// Set by allocate() when it takes the planned failure and read by end_plan(), which is how the
// test tells an operation that met the failure from one that finished before reaching it.
std::atomic<bool> failure_happened{false};

// All the replaced operator new forms below come through here. With the counter at 2, two calls
// succeed and leave it at 1 and then 0; the third sees 0, moves it to -1 and fails. A plan
// therefore causes one failure, and later allocations succeed again.
void* allocate(std::size_t size) noexcept
{
    long left = allocations_before_failure.load();
    // A failed exchange reloads `left`, so the loop ends either with no plan (negative) or with
    // `left` holding the value this call replaced. Two threads can't both see the same 0.
    while (left >= 0 && !allocations_before_failure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) {
        failure_happened = true;
        return nullptr;
    }
    // malloc(0) may return null, which the callers would take for a failure that nobody planned.
    return std::malloc(size == 0 ? 1 : size);
}

void plan_failure(long allocations_first)
{
    // The flag is cleared before the counter is armed; the other way round, a failure on another
    // thread in between would be forgotten.
    failure_happened = false;
    allocations_before_failure = allocations_first;
}

// Whether the planned failure happened; no failure is planned afterwards.
bool end_plan()
{
    // When the operation made fewer allocations than planned, the counter is still armed and would
    // fail the test's own next allocation.
    allocations_before_failure = -1;
    return failure_happened;
}

}  // namespace

void* operator new(std::size_t size)
{
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
// Every operator new of this program allocates with malloc (above), so free is the right
// counterpart; GCC, once it inlines a delete next to a new at -O1, warns of a mismatch anyway.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using namespace core_tests;

class CoreAllocationFailure : public CoreTest {
protected:
    void SetUp() override
    {
        // The live counts are taken before the probe string exists, so a probe left alive would
        // show in TearDown.
        CoreTest::SetUp();
        plan_failure(0);
        CFSTR probe = CfCreateString(u"probe");
        // The plan ends before anything else runs, since the skip message allocates too.
        const bool reached = end_plan();
        (void)CfDestroyString(probe);
        if (!reached) GTEST_SKIP() << "the library does not allocate through this program's functions here";
    }
};

// For functions that answer with a handle instead of a code: null counts as out of memory.
CFRESULT answered(bool made)
{
    return made ? RESULT_OK : RESULT_OUT_OF_MEMORY;
}

struct Operation {
    const char* name;
    CFRESULT (*run)(Scene& s);
};

const Operation operations[] = {
    {"create a string",
     [](Scene&) {
         CFSTR s = CfCreateString(u"fresh");
         (void)CfDestroyString(s);
         return answered(s != nullptr);
     }},
    {"string from units", [](Scene& s) { return CfCreateCFSTRfromWCHAR(u"abc", 3, &s.out_string); }},
    {"integer to string",
     [](Scene& s) {
         const CfVariant number = int32_variant(123);
         return CfVariantChangeType(&s.out_variant, &number, 0, CF_VT_STRING);
     }},
    {"integer to string over an owned string",
     [](Scene& s) {
         // Here the destination already owns a string, so a failed conversion must not have
         // released it.
         const CfVariant number = int64_variant(-123);
         return CfVariantChangeType(&s.held, &number, 0, CF_VT_STRING);
     }},
    {"copy a variant owning nested arrays", [](Scene& s) { return CfVariantCopy(&s.out_variant, &s.boxed); }},
    {"copy nested arrays over an owned string", [](Scene& s) { return CfVariantCopy(&s.held, &s.boxed); }},
    {"create an array",
     [](Scene&) {
         const CfSafeArrayBound bounds[] = {{2, 0}, {3, 1}};
         CfSafeArray* a = CfSafeArrayCreate(CF_VT_STRING, 2, bounds);
         (void)CfSafeArrayDestroy(a);
         return answered(a != nullptr);
     }},
    {"copy an array of strings", [](Scene& s) { return CfSafeArrayCopy(s.names, &s.out_array); }},
    {"copy an array of variants", [](Scene& s) { return CfSafeArrayCopy(s.boxed.v.array, &s.out_array); }},
    {"put a converted string",
     [](Scene& s) {
         const CfVariant number = int32_variant(5);
         const int32_t index = 0;
         return CfSafeArrayPutElement(s.names, &index, &number);
     }},
    {"put an array into its own element",
     [](Scene& s) {
         // The source contains the element being replaced, so the copy has to be complete before
         // the old element is let go.
         const int32_t index = 0;
         return CfSafeArrayPutElement(s.boxed.v.array, &index, &s.boxed);
     }},
    {"initialise a critical section", [](Scene& s) { return CfInitializeCriticalSection(&s.blank); }},
};

// For an operation that allocates twice, rounds 0 and 1 each fail one allocation, and round 2
// never reaches its failure, must succeed and ends the loop with `failing` at 2.
TEST_F(CoreAllocationFailure, EveryAllocationFailingInTurnChangesNothing)
{
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.name);
        long failing = 0;
        for (; failing < 100; ++failing) {
            // The scene and its snapshot are made before the plan, so their allocations are
            // neither counted nor failed.
            Scene scene;
            const std::string before = snapshot(scene);
            plan_failure(failing);
            const CFRESULT result = op.run(scene);
            // This must come before the checks below, because building descriptions and messages
            // allocates.
            if (!end_plan()) {
                EXPECT_TRUE(ResultIs(result, RESULT_OK)) << "with every allocation granted";
                break;
            }
            EXPECT_TRUE(ResultIs(result, RESULT_OUT_OF_MEMORY)) << "allocation " << failing << " failed";
            EXPECT_EQ(snapshot(scene), before) << "allocation " << failing << " failed";
        }
        EXPECT_GT(failing, 0) << "the operation allocates, so at least one failure was tried";
        // Reaching 100 means that no round ran without a failure, so success was never checked.
        EXPECT_LT(failing, 100);
    }
}

}  // namespace
