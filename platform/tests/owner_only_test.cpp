// Owner-only files on Windows: the access list that open_append_owner_only gives a new file (on
// Linux the trace and SQLite suites check the mode bits of the files they create).
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder of the test's own, removed with everything in it.
class OwnerOnlyFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name keep runs side by side, and the tests of one run, out
        // of each other's folders.
        folder_ = fs::temp_directory_path() /
                  ("platform_owner_only_" + std::to_string(::GetCurrentProcessId()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so leftovers under the same name go first. With
        // something still there, create_directories would return false and the assertion would
        // stop the test.
        fs::remove_all(folder_);
        ASSERT_TRUE(fs::create_directories(folder_));
    }
    void TearDown() override
    {
        // With an error_code the removal reports failure instead of throwing, so a file that
        // cannot be deleted does not turn a finished test into an error.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string path_of(const char* name) const { return (folder_ / name).string(); }

    fs::path folder_;
};

// Deleter for what the Windows security calls hand out from the local heap: descriptors and access
// lists must go back through LocalFree, not delete. unique_ptr does not call it for a null
// pointer.
struct LocalFreer {
    void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};

// The calling user's identity, copied out of the process token.
std::unique_ptr<unsigned char[]> current_user(PSID& sid)
{
    // Stays null on each failing path, and that is what IsOwnerOnly tests before it uses the
    // identity.
    sid = nullptr;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    // The size is asked for first: the call without a buffer fails by design but writes the number
    // of bytes needed into size. A TOKEN_USER varies in length because the SID it points to is
    // stored behind it.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<unsigned char[]>(size);
    const bool ok = ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size) != 0;
    ::CloseHandle(token);
    if (!ok) return nullptr;
    // The SID lies inside the buffer and is not a copy, so the caller has to hold the returned
    // buffer for as long as it uses sid.
    sid = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
    return buffer;
}

// One entry granting the calling user everything, and nothing passed on from the folder.
::testing::AssertionResult IsOwnerOnly(const std::string& path)
{
    PSID user = nullptr;
    const auto user_buffer = current_user(user);
    if (user == nullptr) return ::testing::AssertionFailure() << "no user identity, error " << ::GetLastError();

    std::wstring wide(path.begin(), path.end());
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                 nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) return ::testing::AssertionFailure() << "no access list, error " << status;
    // dacl points into the descriptor, so this owner has to outlive every check below. It also
    // frees the descriptor on the early returns.
    const std::unique_ptr<void, LocalFreer> owned(descriptor);

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorControl(descriptor, &control, &revision))
        return ::testing::AssertionFailure() << "no descriptor control, error " << ::GetLastError();
    // The protected bit means that entries of the parent folder are not merged in. Without this
    // check a single entry that came down from the folder could pass for one set on the file.
    if ((control & SE_DACL_PROTECTED) == 0) return ::testing::AssertionFailure() << "the access list takes inherited entries";
    // Has to come before AceCount is read, which would go through the null pointer. A null list is
    // not an empty one: null grants everything, empty grants nothing.
    if (dacl == nullptr) return ::testing::AssertionFailure() << "a null access list lets everybody in";
    if (dacl->AceCount != 1) return ::testing::AssertionFailure() << dacl->AceCount << " entries, not one";

    void* entry = nullptr;
    if (!::GetAce(dacl, 0, &entry)) return ::testing::AssertionFailure() << "no entry, error " << ::GetLastError();
    // Every kind of entry begins with the same header, so the type is read through it first. The
    // cast to ACCESS_ALLOWED_ACE below holds for that one type; others may lay out their fields
    // differently.
    const auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
        return ::testing::AssertionFailure() << "entry of type " << static_cast<int>(header->AceType);
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // SidStart is the first word of a SID stored in the entry itself, so its address serves as the
    // SID pointer. The const_cast is there because EqualSid takes a non-const pointer; it changes
    // nothing.
    if (!::EqualSid(const_cast<DWORD*>(&allowed->SidStart), user))
        return ::testing::AssertionFailure() << "the entry is for somebody else";
    // Asks for all the bits of FILE_ALL_ACCESS together. A plain non-zero test would let an entry
    // through that grants, say, reading alone.
    if ((allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS)
        return ::testing::AssertionFailure() << "the owner is granted only " << allowed->Mask;
    return ::testing::AssertionSuccess();
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Wine keeps no access list with a file: it makes one up from the file's mode bits.
bool under_wine()
{
    // ntdll is loaded in every Windows process, so looking it up is enough and there is no
    // reference to release. Wine's own ntdll exports wine_get_version; the one of Windows does
    // not.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(OwnerOnlyFile, NewFilesGrantTheOwnerAloneEverything)
{
    const std::string appended = path_of("appended.log");
    const cf::platform::Outcome<cf::platform::file_handle> file = cf::platform::open_append_owner_only(appended);
    ASSERT_NE(file.value, nullptr) << file.reason.text();
    // The 5 counts the bytes of the text with its newline and without the terminating zero, which
    // must not reach the file.
    EXPECT_TRUE(cf::platform::append(file.value, "line\n", 5));
    cf::platform::close_file(file.value);
    EXPECT_EQ(contents(appended), "line\n");
    const std::string created = path_of("created.db");
    const cf::platform::Outcome<bool> made = cf::platform::create_owner_only(created);
    ASSERT_TRUE(made.value) << made.reason.text();
    EXPECT_EQ(fs::file_size(created), 0u);

    // Placed after the checks of content and size so that those still run under Wine. GTEST_SKIP
    // leaves the test here.
    if (under_wine()) GTEST_SKIP() << "Wine does not keep the access lists of files";
    EXPECT_TRUE(IsOwnerOnly(appended));
    EXPECT_TRUE(IsOwnerOnly(created));
}

TEST_F(OwnerOnlyFile, AnExistingFileKeepsWhatItHoldsAndGrowsAtItsEnd)
{
    const std::string path = path_of("existing.log");
    {
        // The stream gives the file whatever access list the folder passes on, not the single
        // entry of a file made by the platform calls. The inner block closes it before
        // create_owner_only looks at it.
        std::ofstream earlier(path, std::ios::binary);
        earlier << "earlier\n";
    }
    const cf::platform::Outcome<bool> made = cf::platform::create_owner_only(path);
    ASSERT_TRUE(made.value) << made.reason.text();
    EXPECT_EQ(contents(path), "earlier\n");

    // Each line gets its own open and close, so the second round shows that a reopened file is
    // neither emptied nor written from its start: 8 bytes grow to 12, then to 16.
    for (const char* line : {"one\n", "two\n"}) {
        const cf::platform::Outcome<cf::platform::file_handle> file = cf::platform::open_append_owner_only(path);
        ASSERT_NE(file.value, nullptr) << file.reason.text();
        EXPECT_TRUE(cf::platform::append(file.value, line, std::char_traits<char>::length(line)));
        cf::platform::close_file(file.value);
    }
    EXPECT_EQ(contents(path), "earlier\none\ntwo\n");
}

TEST_F(OwnerOnlyFile, AFileInAMissingFolderFailsWithTheSystemsReason)
{
    const cf::platform::Outcome<cf::platform::file_handle> file =
        cf::platform::open_append_owner_only(path_of("missing\\trace.log"));
    EXPECT_EQ(file.value, nullptr);
    // rfind with position 0 can match at the start alone, so this is a prefix test. The words
    // after the number are left open, since the system's message may depend on its language.
    EXPECT_EQ(file.reason.text().rfind("error 3", 0), 0u) << file.reason.text();  // ERROR_PATH_NOT_FOUND

    const cf::platform::Outcome<bool> made = cf::platform::create_owner_only(path_of("missing\\profiles.db"));
    EXPECT_FALSE(made.value);
    EXPECT_EQ(made.reason.text().rfind("error 3", 0), 0u) << made.reason.text();
    // Neither call may make the missing parent folder on its way to failing.
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

// What is not a plain file on a disk is refused before a byte goes in: a device (but NUL for a
// trace), a folder, and a link (a reparse point), which would lead the lines or the database wherever it points.
TEST_F(OwnerOnlyFile, WhatIsNoFileOnADiskIsRefused)
{
    const std::string folder = path_of("folder");
    ASSERT_TRUE(fs::create_directory(folder));
    // The refusal starts with the path just as it was passed in, which lets the whole text be
    // compared.
    EXPECT_EQ(cf::platform::check_owner_only(folder).reason.text(), folder + " is not a regular file");
    EXPECT_EQ(cf::platform::create_owner_only(folder).reason.text(), folder + " is not a regular file");
    EXPECT_EQ(cf::platform::check_owner_only("NUL").reason.text(), "NUL is not a regular file");
    // The one device a trace may go to: it keeps nothing.
    const cf::platform::Outcome<cf::platform::file_handle> nowhere = cf::platform::open_append_owner_only("NUL");
    ASSERT_NE(nowhere.value, nullptr) << nowhere.reason.text();
    EXPECT_TRUE(cf::platform::append(nowhere.value, "gone\n", 5));
    cf::platform::close_file(nowhere.value);

    const std::string target = path_of("target.log");
    const std::string link = path_of("link.log");
    {
        // The unnamed stream closes at the end of the statement, so the text is on disk before the
        // link is made.
        std::ofstream(target, std::ios::binary) << "the target's own\n";
    }
    if (under_wine()) GTEST_SKIP() << "Wine shows its links as the files they point to, not as reparse points";
    if (!::CreateSymbolicLinkA(link.c_str(), target.c_str(), 0x2 /* unprivileged create */))
        GTEST_SKIP() << "symbolic links cannot be made here (developer mode or the privilege is needed)";
    const cf::platform::Outcome<cf::platform::file_handle> file = cf::platform::open_append_owner_only(link);
    EXPECT_EQ(file.value, nullptr);
    EXPECT_EQ(file.reason.text(), link + " is a symbolic link (a reparse point)");
    EXPECT_EQ(cf::platform::create_owner_only(link).reason.text(), link + " is a symbolic link (a reparse point)");
    // The target's text shows whether either call emptied or changed the file through the link.
    EXPECT_EQ(contents(target), "the target's own\n");
}

// A file that other accounts may write is refused, as a file anyone may write is on POSIX, and
// nothing goes into it: whoever may write it could change what a station reads back.
TEST_F(OwnerOnlyFile, AFileOthersMayWriteIsRefusedAndLeftAlone)
{
    const std::string path = path_of("shared.log");
    {
        std::ofstream(path, std::ios::binary) << "planted\n";
    }
    // Room for the longest SID there is, aligned because the bytes are used as a SID. world_size
    // goes in as the capacity and comes back as the length used.
    alignas(SID) unsigned char world[SECURITY_MAX_SID_SIZE] = {};
    DWORD world_size = sizeof world;
    ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, world, &world_size)) << ::GetLastError();
    const std::wstring wide(path.begin(), path.end());
    PACL held = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The list the file has now is fetched so that the new entry can be added to it. held points
    // into descriptor, which therefore has to live until SetEntriesInAclW has read it.
    ASSERT_EQ(::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &held,
                                      nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::unique_ptr<void, LocalFreer> owned(descriptor);
    EXPLICIT_ACCESS_W everyone{};
    everyone.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    // SET_ACCESS replaces what the list already says of this one trustee and keeps the other
    // entries, so the user's own access stays and the file can still be read back below.
    everyone.grfAccessMode = SET_ACCESS;
    everyone.grfInheritance = NO_INHERITANCE;
    everyone.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    everyone.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field carries a pointer to a SID, not a name, hence the cast.
    everyone.Trustee.ptstrName = reinterpret_cast<LPWSTR>(world);
    PACL shared = nullptr;
    ASSERT_EQ(::SetEntriesInAclW(1, &everyone, held, &shared), static_cast<DWORD>(ERROR_SUCCESS));
    // SetEntriesInAclW builds a new list in memory of its own, so it needs a second owner beside
    // the descriptor's.
    const std::unique_ptr<void, LocalFreer> shared_owned(shared);
    ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(wide.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, shared, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));

    // The three calls have to agree on one text, whether they look at, create or open the file.
    const std::string refused = path + " is writable by others";
    EXPECT_EQ(cf::platform::check_owner_only(path).reason.text(), refused);
    EXPECT_EQ(cf::platform::create_owner_only(path).reason.text(), refused);
    const cf::platform::Outcome<cf::platform::file_handle> file = cf::platform::open_append_owner_only(path);
    EXPECT_EQ(file.value, nullptr);
    EXPECT_EQ(file.reason.text(), refused);
    // Reached with a handle if the refusal failed: the expectations above let the test run on, and
    // an open handle could keep TearDown from deleting the file.
    if (file.value != nullptr) cf::platform::close_file(file.value);
    EXPECT_EQ(contents(path), "planted\n");
}

TEST_F(OwnerOnlyFile, PrivateFoldersAreNewEachTime)
{
    // Both strings start out equal and make_private_folder writes the chosen name back into its
    // argument, so the comparison below tells two made folders apart.
    std::string first = path_of("run-XXXXXX"), second = path_of("run-XXXXXX");
    ASSERT_TRUE(cf::platform::make_private_folder(first).value);
    ASSERT_TRUE(cf::platform::make_private_folder(second).value);
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_TRUE(fs::is_directory(second));
    EXPECT_TRUE(cf::platform::owned_by_user(first));
    EXPECT_TRUE(cf::platform::process_running(cf::platform::current_process_id()));
}

}  // namespace
