// System services: the dictionary, string keys, environment and batch mode.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/QR7GROUP.h"

namespace {

// Insert answers 1 for a new key and 0 when it replaces the value of a present one, in which case
// the count does not grow. Values are bare pointers, so Locate is compared with the variables'
// addresses.
TEST(ZOTHashDico, InsertUnderPresentKeyReplacesValue) {
    ZOTHashDico dico(10);
    int a = 1, b = 2;
    EXPECT_EQ(dico.Insert(ZOTUnicodeString("QUEUE.A"), &a), 1);
    EXPECT_EQ(dico.Locate(ZOTUnicodeString("QUEUE.A")), &a);
    EXPECT_EQ(dico.Insert(ZOTUnicodeString("QUEUE.A"), &b), 0);
    EXPECT_EQ(dico.Locate(ZOTUnicodeString("QUEUE.A")), &b);
    EXPECT_EQ(dico.Count(), 1);
}

TEST(ZOTHashDico, KeysAreWholeCaseSensitiveTexts) {
    ZOTHashDico dico(10);
    // Left uninitialised on purpose: the dictionary is given addresses, and the test does not read
    // the integers.
    int v[4];
    dico.Insert(ZOTUnicodeString("Q"), &v[0]);
    dico.Insert(ZOTUnicodeString("q"), &v[1]);
    dico.Insert(ZOTUnicodeString("Q1"), &v[2]);
    dico.Insert(ZOTUnicodeString(""), &v[3]);
    EXPECT_EQ(dico.Locate(ZOTUnicodeString("Q")), &v[0]);
    EXPECT_EQ(dico.Locate(ZOTUnicodeString("q")), &v[1]);
    EXPECT_EQ(dico.Locate(ZOTUnicodeString("Q1")), &v[2]);
    EXPECT_EQ(dico.Locate(ZOTUnicodeString(nullptr)), &v[3]);  // null is the empty key
    EXPECT_EQ(dico.Locate(ZOTUnicodeString("Q2")), nullptr);
    EXPECT_EQ(dico.Count(), 4);
}

// A thousand keys go into a dictionary created with 10. Each must be new, and each must still lead
// to its own element afterwards, so growth may neither lose nor mix up entries.
TEST(ZOTHashDico, SizeIsOnlyAHint) {
    ZOTHashDico dico(10);
    static int values[1000];
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(dico.Insert(ZOTUnicodeString(("K" + std::to_string(i)).c_str()), &values[i]), 1);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(dico.Locate(ZOTUnicodeString(("K" + std::to_string(i)).c_str())), &values[i]);
    EXPECT_EQ(dico.Count(), 1000);
}

TEST(ZOTHashDico, RemoveGivesBackValueAndForgetsKey) {
    ZOTHashDico dico(10);
    int a = 0;
    dico.Insert(ZOTUnicodeString("A"), &a);
    EXPECT_EQ(dico.Remove(ZOTUnicodeString("A")), &a);
    EXPECT_EQ(dico.Locate(ZOTUnicodeString("A")), nullptr);
    // Removing an absent key answers null and leaves the count at 0 instead of going below it.
    EXPECT_EQ(dico.Remove(ZOTUnicodeString("A")), nullptr);
    EXPECT_EQ(dico.Count(), 0);
}

TEST(ZOTHashDico, ClearForgetsEveryKeyAndTheDictionaryStaysUsable) {
    ZOTHashDico dico(10);
    int values[3];
    dico.Insert(ZOTUnicodeString("A"), &values[0]);
    dico.Insert(ZOTUnicodeString("B"), &values[1]);
    dico.Clear();
    EXPECT_EQ(dico.Count(), 0);
    EXPECT_EQ(dico.Locate(ZOTUnicodeString("A")), nullptr);
    EXPECT_EQ(dico.Locate(ZOTUnicodeString("B")), nullptr);
    dico.Clear();  // an empty dictionary stays empty
    EXPECT_EQ(dico.Count(), 0);
    // The answer 1 shows that the cleared key counts as new; a leftover entry would have given 0.
    EXPECT_EQ(dico.Insert(ZOTUnicodeString("A"), &values[2]), 1);
    EXPECT_EQ(dico.Locate(ZOTUnicodeString("A")), &values[2]);
    EXPECT_EQ(dico.Count(), 1);
}

TEST(ZOTUnicodeString, KeepsItsOwnCopyOfTheText) {
    char buffer[] = "QUEUE.ONE";
    ZOTUnicodeString key(buffer);
    ZOTUnicodeString copy(key);
    ZOTUnicodeString assigned("x");
    assigned = key;
    // The buffer now reads "XXXXX.ONE". A string that pointed into it, or shared it with a copy,
    // would show the change.
    std::memcpy(buffer, "XXXXX", 5);
    EXPECT_STREQ(key.c_str(), "QUEUE.ONE");
    EXPECT_STREQ(copy.c_str(), "QUEUE.ONE");
    EXPECT_STREQ(assigned.c_str(), "QUEUE.ONE");
    EXPECT_EQ(key.Length(), 9);
    EXPECT_TRUE(key == copy);
    // One letter shorter is a different key, so equality covers the full length and not a common
    // prefix.
    EXPECT_FALSE(key == ZOTUnicodeString("QUEUE.ON"));
    assigned = assigned;  // self-assignment keeps the text
    EXPECT_STREQ(assigned.c_str(), "QUEUE.ONE");
    EXPECT_STREQ(ZOTUnicodeString(nullptr).c_str(), "");
}

TEST(ZOTGetEnv, ValueOrNullWhenUnset) {
    setenv("ZOT_FW_TEST_VAR", "value 1", 1);
    ASSERT_NE(ZOTGetEnv("ZOT_FW_TEST_VAR"), nullptr);
    EXPECT_STREQ(ZOTGetEnv("ZOT_FW_TEST_VAR"), "value 1");
    unsetenv("ZOT_FW_TEST_VAR");
    EXPECT_EQ(ZOTGetEnv("ZOT_FW_TEST_VAR"), nullptr);
    EXPECT_EQ(ZOTGetEnv(nullptr), nullptr);
}

TEST(ZOTGetBatchMode, OnlyANonEmptyValueOtherThanZeroMeansBatch) {
    struct Case {
        const char* value;  // null: unset
        int batch;
    };
    // "00" and a single blank mean batch, so the value is compared as text with "0" and not
    // converted to a number.
    const Case cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"yes", 1}, {"00", 1}, {" ", 1}};
    for (const Case& c : cases) {
        if (c.value == nullptr)
            unsetenv("ZOTCOM_BATCH");
        else
            setenv("ZOTCOM_BATCH", c.value, 1);
        // Both sides are reduced to zero or not zero, so any non-zero answer passes as batch.
        EXPECT_EQ(ZOTGetBatchMode() != 0, c.batch != 0) << "ZOTCOM_BATCH=" << (c.value ? c.value : "(unset)");
    }
    // The environment belongs to the whole process; without this, later tests would inherit the
    // last case's value.
    unsetenv("ZOTCOM_BATCH");
}

}  // namespace
