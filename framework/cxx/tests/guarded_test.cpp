// cf::guarded, the one converter from exceptions to results: what each thrown kind answers,
// what its report hook is told and answers instead, and what a throwing hook answers.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "cf/cf_handles.hpp"

namespace cxx_tests {
namespace {

// A row whose expected result is RESULT_NO_DATA is taken by the hook test as one that throws
// nothing, so no throwing row may expect that result.
struct Case {
    const char* name;
    std::function<CFRESULT()> run;
    CFRESULT converted;       // what the converter answers
    bool standard;            // whether the hook is handed a standard exception
    const char* description;  // its what() text, when standard
};

// The first row returns RESULT_NO_DATA rather than RESULT_OK, so a converter that answered plain
// success would be noticed. The text for std::bad_alloc is asked of the exception itself, since
// the standard leaves it to the implementation.
const Case kCases[] = {
    {"nothing thrown", [] { return RESULT_NO_DATA; }, RESULT_NO_DATA, false, nullptr},
    {"out of memory", []() -> CFRESULT { throw std::bad_alloc(); }, RESULT_OUT_OF_MEMORY, true, std::bad_alloc().what()},
    {"invalid argument", []() -> CFRESULT { throw std::invalid_argument("no name"); }, RESULT_INVALID_ARG, true,
     "no name"},
    {"another standard exception", []() -> CFRESULT { throw std::runtime_error("disk gone"); }, RESULT_FAIL, true,
     "disk gone"},
    {"not a standard exception", []() -> CFRESULT { throw 42; }, RESULT_FAIL, false, nullptr},
};

TEST(Guarded, EachThrownKindAnswersItsResult)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cf::guarded(c.run), c.converted);
    }
}

TEST(Guarded, TheHookIsToldFirstAndItsAnswerIsTheResult)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int told = 0;
        std::string description;
        bool standard = false;
        // No throwing row expects RESULT_OK, so a hook that was not handed the converted result
        // shows up below.
        CFRESULT converted = RESULT_OK;
        const CFRESULT result = cf::guarded(c.run, [&](const cf::Failure& failure) {
            ++told;
            standard = failure.error != nullptr;
            if (standard) description = failure.error->what();
            converted = failure.result;
            // No row converts to this value, so it can only come from the hook.
            return RESULT_NOT_FOUND;
        });
        const bool thrown = c.converted != RESULT_NO_DATA;
        EXPECT_EQ(told, thrown ? 1 : 0);
        EXPECT_EQ(result, thrown ? RESULT_NOT_FOUND : RESULT_NO_DATA);
        // Without an exception the hook has not run, and the locals still hold their starting
        // values.
        if (!thrown) continue;
        EXPECT_EQ(converted, c.converted);
        EXPECT_EQ(standard, c.standard);
        // A row without a standard exception has a null description, which must not reach the
        // comparison with a std::string.
        EXPECT_EQ(description, c.standard ? c.description : "");
    }
}

TEST(Guarded, WhatTheHookThrowsBecomesAResultInTurn)
{
    struct HookCase {
        const char* name;
        std::function<CFRESULT(const cf::Failure&)> report;
        CFRESULT expected;
    };
    const HookCase cases[] = {
        {"out of memory while reporting", [](const cf::Failure&) -> CFRESULT { throw std::bad_alloc(); },
         RESULT_OUT_OF_MEMORY},
        {"a standard exception while reporting", [](const cf::Failure&) -> CFRESULT { throw std::logic_error("x"); },
         RESULT_FAIL},
        {"anything else while reporting", [](const cf::Failure&) -> CFRESULT { throw "text"; }, RESULT_FAIL},
    };
    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first exception alone would answer RESULT_FAIL, so the row expecting
        // RESULT_OUT_OF_MEMORY proves that the hook's own exception decides.
        EXPECT_EQ(cf::guarded([]() -> CFRESULT { throw std::runtime_error("first"); }, c.report), c.expected);
    }
}

}  // namespace
}  // namespace cxx_tests
