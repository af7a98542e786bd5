// A commit whose COMMIT statement fails: the plug-in asks the file whether the commit is stored,
// by the commit's identity, and answers by what it finds. The failure comes from a file system
// shim in this process: the plug-in opens its files through the process's default file system
// of the one SQLite library they share, and the shim fails the journal's delete once, the step
// at which a rollback-journal commit is made.
#include <atomic>
#include <cstring>
#include <iterator>
#include <string>

#include <sqlite3.h>

#include "plugins/sqlite/tests/sqlite_fixture.h"

namespace sqlite_test {
namespace {

using support::Str;

enum class JournalDelete {
    as_asked,
    // The journal is gone but the call fails, as a network file system whose answer to the
    // delete was lost reports it: the commit is made.
    fails_once_deleted,
    // The call fails and the journal stays: it is hot, and the next reader rolls the commit back.
    fails_once_kept,
};

// While one lives, the process's default file system is SQLite's own with a journal delete
// that can be made to fail once. One per process: the callback knows the shim by its statics.
class FailingJournalDelete {
public:
    FailingJournalDelete()
    {
        real_ = sqlite3_vfs_find(nullptr);
        shim_ = *real_;
        shim_.zName = "cf-test-failing-journal-delete";
        shim_.xDelete = &delete_file;
        registered_ = real_ != nullptr && sqlite3_vfs_register(&shim_, 1) == SQLITE_OK;
    }
    ~FailingJournalDelete()
    {
        // The shim's storage stays: a connection opened through it keeps calling it.
        if (!registered_) return;
        (void)sqlite3_vfs_register(real_, 1);
        (void)sqlite3_vfs_unregister(&shim_);
    }
    FailingJournalDelete(const FailingJournalDelete&) = delete;
    FailingJournalDelete& operator=(const FailingJournalDelete&) = delete;

    bool registered() const noexcept { return registered_; }
    // The next delete of a journal fails as `how` says; failures() counts those that did.
    void arm(JournalDelete how) noexcept
    {
        failed_ = 0;
        armed_ = how;
    }
    int failures() const noexcept { return failed_.load(); }

private:
    static int delete_file(sqlite3_vfs*, const char* name, int sync_folder)
    {
        static constexpr char kJournal[] = "-journal";
        const std::size_t length = std::strlen(name);
        const bool journal =
            length >= sizeof kJournal - 1 && std::strcmp(name + length - (sizeof kJournal - 1), kJournal) == 0;
        const JournalDelete how = journal ? armed_.exchange(JournalDelete::as_asked) : JournalDelete::as_asked;
        if (how == JournalDelete::fails_once_kept) {
            ++failed_;
            return SQLITE_IOERR_DELETE;
        }
        const int deleted = real_->xDelete(real_, name, sync_folder);
        if (how == JournalDelete::fails_once_deleted && deleted == SQLITE_OK) {
            ++failed_;
            return SQLITE_IOERR_DELETE;
        }
        return deleted;
    }

    static inline sqlite3_vfs* real_ = nullptr;
    static inline sqlite3_vfs shim_{};
    static inline std::atomic<JournalDelete> armed_{JournalDelete::as_asked};
    static inline std::atomic<int> failed_{0};
    bool registered_ = false;
};

TEST_F(SqliteSourceTest, ACommitWhoseCommitStatementFailsIsAnsweredByWhatTheFileHolds)
{
    struct Case {
        const char* name;
        const char16_t* context;  // lower-case: its folded form is itself
        JournalDelete how;
        bool made;
    };
    const Case cases[] = {
        {"the journal deleted, the answer lost: made, and answered so", u"plant1", JournalDelete::fails_once_deleted,
         true},
        {"the journal kept: rolled back, a failure, the changes kept for the next commit", u"plant2",
         JournalDelete::fails_once_kept, false},
    };
    FailingJournalDelete shim;
    ASSERT_TRUE(shim.registered());
    const Users seeded{{u"alice", {{u"color", {u"blue"}}}}};
    const Users both{{u"alice", {{u"color", {u"blue"}}}}, {u"bob", {{u"size", {u"10"}}}}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Host host = host_with(c.context);
        ASSERT_EQ(add(host, c.context, u"alice", u"color", u"blue"), RESULT_OK);
        ASSERT_EQ(host->Commit(Str(c.context)), RESULT_OK) << failure_lines();
        ASSERT_EQ(add(host, c.context, u"bob", u"size", u"10"), RESULT_OK);
        trace->clear();

        shim.arm(c.how);
        EXPECT_EQ(host->Commit(Str(c.context)), c.made ? RESULT_OK : RESULT_FAIL) << failure_lines();
        EXPECT_EQ(shim.failures(), 1) << "the journal's delete did not fail once";
        if (c.made)
            EXPECT_TRUE(source_failures().empty()) << "a commit that was made is no failure: " << failure_lines();
        else
            EXPECT_TRUE(failure_traced({"CUserProfileSqliteSource::Save", utf8_path(database)}));
        EXPECT_TRUE(same_users(c.made ? both : seeded, stored_context(c.context).value_or(Users{})));
        EXPECT_EQ(read(host, c.context, u"bob", u"size"), Values{u"10"}) << "the host lost its change";

        // The next commit writes what was not made, once; after a commit that was made there is
        // nothing left to write.
        ASSERT_EQ(host->Commit(Str(c.context)), RESULT_OK) << failure_lines();
        EXPECT_TRUE(same_users(both, stored_context(c.context).value_or(Users{})));
        StoredFile file(database);
        const auto rows = file.rows("SELECT c.revision, (SELECT count(*) FROM revisions r WHERE r.context_id = c.id) "
                                    "FROM contexts c ORDER BY c.id");
        ASSERT_EQ(rows.size(), i + 1);
        EXPECT_EQ(rows[i], (StoredFile::Row{"2", "2"})) << "one revision per commit made, none twice";
        EXPECT_EQ(read(host_with(c.context), c.context, u"bob", u"size"), Values{u"10"});
    }
}

}  // namespace
}  // namespace sqlite_test
