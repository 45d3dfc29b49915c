// The package in a program that links the extension: static registration,
// registration into the interpreter Tcl names; and the argument tables' hash.
#include "tcl_fixture.h"
#include "ztl_hash.h"

#include <string>
#include <vector>

namespace {

using StaticPackage = TclInterpTest;

TEST_F(StaticPackage, LinkedProgramsLoadItUnderItsStaticName)
{
    EXPECT_EQ(eval("load {} Pgmtcl"), "0:");
    EXPECT_EQ(eval("package provide ::borvane::pgmtcl"), "0:1.0");
    EXPECT_EQ(eval("lsort [info commands pgmtcl_*]"), "0:pgmtcl_end_pct pgmtcl_send_command pgmtcl_start_pct");
    EXPECT_EQ(eval("pgmtcl_end_pct"), "0:");
}

TEST_F(StaticPackage, RegistrationGoesToTheInterpreterThatLoads)
{
    Tcl_Interp* other = Tcl_CreateInterp();
    ztcl_set_interpreter(other);
    EXPECT_EQ(eval("load {} Pgmtcl"), "0:");
    EXPECT_EQ(eval("llength [info commands pgmtcl_*]"), "0:3");
    ASSERT_EQ(Tcl_Eval(other, "info commands pgmtcl_*"), TCL_OK);
    EXPECT_STREQ(Tcl_GetStringResult(other), "");
    Tcl_DeleteInterp(other);
    EXPECT_EQ(ztcl_get_interpreter(), interp) << "the loading interpreter stays current";
    Tcl_DeleteInterp(interp);
    EXPECT_EQ(ztcl_get_interpreter(), nullptr) << "a deleted interpreter is no longer current";
    interp = Tcl_CreateInterp();
}

typedef ZTL_HASH<const char*, int, ZTL_CSTR_OPS> Hash;

TEST(ArgumentHash, HashOfAKeyAndItsBucket)
{
    EXPECT_EQ(ZTL_CSTR_OPS::hash("h"), 104u);
    EXPECT_EQ(ZTL_CSTR_OPS::hash("h") % Hash::INITIAL_BUCKETS, 43u);
    // h = 104, then 104 ^ ((104 << 5) + (104 >> 2) + 'e') = 104 ^ 3455
    EXPECT_EQ(ZTL_CSTR_OPS::hash("he"), 104u ^ 3455u);
    EXPECT_EQ(ZTL_CSTR_OPS::hash(""), 0u);
}

TEST(ArgumentHash, EntriesCollisionsAndLookups)
{
    // Keys are not copied: they live here for the table's life.
    std::vector<std::string> keys;
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b)
            keys.push_back(std::string(1, a) + b);
    std::string same_bucket;
    for (const std::string& key : keys)
        if (ZTL_CSTR_OPS::hash(key.c_str()) % 61 == 43) {
            same_bucket = key;
            break;
        }
    ASSERT_FALSE(same_bucket.empty());

    Hash hash;
    EXPECT_EQ(hash.bucket_count(), 61u);
    hash["h"] = 1;
    EXPECT_EQ(hash.collision_count(), 0u);
    hash[same_bucket.c_str()] = 2;
    EXPECT_EQ(hash.collision_count(), 1u);
    EXPECT_EQ(hash.entry_count(), 2u);
    std::string h_copy = "h";
    EXPECT_EQ(hash[h_copy.c_str()], 1) << "keys compare by text";
    EXPECT_EQ(hash.entry_count(), 2u);
    ASSERT_NE(hash.find(same_bucket.c_str()), nullptr);
    EXPECT_EQ(*hash.find(same_bucket.c_str()), 2);
    EXPECT_EQ(hash.find("x"), nullptr);
    EXPECT_EQ(hash.find(""), nullptr);

    hash.resize(48); // (48 / 4) * 5 = 60 buckets fit in 61
    EXPECT_EQ(hash.bucket_count(), 61u);
}

TEST(ArgumentHash, GrowsPastFourFifthsAndKeepsEveryEntry)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 200; ++i)
        keys.push_back("key" + std::to_string(i));
    Hash hash;
    for (int i = 0; i < 200; ++i)
        hash[keys[i].c_str()] = i;
    EXPECT_EQ(hash.entry_count(), 200u);
    EXPECT_GE(hash.bucket_count(), 250u);
    for (int i = 0; i < 200; ++i) {
        const int* value = hash.find(keys[i].c_str());
        ASSERT_NE(value, nullptr) << keys[i];
        EXPECT_EQ(*value, i);
    }
}

} // namespace
