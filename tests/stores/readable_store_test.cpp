// What an administrator sees of the SQLite file with the sqlite3 shell's SQL (the view
// profiles) is what `upctl export --json` shows: every user, key and value alike.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Entry = std::tuple<std::string, std::string, std::string>;  // user, key, value ("\x1e": none)
// Stands for "nothing here" and has to differ from the empty string, which is a real value in this
// test.
const std::string kNone = "\x1e";

// Makes one shell word. Inside single quotes only the quote itself is special, so it closes the
// word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& word)
{
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class ReadableStore : public ::testing::Test {
protected:
    ReadableStore()
    {
        std::random_device random;
        folder_ = std::filesystem::temp_directory_path() / ("readable-store-" + std::to_string(random()));
        std::filesystem::create_directories(folder_);
    }
    ~ReadableStore() override
    {
        std::error_code ignored;
        // The overload with an error code doesn't throw for a failed removal, which matters in a
        // destructor.
        std::filesystem::remove_all(folder_, ignored);
    }

    // upctl on the test's file; standard output, or a test failure when it did not succeed.
    std::string upctl(const std::vector<std::string>& args)
    {
        // Each argument is quoted on its own, so quotes, semicolons and line breaks in the test
        // data reach the program unchanged by the shell.
        std::string command = quoted(UPCTL_PROGRAM) + " --db " + quoted(db()) + " --context Plant1";
        for (const std::string& arg : args) command += ' ' + quoted(arg);
        const std::string out = (folder_ / "out").string();
        command += " >" + quoted(out) + " 2>/dev/null";
        // A failure is recorded but doesn't stop the test; whatever was written is still returned.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(out, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string db() const { return (folder_ / "profiles.db").string(); }

private:
    std::filesystem::path folder_;
};

// Opens the file read-only, so a missing file is reported and not created. As a set, the result
// ignores row order and repeated rows.
std::set<Entry> view_entries(const std::string& file)
{
    std::set<Entry> out;
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    if (sqlite3_prepare_v2(db, "SELECT user, key, value FROM profiles WHERE context = 'Plant1'", -1, &statement,
                           nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
        auto column = [&](int i) {
            // SQLite gives a null pointer for NULL, which becomes kNone. The text is copied at
            // once because the next step invalidates the pointer.
            const unsigned char* text = sqlite3_column_text(statement, i);
            return text == nullptr ? kNone : std::string(reinterpret_cast<const char*>(text));
        };
        while (sqlite3_step(statement) == SQLITE_ROW) out.insert({column(0), column(1), column(2)});
    }
    (void)sqlite3_finalize(statement);
    (void)sqlite3_close(db);
    return out;
}

std::set<Entry> exported_entries(const std::string& json_text)
{
    std::set<Entry> out;
    const nlohmann::json users = nlohmann::json::parse(json_text).at("users");
    for (const auto& [user, keys] : users.items()) {
        // A user without keys and a key without values each give one entry with kNone in the open
        // places, to match the view's NULL columns.
        if (keys.empty()) out.insert({user, kNone, kNone});
        for (const auto& [key, values] : keys.items()) {
            if (values.empty()) out.insert({user, key, kNone});
            for (const auto& value : values) out.insert({user, key, value.get<std::string>()});
        }
    }
    return out;
}

TEST_F(ReadableStore, TheViewShowsWhatExportShows)
{
    const std::vector<std::vector<std::string>> changes = {
        {"add", "alice", "color", "Blue", "Red"},
        {"add", "ALICE", "Size", "L"},
        {"add", "bob", "shortcuts", "Ctrl+S; save", "Ctrl+Q \"quit\"", "'); DROP TABLE users; --", "back\\slash"},
        {"add", "Zo\xC3\xAB", "greeting", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", ""},
        {"add", "M\xC3\x9CLLER", "note", "tab\there", "line\nbreak"},
        // The one-string remove of a key's last value leaves the key without values.
        {"add", "carol", "empty", "gone"},
        {"remove", "carol", "empty", "gone"},
    };
    // Order matters: carol's value must be added before it can be removed. Each change is a
    // separate run of the program, so the state passes between them only through the file.
    for (const auto& change : changes) (void)upctl(change);

    const std::set<Entry> exported = exported_entries(upctl({"export", "--json"}));
    const std::set<Entry> shown = view_entries(db());
    EXPECT_EQ(shown, exported);
    EXPECT_EQ(shown.count({"m\xC3\xBCller", "note", "line\nbreak"}), 1u) << "names are shown folded";
    EXPECT_EQ(shown.count({"carol", "empty", kNone}), 1u) << "a key without values";
    // alice has 3 entries, since ALICE folds into her, bob 4, Zoë 2, Müller 2 and carol 1 for her
    // emptied key: 12.
    EXPECT_EQ(shown.size(), 12u);
}

}  // namespace
