// The algorithm frame: family masks, the activity count that decides
// whether a pass runs, and the step-state re-sizing after chain changes.
#include "pgme_algorithm.h"

#include "pgm_device_index.h"
#include "sup_msg.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// An algorithm with a name and a family mask, as the real ones are built.
class NamedAlgorithm : public PGME_ALGORITHM {
public:
    NamedAlgorithm(PGME_PROGRAMMER* programmer, const std::vector<PGM_CHAIN_ELEMENT*>* chain, const char* name,
                   std::initializer_list<unsigned> families)
        : PGME_ALGORITHM(programmer, chain, nullptr, name, "test", "1.0", false)
    {
        for (unsigned family : families)
            set_family_mask(family);
    }
};

std::unique_ptr<PGM_CHAIN_ELEMENT> element_of(const char* part, unsigned op_mask, const char* file = "")
{
    auto element = std::make_unique<PGM_CHAIN_ELEMENT>(PGM_DEVICE_INDEX::lookup_device(part, nullptr));
    element->set_operation_mask(op_mask);
    element->set_file_path(FIO_PATH(file));
    return element;
}

TEST(FamilyMask, HoldsCodesUpToItsCapacity)
{
    PGME_FAMILY_MASK mask;
    mask.set_family_mask(0);
    mask.set_family_mask(77);
    mask.set_family_mask(79);
    mask.set_family_mask(80); // outside the set: ignored, no overrun
    EXPECT_TRUE(mask.is_set(0));
    EXPECT_TRUE(mask.is_set(77));
    EXPECT_TRUE(mask.is_set(79));
    EXPECT_FALSE(mask.is_set(78));
    EXPECT_FALSE(mask.is_set(80));
}

struct ActiveCase {
    const char* what;
    const char* algorithm;
    std::vector<unsigned> families;
    std::function<std::unique_ptr<PGM_CHAIN_ELEMENT>()> element;
    unsigned op_mask;
    bool qpfl_pass, npfl_pass;
    unsigned expected;
};

TEST(ActiveCount, RulesByAlgorithmAndElementKind)
{
    const std::vector<ActiveCase> cases = {
        {"accepted and masked", "SRAM", {7}, [] { return element_of("vr1k10", 0x01); }, 0x01, false, false, 1},
        {"accepted, not masked", "SRAM", {7}, [] { return element_of("vr1k10", 0x02); }, 0x01, false, false, 0},
        {"outside the family mask", "SRAM", {8}, [] { return element_of("vr1k10", 0x01); }, 0x01, false, false,
         0},
        {"unified-handled element", "SRAM", {7},
         [] {
             auto e = element_of("vr1k10", 0x01);
             e->set_unified_handled_flag(true);
             return e;
         },
         0x01, false, false, 0},
        {"requests the unified algorithm serves are cleared", "SRAM", {7},
         [] { return element_of("vr1k10", 0x800); }, 0xFFFFFFFF, false, false, 0},
        {"EKP algorithm ignores a plain element", "EKP", {7}, [] { return element_of("vr1k10", 0x01); }, 0x01,
         false, false, 0},
        {"device partitions below the flash pages count", "SRAM", {7},
         [] {
             auto e = element_of("vr1k10", 0);
             e->add_child(PGM_POF_BLOCK_PARTITION, "cfm", 0x02);
             e->add_child(PGM_POF_BLOCK_PARTITION, "flash", 0x01, 0, true);
             return e;
         },
         0x02, false, false, 1},
        {"flash-page partitions belong to the loader", "SRAM", {7},
         [] {
             auto e = element_of("vr1k10", 0);
             e->add_child(PGM_POF_BLOCK_PARTITION, "cfm", 0x02);
             e->add_child(PGM_POF_BLOCK_PARTITION, "flash", 0x01, 0, true);
             return e;
         },
         0x01, false, false, 0},
        {"Talvi SRAM image under SRAM", "SRAM", {77}, [] { return element_of("TALVI10", 0x01, "a.sof"); }, 0x01,
         false, false, 1},
        {"Talvi flash image counts partitions of map types 2, 4 and 8", "Talvi", {77},
         [] {
             auto e = element_of("TALVI10", 0, "a.pof");
             e->add_child(PGM_POF_BLOCK_PARTITION, "cfm", 0x01, 2);
             e->add_child(PGM_POF_BLOCK_PARTITION, "ufm", 0x01, 5);
             e->add_child(PGM_POF_BLOCK_PARTITION, "cfg", 0x01, 8);
             return e;
         },
         0x01, false, false, 2},
        {"loader element under a flash-loader pass counts pages from find_cfi_device_page", "PFL", {41},
         [] {
             auto e = element_of("vr1k10", 0);
             e->set_pfl(true);
             e->add_sec_device(PGM_DEVICE_INDEX::lookup_device("CFI_64Mb", nullptr));
             for (int i = 0; i < 5; ++i)
                 e->add_child(PGM_POF_BLOCK_PARTITION, "p", 0x01, 0, i >= 2);
             return e;
         },
         0x01, false, false, 3},
        {"PFL element is not a QPFL element", "QPFL", {41},
         [] {
             auto e = element_of("vr1k10", 0x01);
             e->set_pfl(true);
             return e;
         },
         0x01, true, false, 0},
        {"serial-flash-loader element under an ASC mask counts its flash", "SFL", {10},
         [] {
             auto e = element_of("vr1k10", 0);
             e->set_sfl(true);
             e->add_sec_device(PGM_DEVICE_INDEX::lookup_device("LORIXQ256", nullptr));
             e->add_child(PGM_POF_BLOCK_PARTITION, "flash", 0x01);
             return e;
         },
         0x01, false, false, 1},
    };
    for (const ActiveCase& c : cases) {
        SCOPED_TRACE(c.what);
        PGME_PROGRAMMER programmer;
        auto element = c.element();
        std::vector<PGM_CHAIN_ELEMENT*> chain{element.get()};
        NamedAlgorithm algorithm(&programmer, &chain, c.algorithm, {});
        for (unsigned family : c.families)
            algorithm.set_family_mask(family);
        EXPECT_EQ(algorithm.n_active(c.op_mask, c.qpfl_pass, c.npfl_pass, DEFAULT_STATE), c.expected);
        EXPECT_EQ(programmer.get_device_processed(), c.expected != 0);
    }
}

TEST(ActiveCount, LoaderElementWithTwoChildrenReportsAndFallsBackToTheFamily)
{
    PGME_PROGRAMMER programmer;
    auto element = element_of("vr1k10", 0x01);
    element->set_sfl(true);
    element->add_child(PGM_POF_BLOCK_PARTITION, "a", 0x01);
    element->add_child(PGM_POF_BLOCK_PARTITION, "b", 0x01);
    std::vector<PGM_CHAIN_ELEMENT*> chain{element.get()};
    NamedAlgorithm algorithm(&programmer, &chain, "SFL", {10, 7});
    MSG_CAPTURE_SINK sink;
    EXPECT_EQ(algorithm.n_active(0x01, false, false, DEFAULT_STATE), 1u);
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].text, "element->get_n_children() == 1");
}

TEST(ActiveCount, ProcessedFlagIsNeverCleared)
{
    PGME_PROGRAMMER programmer;
    auto element = element_of("vr1k10", 0x01);
    std::vector<PGM_CHAIN_ELEMENT*> chain{element.get()};
    NamedAlgorithm algorithm(&programmer, &chain, "SRAM", {7});
    EXPECT_EQ(algorithm.n_active(0x01, false, false, 0), 1u);
    EXPECT_EQ(algorithm.n_active(0x02, false, false, 0), 0u);
    EXPECT_TRUE(programmer.get_device_processed());
}

TEST(StepState, ShiftsWithInsertedAndRemovedElements)
{
    PGME_PROGRAMMER programmer;
    auto a = element_of("vr1k10", 1), b = element_of("vr1k10", 1), c = element_of("vr1k10", 1);
    std::vector<PGM_CHAIN_ELEMENT*> chain{a.get(), b.get(), c.get()};
    NamedAlgorithm algorithm(&programmer, &chain, "SRAM", {7});
    for (unsigned i = 0; i < 3; ++i)
        algorithm.get_op_mask()[i].set_flag(i + 1, true); // entry i carries flag i + 1

    chain.erase(chain.begin()); // the first element left the chain
    ASSERT_TRUE(algorithm.shift_element_setting_by_index(1, true));
    EXPECT_TRUE(algorithm.get_op_mask()[0].get_flag(2));
    EXPECT_TRUE(algorithm.get_op_mask()[1].get_flag(3));

    chain.push_back(a.get()); // inserting at the last index is refused
    EXPECT_FALSE(algorithm.shift_element_setting_by_index(2, false));
    ASSERT_TRUE(algorithm.shift_element_setting_by_index(1, false));
    EXPECT_TRUE(algorithm.get_op_mask()[0].get_flag(2));
    EXPECT_EQ(algorithm.get_op_mask()[1].bytes[0], 0);
    EXPECT_TRUE(algorithm.get_op_mask()[2].get_flag(3));
}

TEST(Stubs, UndefinedStepsReportAndFail)
{
    PGME_PROGRAMMER programmer;
    std::vector<PGM_CHAIN_ELEMENT*> chain;
    NamedAlgorithm algorithm(&programmer, &chain, "SRAM", {});
    MSG_CAPTURE_SINK sink;
    EXPECT_FALSE(algorithm.program(0));
    EXPECT_EQ(algorithm.read_id_code(0, true, true), 0u);
    EXPECT_EQ(algorithm.get_cfi_string(0), "");
    ASSERT_EQ(sink.records().size(), 3u);
    for (const MSG_RECORD& r : sink.records()) {
        EXPECT_EQ(r.kind, MSG_RECORD::INTERNAL_ERROR);
        EXPECT_EQ(r.text, "virtual function not defined");
        EXPECT_EQ(r.module, "PGME");
    }
}

} // namespace
