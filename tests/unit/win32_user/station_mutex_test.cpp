// Named mutexes of the window station: one holder at a time per name, whoever holds
// another object of the name (in this process or another) waits or times out, and a
// holder that goes lets go.
#include "user_test_support.h"

#include "platform/win32/station_mutex.h"
#include "platform/win32/win_errors.h"
#include "platform/win32/win_events.h"

namespace kalix::win32::testing {
namespace {

using StationMutexTest = UserTest;

TEST_F(StationMutexTest, OneHolderPerNameUntilItReleasesOrGoes) {
    DWORD error = 0;
    auto first = KxStationMutex::Open(u"kalix-test-mutex", &error);
    auto second = KxStationMutex::Open(u"kalix-test-mutex", &error);
    auto other = KxStationMutex::Open(u"kalix-other-mutex", &error);
    ASSERT_TRUE(first && second && other) << error;

    EXPECT_EQ(first->Acquire(0), WAIT_OBJECT_0);
    EXPECT_EQ(first->Acquire(0), WAIT_OBJECT_0) << "a holder asking again holds it still";
    EXPECT_EQ(second->Acquire(0), WAIT_TIMEOUT);
    EXPECT_EQ(second->Acquire(20), WAIT_TIMEOUT);
    EXPECT_EQ(other->Acquire(0), WAIT_OBJECT_0) << "another name is another mutex";

    first->Release();
    EXPECT_EQ(second->Acquire(0), WAIT_OBJECT_0);
    EXPECT_EQ(first->Acquire(0), WAIT_TIMEOUT);
    second.reset(); // a holder that goes lets go
    EXPECT_EQ(first->Acquire(INFINITE), WAIT_OBJECT_0);
}

TEST_F(StationMutexTest, NamesThatCannotBeObjectsAreRefused) {
    for (const std::u16string& name :
         {std::u16string(), std::u16string(200, u'x'), std::u16string(1, u'\xD800')}) {
        DWORD error = 0;
        EXPECT_EQ(KxStationMutex::Open(name, &error), nullptr);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_NAME));
    }
}

} // namespace
} // namespace kalix::win32::testing
