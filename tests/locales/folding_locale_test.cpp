// Names fold alike whatever the station's locale: the simple Unicode lower-case mapping of each
// 16-bit unit (towlower under C.UTF-8), never Turkish dotless i, never the C locale's ASCII-only
// lowering. CTest starts this program under `env -i` with the variables of one environment; the
// upctl tests start each process under an environment of its own.
#include <gtest/gtest.h>

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/component_host.h"

namespace {

using support::Str;

// The lower-case mapping every station folds with, taken from the C library as the contract
// names it.
std::u16string folded_as_everywhere(const std::u16string& text)
{
    // The reference is a locale object of its own, passed by hand to towlower_l, so the locale
    // this process runs under has no influence on the expected text. If it cannot be made the
    // result is empty, which the caller asserts against.
    const locale_t reference = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (reference == nullptr) return {};
    std::u16string out = text;
    for (char16_t& unit : out) {
        const wint_t lower = ::towlower_l(static_cast<wint_t>(unit), reference);
        // A mapping that does not fit into one 16-bit unit is not taken over, and the unit stays
        // as it was. The result therefore has as many units as the input.
        if (lower <= 0xFFFF) unit = static_cast<char16_t>(lower);
    }
    ::freelocale(reference);
    return out;
}

// Lists those of the three variables that are set, as in "LANG=tr_TR.UTF-8 ". The text serves as a
// trace message and is also searched below to decide which locale to expect.
std::string environment_of_this_run()
{
    std::string out;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
        if (const char* value = std::getenv(name)) out += std::string(name) + "=" + value + " ";
    return out.empty() ? "no locale variable (the C locale)" : out;
}

// The run is under the locale it names: otherwise the tests below would prove nothing.
TEST(FoldingEnvironment, TheRunIsUnderTheLocaleItNames)
{
    SCOPED_TRACE(environment_of_this_run());
    const locale_t own = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    ASSERT_NE(own, nullptr) << "the environment's locale cannot be made (were the locales generated?)";
    const std::string name = environment_of_this_run();
    // Turkish has to be asked for first: "tr_TR.UTF-8" contains "UTF-8" too, and the next branch
    // would then expect a dotted i from it.
    if (name.find("tr_TR") != std::string::npos) {
        EXPECT_EQ(::towlower_l(L'I', own), static_cast<wint_t>(0x0131)) << "not a Turkish locale";
    } else if (name.find("UTF-8") != std::string::npos) {
        EXPECT_EQ(::towlower_l(L'I', own), static_cast<wint_t>(L'i'));
        EXPECT_EQ(::towlower_l(0x00DC, own), static_cast<wint_t>(0x00FC));
    } else {
        EXPECT_EQ(::towlower_l(0x00DC, own), static_cast<wint_t>(0x00DC)) << "not the C locale";
    }
    ::freelocale(own);
}

class ModuleFolding : public support::ComponentTest {
protected:
    // The users of Plant1 as the component handed them to the data source at its commit.
    scripted::Users committed(const std::vector<std::u16string>& users_added)
    {
        // All names go into one component and one commit, so names that fold alike have to meet in
        // the same tree. Each gets the same key and value, which leaves the user name as the one
        // difference.
        const auto component = component_with(u"Plant1");
        for (const std::u16string& user : users_added) {
            CfVariant value = support::string_variant(u"v");
            EXPECT_EQ(component->Add(Str(u"Plant1"), Str(user), Str(u"Key"), &value), RESULT_OK);
            (void)CfVariantClear(&value);
        }
        EXPECT_EQ(component->Commit(Str(u"Plant1")), RESULT_OK);
        const std::vector<scripted::Call> saves = control().calls_of(scripted::Call::Kind::save);
        // The last recorded save is the one this commit made. Without a save the tree is empty,
        // and the callers' check of the number of users fails instead of reading a missing
        // element.
        return saves.empty() ? scripted::Users{} : saves.back().tree;
    }
};

TEST_F(ModuleFolding, NamesFoldAsOnEveryStation)
{
    SCOPED_TRACE(environment_of_this_run());
    struct Case {
        const char* name;
        std::vector<std::u16string> spellings;  // one user, however it is written
        std::u16string folded;
    };
    // Each expected text has as many units as its spellings, because the mapping is one unit to
    // one unit. U+0130 becomes a plain i without the combining dot that full case mapping would
    // add, and a capital sigma at the end of a word becomes the ordinary small sigma.
    const Case cases[] = {
        {"ASCII with I (Turkish would lower it to a dotless i)", {u"ALICE", u"Alice", u"alice"}, u"alice"},
        {"German umlauts (the C locale would leave them)", {u"M\u00DCLLER", u"M\u00FCller", u"m\u00FCller"}, u"m\u00FCller"},
        {"capital I with dot above: simple mapping to i", {u"\u0130STANBUL", u"istanbul"}, u"istanbul"},
        {"dotless i stays dotless", {u"\u0131rmak"}, u"\u0131rmak"},
        {"Greek, no final-sigma rule", {u"\u039F\u0394\u039F\u03A3", u"\u03BF\u03B4\u03BF\u03C3"}, u"\u03BF\u03B4\u03BF\u03C3"},
        {"Cyrillic", {u"\u041C\u041E\u0421\u041A\u0412\u0410", u"\u041C\u043E\u0441\u043A\u0432\u0430"}, u"\u043C\u043E\u0441\u043A\u0432\u0430"},
        {"a surrogate pair is left unit by unit", {u"\xD801\xDC00x", u"\xD801\xDC00X"}, u"\xD801\xDC00x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control().reset();
        const scripted::Users users = committed(c.spellings);
        // Three spellings of Alice must end as one user; a spelling folded differently would stand
        // as a second one. The assertion also protects the uses of begin() below from an empty
        // tree.
        ASSERT_EQ(users.size(), 1u) << "the spellings became " << users.size() << " users";
        EXPECT_EQ(users.begin()->first, c.folded) << support::utf8(users.begin()->first);
        // The key was added as "Key", so finding it as "key" shows that key names are folded as
        // well as user names.
        ASSERT_EQ(users.begin()->second.count(u"key"), 1u);
        // Read finds the user under each spelling (names in any letter case).
        const auto component = component_with(u"Plant1");
        // The context and key are also written in another case than at the commit, so one Read
        // depends on the folding of all three names.
        for (const std::u16string& spelling : c.spellings) {
            CfVariant answer;
            (void)CfVariantInit(&answer);
            EXPECT_EQ(component->Read(Str(u"PLANT1"), Str(spelling), Str(u"KEY"), &answer), RESULT_OK)
                << support::utf8(spelling);
            // "v" was added once for each spelling, but a key holds a set of values, so one "v"
            // comes back.
            EXPECT_EQ(support::strings_of(answer), std::vector<std::u16string>{u"v"});
            (void)CfVariantClear(&answer);
        }
    }
}

// Every 16-bit unit at once, in names of 1024 units: the module's whole table is the mapping.
TEST_F(ModuleFolding, EveryUnitFoldsByTheOneMapping)
{
    SCOPED_TRACE(environment_of_this_run());
    std::vector<std::u16string> names;
    // The count starts at 1 because a zero unit is left out. Blocks begin at 1, 1025 and so on up
    // to 64513, which makes 64 names, the last with 1023 units. The counters are wider than 16
    // bits; a char16_t could never pass 0xFFFF and the loop would not end.
    for (unsigned first = 1; first <= 0xFFFF; first += 1024) {
        std::u16string name;
        for (unsigned unit = first; unit < first + 1024 && unit <= 0xFFFF; ++unit) name += static_cast<char16_t>(unit);
        names.push_back(name);
    }
    const scripted::Users users = committed(names);
    // Two blocks that folded to the same text would have merged into one user and made the count
    // smaller.
    ASSERT_EQ(users.size(), names.size());
    for (const std::u16string& name : names) {
        const std::u16string expected = folded_as_everywhere(name);
        // Empty means that the reference locale could not be made, since no block is empty itself.
        ASSERT_FALSE(expected.empty());
        const auto found = users.find(expected);
        if (found != users.end()) continue;
        // Name the first unit that folded otherwise.
        std::u16string nearest;
        // Looks for the user this block probably became: same length and same first unit as
        // expected. If there is none, nearest stays empty, and the message names the block's first
        // unit as folded to 0x0.
        for (const auto& user : users)
            if (user.first.size() == expected.size() && user.first[0] == expected[0]) nearest = user.first;
        // Ends at the first unit that differs. The bound on nearest also covers expected, as both
        // have the same length whenever nearest is not empty.
        std::size_t at = 0;
        while (at < nearest.size() && nearest[at] == expected[at]) ++at;
        ADD_FAILURE() << "unit 0x" << std::hex << static_cast<unsigned>(name[at < name.size() ? at : 0])
                      << " folded to 0x" << static_cast<unsigned>(at < nearest.size() ? nearest[at] : 0)
                      << ", expected 0x" << static_cast<unsigned>(expected[at < expected.size() ? at : 0]);
    }
}

// upctl processes, each under one environment: a station writes, every other finds.
struct Environment {
    const char* name;
    std::vector<std::string> variables;  // after env -i
};

// The entries with generated locales carry LOCPATH, where the C library looks for them; the first
// two do without. In the last one LC_CTYPE outranks LANG for character mapping, so the process
// runs with Turkish lowering although LANG names German.
std::vector<Environment> environments()
{
    const std::string path = std::string("LOCPATH=") + LOCALE_FOLDER;
    return {
        {"env -i", {}},
        {"C.UTF-8", {"LC_ALL=C.UTF-8"}},
        {"de_DE.UTF-8", {path, "LANG=de_DE.UTF-8"}},
        {"tr_TR.UTF-8", {path, "LANG=tr_TR.UTF-8"}},
        {"LC_CTYPE tr_TR.UTF-8 under LANG de_DE.UTF-8", {path, "LANG=de_DE.UTF-8", "LC_CTYPE=tr_TR.UTF-8"}},
    };
}

// Wraps a word for the shell so that nothing in it is expanded. Inside single quotes a quote
// cannot be escaped, so it is closed, written and reopened: it's becomes 'it'\''s'.
std::string quoted(const std::string& word)
{
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A file that cannot be opened gives an empty text, which upctl() below turns into status -1 when
// it is the status file.
std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

class UpctlAcrossLocales : public ::testing::Test {
protected:
    UpctlAcrossLocales()
    {
        std::random_device random;
        // The random number keeps test processes running side by side out of each other's
        // databases and output files.
        folder_ = std::filesystem::temp_directory_path() / ("folding-locales-" + std::to_string(random()));
        std::filesystem::create_directories(folder_);
    }
    ~UpctlAcrossLocales() override
    {
        // With an error code the removal reports a failure instead of throwing, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    Finished upctl(const Environment& environment, const std::string& db, const std::vector<std::string>& args)
    {
        // Every process starts from an empty environment, so the locale variables of the test run
        // itself cannot reach it and only those of the given entry count.
        std::string command = "env -i";
        // The leak checker's options of a sanitizer build go along; nothing else of this process.
        if (const char* leaks = std::getenv("LSAN_OPTIONS")) command += ' ' + quoted(std::string("LSAN_OPTIONS=") + leaks);
        for (const std::string& variable : environment.variables) command += ' ' + quoted(variable);
        command += ' ' + quoted(UPCTL_PROGRAM) + " --db " + quoted(db) + " --context Plant1";
        for (const std::string& arg : args) command += ' ' + quoted(arg);
        // The three files are reused by each call. Their contents are copied into the result
        // before returning, so calls have to follow one another and not overlap.
        const std::filesystem::path out = folder_ / "out", err = folder_ / "err", status = folder_ / "status";
        // The status of the program goes through a file because the shell's own status would be
        // that of the echo, which is 0 even after a failed run.
        command += " >" + quoted(out.string()) + " 2>" + quoted(err.string()) + "; echo $? >" + quoted(status.string());
        (void)std::system(command.c_str());
        const std::string code = file_text(status);
        // The file holds the number and a line end, such as "0\n"; stoi stops at the line end.
        return {code.empty() ? -1 : std::stoi(code), file_text(out), file_text(err)};
    }

    std::string db(const std::string& name) const { return (folder_ / name).string(); }

private:
    std::filesystem::path folder_;
};

TEST_F(UpctlAcrossLocales, WhatOneStationWritesEveryOtherFinds)
{
    const std::vector<Environment> all = environments();
    // Five environments make 25 pairs of writer and reader, including each environment reading its
    // own file.
    for (std::size_t w = 0; w < all.size(); ++w) {
        const Environment& writer = all[w];
        SCOPED_TRACE(std::string("written under ") + writer.name);
        // One database per writer, so what a reader finds was folded by this writer and not by an
        // earlier one.
        const std::string file = db("profiles-" + std::to_string(w) + ".db");
        for (const std::vector<std::string>& change :
             {std::vector<std::string>{"add", "ALICE", "Color", "Blue"}, {"add", "M\u00DCLLER", "Sprache", "de"},
              {"add", "M\u00FCller", "SPRACHE", "en"}}) {
            const Finished run = upctl(writer, file, change);
            ASSERT_EQ(run.status, 0) << run.err;
        }
        for (const Environment& reader : all) {
            SCOPED_TRACE(std::string("read under ") + reader.name);
            // The two German entries were written under different spellings of user and key. They
            // must have joined in one key, whose values come out one per line in ordinal order.
            struct Read {
                const char* user;
                const char* key;
                const char* values;
            } const reads[] = {
                {"alice", "color", "Blue\n"},
                {"Alice", "COLOR", "Blue\n"},
                {"m\u00FCller", "sprache", "de\nen\n"},
                {"M\u00DCLLER", "Sprache", "de\nen\n"},
            };
            for (const Read& read : reads) {
                const Finished run = upctl(reader, file, {"read", read.user, read.key});
                EXPECT_EQ(run.status, 0) << read.user << ": " << run.err;
                EXPECT_EQ(run.out, read.values) << read.user;
            }
            const Finished exported = upctl(reader, file, {"export", "--json"});
            ASSERT_EQ(exported.status, 0) << exported.err;
            // The whole object is compared, so an extra user left under another spelling fails
            // here even if the reads above succeeded.
            const nlohmann::json users = nlohmann::json::parse(exported.out).at("users");
            EXPECT_EQ(users, nlohmann::json::parse(R"({"alice": {"color": ["Blue"]},
                                                       "m\u00fcller": {"sprache": ["de", "en"]}})"));
        }
    }
}

}  // namespace
