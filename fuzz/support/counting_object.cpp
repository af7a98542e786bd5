/*
 * Counts the live CountingObject instances in constructor and destructor, so the count falls back
 * once references are released.
 */
#include "fuzz/support/counting_object.h"

namespace fuzz {
namespace {
int g_live = 0;
}

CountingObject* CountingObject::create()
{
    return cf::make<CountingObject>().detach();
}

int CountingObject::live() noexcept
{
    return g_live;
}

CountingObject::CountingObject() noexcept
{
    ++g_live;
}

CountingObject::~CountingObject()
{
    --g_live;
}

}  // namespace fuzz
