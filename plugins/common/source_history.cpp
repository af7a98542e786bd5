/*
 * Answers a request for a context's kept revisions with nested variant arrays: an outer array with
 * one element per record, each element itself an array of that record's fields. ReadRevisions
 * takes the context name, asks the store from within the owning source's administer and passes the
 * list to write_revisions, which has write_record fill each element. Owning handles hold the
 * arrays until they are complete, so that a throw on the way frees them.
 */
#include "plugins/common/source_history.h"

#include <climits>
#include <new>
#include <stdexcept>

#include "cf/cf_handles.hpp"
#include "framework/cxx/string_array.h"
#include "framework/cxx/text_of.h"

namespace profile_source {
namespace {

CFSTR new_string(const Text& text)
{
    // The length is passed as a signed 32-bit count, so a longer text must fail here rather than
    // be cut by the cast.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
    CFSTR made = nullptr;
    (void)CfCreateCFSTRfromWCHAR(text.data(), static_cast<int32_t>(text.size()), &made);
    return made;
}

cf::unique_array variant_array(std::size_t count)
{
    if (count > static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
    const CfSafeArrayBound bound{static_cast<uint32_t>(count), 0};
    cf::unique_array array(CfSafeArrayCreate(CF_VT_VARIANT, 1, &bound));
    if (!array) throw std::bad_alloc();
    return array;
}

// Each element is filled in place: the array owns what it holds from the first step on, so
// that a failure part way leaves nothing behind.
void write_record(const RevisionRecord& record, CfVariant* out)
{
    // `out` is an element of a newly made array, so it is written without clearing it first.
    cf::unique_array fields = variant_array(USERPROFILE_REVISION_FIELDS);
    {
        cf::array_access access(fields.get());
        auto* field = static_cast<CfVariant*>(access.data());
        if (!access.accessed() || field == nullptr) throw std::bad_alloc();
        field[USERPROFILE_REVISION_NUMBER].vt = CF_VT_I8;
        field[USERPROFILE_REVISION_NUMBER].v.i8 = static_cast<int64_t>(record.revision);
        field[USERPROFILE_REVISION_WRITER].v.str = new_string(record.writer_name);
        // The type is set only after this check, so that the field is never tagged as a string
        // while it holds null.
        if (field[USERPROFILE_REVISION_WRITER].v.str == nullptr) throw std::bad_alloc();
        field[USERPROFILE_REVISION_WRITER].vt = CF_VT_STRING;
        field[USERPROFILE_REVISION_TIME].vt = CF_VT_I8;
        field[USERPROFILE_REVISION_TIME].v.i8 = record.made_at_ms;
        field[USERPROFILE_REVISION_WHOLE].vt = CF_VT_I4;
        field[USERPROFILE_REVISION_WHOLE].v.i4 = record.whole ? 1 : 0;
        // For a whole record the users field stays empty, which a reader can tell from an array of
        // no names.
        if (!record.whole)
            cf::put_string_array(cf::string_array(record.users, new_string), &field[USERPROFILE_REVISION_USERS]);
    }
    out->vt = CF_VT_VARIANT | CF_VT_ARRAY;
    out->v.array = fields.detach();
}

}  // namespace

void write_revisions(const std::vector<RevisionRecord>& records, CfVariant* out)
{
    // Built completely before `out` is cleared: when memory runs out, the caller's variant is
    // still as it was.
    cf::unique_array list = variant_array(records.size());
    {
        cf::array_access access(list.get());
        auto* element = static_cast<CfVariant*>(access.data());
        if (!access.accessed() || (!records.empty() && element == nullptr)) throw std::bad_alloc();
        for (std::size_t i = 0; i < records.size(); ++i) write_record(records[i], &element[i]);
    }
    (void)CfVariantClear(out);
    out->vt = CF_VT_VARIANT | CF_VT_ARRAY;
    out->v.array = list.detach();
}

CFRESULT SourceHistory::ReadRevisions(CFSTR contextName, uint64_t after, uint32_t last, CfVariant* records,
                                      uint64_t* revision, bool* pruned) noexcept
{
    const cf::unique_string name(contextName);  // ours to destroy, on every path
    if (records == nullptr || revision == nullptr || pruned == nullptr) return RESULT_NULL_POINTER;
    return owner_.administer(operation_, [&] {
        const Text context = cf::text_of(name.get());
        if (context.empty()) throw std::invalid_argument("the context name is empty");
        std::optional<RevisionList> listed = store_.revisions_of(context, after, last);
        if (!listed) {
            *revision = 0;
            *pruned = false;
            // An unknown context still gets an array, of no elements, along with RESULT_NO_DATA.
            write_revisions({}, records);
            return RESULT_NO_DATA;
        }
        // This step can throw, so it comes before the two plain outputs are set.
        write_revisions(listed->records, records);
        *revision = listed->revision;
        *pruned = listed->pruned;
        return RESULT_OK;
    });
}

}  // namespace profile_source
