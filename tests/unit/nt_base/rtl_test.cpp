// Types, counted strings, lists, tags and interlocked results as drivers rely on them.
#include "tests/unit/nt_base/kernel_fixture.h"

namespace kalix::nt::test {
namespace {

// The first character sits in the lowest byte: 'Q' 0x51, 'e' 0x65, 'l' 0x6C, '5' 0x35, read from
// low to high.
static_assert(KX_TAG("Qel5") == 0x356C6551u, "first character in the low byte");
// Drivers rely on 2-byte WCHAR and 4-byte LONG and ULONG on every host, with ULONG_PTR holding an
// 8-byte pointer.
static_assert(sizeof(WCHAR) == 2 && sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(ULONG_PTR) == 8);
// Warning statuses are negative and fail NT_SUCCESS, while STATUS_PENDING counts as success.
static_assert(STATUS_BUFFER_OVERFLOW < 0 && !NT_SUCCESS(STATUS_BUFFER_OVERFLOW) &&
              NT_SUCCESS(STATUS_PENDING));

TEST(NtTypes, LargeIntegerHalvesAreLittleEndian) {
    LARGE_INTEGER value;
    value.QuadPart = -2; // 0xFFFFFFFF'FFFFFFFE
    // LowPart holds the low 32 bits, and HighPart holds the signed high half, which is -1 here.
    EXPECT_EQ(value.LowPart, 0xFFFFFFFEu);
    EXPECT_EQ(value.HighPart, -1);
    // Setting the high half through u to 1 turns the value into 0x1'FFFFFFFE.
    value.u.HighPart = 1;
    EXPECT_EQ(value.QuadPart, 0x1FFFFFFFEll);
}

TEST(NtTypes, TagTextAndStatusNames) {
    char text[5];
    KxTagText(KX_TAG("PcCr"), text);
    EXPECT_STREQ(text, "PcCr");
    KxTagText(0x00016151u, text); // 'Q', 'a', 0x01, 0x00
    // Bytes that are not printable characters show as '?', so both 0x01 and 0x00 become '?'.
    EXPECT_STREQ(text, "Qa??");
    EXPECT_STREQ(KxStatusName(STATUS_MORE_PROCESSING_REQUIRED), "STATUS_MORE_PROCESSING_REQUIRED");
    EXPECT_STREQ(KxStatusName(STATUS_DEVICE_BUSY), "STATUS_DEVICE_BUSY");
    // An unknown status code has no name and returns null.
    EXPECT_EQ(KxStatusName(static_cast<NTSTATUS>(0xC0FFEE00u)), nullptr);
}

TEST(NtStrings, InitAndConstantStringsCountBytesWithoutTheTerminator) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"QEL_Wave1");
    // Nine UTF-16 units × 2 bytes give Length 18; MaximumLength adds the 2-byte terminator for 20.
    EXPECT_EQ(s.Length, 18);
    EXPECT_EQ(s.MaximumLength, 20);
    const UNICODE_STRING constant = RTL_CONSTANT_STRING(u"QEL_Wave1");
    EXPECT_EQ(constant.Length, 18);
    EXPECT_EQ(constant.MaximumLength, 20);
    EXPECT_TRUE(RtlEqualUnicodeString(&s, &constant, FALSE));
    // A null source gives an empty string with a null buffer.
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.Buffer, nullptr);
}

TEST(NtStrings, CompareFoldsAsciiOnlyWhenAsked) {
    const UNICODE_STRING lower = RTL_CONSTANT_STRING(u"kalix16");
    const UNICODE_STRING upper = RTL_CONSTANT_STRING(u"KALIX16");
    const UNICODE_STRING prefix = RTL_CONSTANT_STRING(u"KALIX");
    // With TRUE the two cases compare equal; with FALSE they differ.
    EXPECT_TRUE(RtlEqualUnicodeString(&lower, &upper, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&lower, &upper, FALSE));
    // A prefix compares lower than the longer string; with case kept, 'k' (0x6B) is above 'K'
    // (0x4B), so lower compares greater.
    EXPECT_LT(RtlCompareUnicodeString(&prefix, &upper, FALSE), 0);
    EXPECT_GT(RtlCompareUnicodeString(&lower, &upper, FALSE), 0);
}

TEST(NtStrings, AppendRefusesWhatDoesNotFitAndLeavesTheDestination) {
    WCHAR buffer[8] = {};
    // The capacity is sizeof buffer, 16 bytes or 8 WCHARs, and Length starts at 0.
    UNICODE_STRING destination{0, sizeof buffer, buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&destination, u"Qel"), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&destination, u"Mix"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"QelMix");
    // "er12" would raise Length from 12 to 20 bytes, past 16, so it is refused and both Length and
    // the buffer stay as they were.
    EXPECT_EQ(RtlAppendUnicodeToString(&destination, u"er12"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(destination.Length, 12);
    EXPECT_EQ(std::u16string(buffer), u"QelMix");
    // Exactly full: no room for a terminator, none written past the buffer.
    EXPECT_EQ(RtlAppendUnicodeToString(&destination, u"ab"), STATUS_SUCCESS);
    // 12 + 4 = 16 bytes fills the buffer exactly.
    EXPECT_EQ(destination.Length, 16);
}

TEST(NtStrings, CopyCutsToTheDestinationCapacity) {
    WCHAR buffer[4];
    UNICODE_STRING destination{0, sizeof buffer, buffer};
    const UNICODE_STRING source = RTL_CONSTANT_STRING(u"Kalix16");
    RtlCopyUnicodeString(&destination, &source);
    // An 8-byte capacity holds 4 of the 7 characters, and no terminator is written, so exactly 4
    // units are compared.
    EXPECT_EQ(destination.Length, sizeof buffer);
    EXPECT_EQ(std::u16string(buffer, 4), u"Kali");
}

TEST(NtStringsDeathTest, TooLongForAUnicodeStringIsABugcheck) {
    // 40,000 characters are 80,000 bytes, beyond what the 16-bit Length field can hold (at most
    // 65,535).
    std::u16string huge(40000, u'x');
    UNICODE_STRING s;
    EXPECT_DEATH(RtlInitUnicodeString(&s, huge.c_str()), "longer than a UNICODE_STRING can count");
}

TEST(NtLists, InsertRemoveKeepsOrder) {
    struct Item {
        int value;
        LIST_ENTRY link;
    };
    LIST_ENTRY head;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    Item a{1, {}}, b{2, {}}, c{3, {}};
    // b and c go to the tail, then a to the head, giving the order a, b, c.
    InsertTailList(&head, &b.link);
    InsertTailList(&head, &c.link);
    InsertHeadList(&head, &a.link);
    // RemoveEntryList returns whether the list became empty; removing b leaves a and c, so the
    // result is FALSE.
    EXPECT_FALSE(RemoveEntryList(&b.link));
    // CONTAINING_RECORD maps the removed link back to its Item.
    EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Item, link)->value, 1);
    EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Item, link)->value, 3);
    EXPECT_TRUE(IsListEmpty(&head));
}

TEST(NtInterlocked, ResultsFollowTheWindowsConventions) {
    volatile LONG v = 5;
    // Increment and decrement return the new value, while exchange and exchange-add return the old
    // one.
    EXPECT_EQ(InterlockedIncrement(&v), 6);                 // new value
    EXPECT_EQ(InterlockedDecrement(&v), 5);                 // new value
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);               // old value
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);            // old value
    // The comperand 11 does not match the current 12, so nothing is stored and 12 is returned.
    EXPECT_EQ(InterlockedCompareExchange(&v, 100, 11), 12); // no match: unchanged
    EXPECT_EQ(v, 12);
    EXPECT_EQ(InterlockedCompareExchange(&v, 100, 12), 12);
    EXPECT_EQ(v, 100);
    // Or returns the old 100 and stores 100|3 = 103; And then returns 103 and stores 103&2 = 2.
    EXPECT_EQ(InterlockedOr(&v, 0x3), 100);
    EXPECT_EQ(InterlockedAnd(&v, 0x2), 103);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(InterlockedDecrement(&v), 1);
    EXPECT_EQ(InterlockedDecrement(&v), 0);
    // LONG is signed, so decrementing from 0 gives -1.
    EXPECT_EQ(InterlockedDecrement(&v), -1);

    int target = 0;
    PVOID slot = nullptr;
    // The slot is null and matches the null comperand, so &target is stored and the old null is
    // returned; the next call no longer matches and returns &target without changing it.
    EXPECT_EQ(InterlockedCompareExchangePointer(&slot, &target, nullptr), nullptr);
    EXPECT_EQ(InterlockedCompareExchangePointer(&slot, nullptr, nullptr), &target);
    EXPECT_EQ(InterlockedExchangePointer(&slot, nullptr), &target);
    EXPECT_EQ(slot, nullptr);
}

} // namespace
} // namespace kalix::nt::test
