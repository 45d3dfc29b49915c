// Invariants of the device table: the engine and the simulated bench both
// build on it, so a duplicate name, an IDCODE two parts answer to, an opcode
// that does not fit its register or a family without a part shows up here
// rather than as a wrong device on a chain.
#include "devdb.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <strings.h>

namespace {

std::vector<const DEVDB_PART*> all_parts()
{
    std::vector<const DEVDB_PART*> parts;
    for (std::size_t i = 0; i < devdb_part_count(); ++i)
        parts.push_back(devdb_part(i));
    return parts;
}

bool identifiable(const DEVDB_PART* p) { return p->has_idcode && !(p->flags & DEVDB_PART_SHARED_IDCODE); }

std::vector<DEVDB_IDCODE> idcodes_of(const DEVDB_PART* p)
{
    std::vector<DEVDB_IDCODE> ids{{p->idcode, p->idcode_mask}};
    for (unsigned i = 0; i < p->n_alt_idcodes; ++i)
        ids.push_back(p->alt_idcodes[i]);
    return ids;
}

TEST(DeviceTable, NamesAndDeviceCodesAreUnique)
{
    std::set<unsigned> codes;
    const auto parts = all_parts();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_TRUE(codes.insert(parts[i]->device).second) << parts[i]->name;
        for (std::size_t j = i + 1; j < parts.size(); ++j)
            EXPECT_NE(strcasecmp(parts[i]->name, parts[j]->name), 0) << parts[i]->name;
    }
    EXPECT_EQ(devdb_part(devdb_part_count()), nullptr);
}

TEST(DeviceTable, NoReadIdcodeMatchesTwoIdentifiableParts)
{
    // Two entries can both accept some IDCODE exactly when they agree on the
    // bits both masks compare.
    std::vector<std::pair<const DEVDB_PART*, DEVDB_IDCODE>> entries;
    for (const DEVDB_PART* p : all_parts())
        if (identifiable(p))
            for (const DEVDB_IDCODE& id : idcodes_of(p))
                entries.push_back({p, id});
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            if (entries[i].first == entries[j].first)
                continue;
            const DEVDB_IDCODE a = entries[i].second, b = entries[j].second;
            EXPECT_NE((a.idcode ^ b.idcode) & a.mask & b.mask, 0u)
                << entries[i].first->name << " and " << entries[j].first->name;
        }
}

TEST(DeviceTable, IdcodesFollowTheJtagRules)
{
    for (const DEVDB_PART* p : all_parts()) {
        if (!p->has_idcode) {
            EXPECT_EQ(p->idcode, 0u) << p->name;
            continue;
        }
        EXPECT_GT(p->ir_length, 0u) << p->name;
        for (const DEVDB_IDCODE& id : idcodes_of(p)) {
            // Bit 0 of an IDCODE is 1 (a BYPASS register captures 0), and it
            // must take part in the compare.
            EXPECT_EQ(id.idcode & 1u, 1u) << p->name;
            EXPECT_EQ(id.mask & 1u, 1u) << p->name;
        }
    }
}

TEST(DeviceTable, EveryIdentifiablePartIsFoundByItsIdcodeAndOnlyThose)
{
    for (const DEVDB_PART* p : all_parts()) {
        if (!p->has_idcode)
            continue;
        const DEVDB_PART* found = devdb_find_part_by_idcode(p->idcode);
        if (identifiable(p)) {
            EXPECT_EQ(found, p) << p->name;
            // A version the mask ignores still finds the part.
            const unsigned ignored = ~p->idcode_mask;
            if (ignored) {
                EXPECT_EQ(devdb_find_part_by_idcode(p->idcode ^ ignored), p) << p->name;
            }
        } else {
            // A part sharing its IDCODE must share it with a part that the
            // lookup finds in its place, or with none on the chain at all.
            EXPECT_NE(found, p) << p->name;
        }
    }
    EXPECT_EQ(devdb_find_part_by_idcode(0), nullptr);
}

TEST(DeviceTable, InstructionTablesFitTheirRegisters)
{
    for (const DEVDB_PART* p : all_parts()) {
        if (p->ir_length == 0) {
            EXPECT_EQ(p->n_instrs, 0u) << p->name;
            continue;
        }
        ASSERT_LE(p->ir_length, 32u) << p->name;
        const unsigned long long ones = (1ull << p->ir_length) - 1;
        std::set<unsigned> roles;
        for (unsigned i = 0; i < p->n_instrs; ++i) {
            const DEVDB_INSTR& in = p->instrs[i];
            EXPECT_LT(in.role, unsigned(DEVDB_INSTR_COUNT)) << p->name;
            EXPECT_TRUE(roles.insert(in.role).second) << p->name << " role " << in.role;
            EXPECT_LE(in.opcode, ones) << p->name << " role " << in.role;
            // All ones is BYPASS and, to the algorithms, "no such instruction".
            EXPECT_EQ(in.opcode == ones, in.role == DEVDB_INSTR_BYPASS) << p->name << " role " << in.role;
        }
        EXPECT_TRUE(roles.count(DEVDB_INSTR_BYPASS)) << p->name;
        EXPECT_EQ(roles.count(DEVDB_INSTR_IDCODE) == 1, p->has_idcode) << p->name;
    }
}

TEST(DeviceTable, OpcodesTheAlgorithmsLoadByNumber)
{
    // The KEDRA algorithm loads the KEDRA IDCODE (0x059) and the BRELL
    // controller's IDCODE (6), USER1 (14) and USER0 (12) as raw opcodes.
    unsigned op = 0;
    const DEVDB_PART* kedra = devdb_find_part("KEDRA1");
    ASSERT_NE(kedra, nullptr);
    ASSERT_TRUE(devdb_part_opcode(kedra, DEVDB_INSTR_IDCODE, &op));
    EXPECT_EQ(op, 0x059u);
    const DEVDB_PART* brell = devdb_find_part_by_device(DEV_DEVICE_BRELL4410);
    ASSERT_NE(brell, nullptr);
    EXPECT_STREQ(brell->name, "brell4410");
    EXPECT_EQ(brell->idcode, 0x020A40DDu);
    EXPECT_EQ(kedra->idcode, 0x0100A0DDu);
    const std::pair<unsigned, unsigned> fixed[] = {
        {DEVDB_INSTR_IDCODE, 6}, {DEVDB_INSTR_USER1, 14}, {DEVDB_INSTR_USER0, 12}};
    for (const auto& f : fixed) {
        ASSERT_TRUE(devdb_part_opcode(brell, f.first, &op));
        EXPECT_EQ(op, f.second);
    }
    EXPECT_FALSE(devdb_part_opcode(kedra, DEVDB_INSTR_HALT, &op));
}

TEST(DeviceTable, EveryFamilyTheEnginePassesSelectHasAPart)
{
    // User family codes of the algorithm family masks.
    const unsigned user_families[] = {6,  7,  8,  9,  15, 19, 54, 58, 64, 65, 66, 69, 70, 71, 10, 41,
                                      44, 25, 26, 73, 51, 74, 77, 49, 46, 47, 48, 45, 56, 60};
    for (unsigned family : user_families) {
        bool found = false;
        for (const DEVDB_PART* p : all_parts())
            found |= p->user_family == family;
        EXPECT_TRUE(found) << "user family " << family;
    }
    // Family codes the file readers classify device-manager images by.
    for (unsigned family : {23u, 29u, 52u, 67u}) {
        bool found = false;
        for (const DEVDB_PART* p : all_parts())
            found |= p->family == family && p->user_family == DEV_FAMILY_SDM;
        EXPECT_TRUE(found) << "family " << family;
    }
    const DEVDB_PART* dummy = devdb_find_part("PGM_DUMMY_PART");
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(dummy->family, unsigned(DEV_FAMILY_DUMMY));
    EXPECT_EQ(dummy->ir_length, 1u);
    EXPECT_NE(devdb_find_part("MULTIPLE"), nullptr);
    EXPECT_NE(devdb_find_part("LORIX2"), nullptr);
    EXPECT_NE(devdb_find_part("lorix1"), nullptr);
    EXPECT_NE(devdb_find_part_by_device(DEV_DEVICE_QUILL), nullptr);
    EXPECT_NE(devdb_find_part("vr3k20"), nullptr);
}

TEST(DeviceTable, FamiliesAndCapabilitiesAgree)
{
    for (const DEVDB_PART* p : all_parts()) {
        EXPECT_LT(p->family, unsigned(DEV_FAMILY_MAX)) << p->name;
        EXPECT_NE(p->user_family, unsigned(DEV_FAMILY_UNKNOWN)) << p->name;
        if (p->family == DEV_FAMILY_NONE)
            continue;
        const DEVDB_FAMILY* family = devdb_find_family(p->family);
        ASSERT_NE(family, nullptr) << p->name;
        ASSERT_NE(devdb_find_family(p->user_family), nullptr) << p->name;
        // The chain check tells SRAM-configured devices by a non-zero
        // configuration delay; TALVI and the device managers are told by
        // their family first.
        if (p->user_family != DEV_FAMILY_TALVI) {
            EXPECT_EQ(p->caps.config_delay_us != 0, family->sram_config) << p->name;
        }
        if (family->sram_config) {
            EXPECT_TRUE(p->caps.passive_serial) << p->name;
            EXPECT_GT(p->caps.status_bits, p->caps.conf_done_bit) << p->name;
            EXPECT_LE(p->caps.extra_config_passes, 1u) << p->name;
            EXPECT_GT(p->config_bits, 0u) << p->name;
        }
        if (p->user_family == DEV_FAMILY_SDM) {
            EXPECT_TRUE(p->caps.sdm_mailbox) << p->name;
        }
    }
    for (std::size_t i = 1; i < devdb_family_count(); ++i)
        EXPECT_LT(devdb_family(i - 1)->code, devdb_family(i)->code);
}

TEST(DeviceTable, VariantsAndSizesServeTheAlgorithms)
{
    for (const DEVDB_PART* p : all_parts()) {
        // Every variant answers with an IDCODE of its part.
        for (unsigned v = 0; v < p->n_variants && p->has_idcode; ++v) {
            EXPECT_TRUE(devdb_part_matches_idcode(p, p->variants[v].idcode)) << p->name;
        }
        switch (p->user_family) {
        case DEV_FAMILY_TORVIL:
        case DEV_FAMILY_TORVIN:
            // Flash CPLDs are programmed in 16-bit words; variant 0 locates
            // the user flash.
            EXPECT_EQ(p->config_bits % 16, 0u) << p->name;
            EXPECT_EQ(p->user_bits % 16, 0u) << p->name;
            ASSERT_GE(p->n_variants, 1u) << p->name;
            EXPECT_EQ(p->variants[0].mem_size, p->user_bits) << p->name;
            EXPECT_GT(p->variants[0].mem_addr_bits, 0u) << p->name;
            break;
        case DEV_FAMILY_KEDRA:
            EXPECT_GT(p->config_bits, 0u) << p->name;
            EXPECT_EQ(p->config_bits % 8, 0u) << p->name;
            break;
        default:
            break;
        }
    }
    // The adapter tries variants by index: SEVRIN parts always take
    // variant 1, and LORIX2 has a second variant.
    EXPECT_GE(devdb_find_part("SEVRIN20")->n_variants, 2u);
    EXPECT_GE(devdb_find_part("LORIX2")->n_variants, 2u);
    const unsigned adapter_families[] = {DEV_FAMILY_ASC,   DEV_FAMILY_LORIX1,   DEV_FAMILY_LORIX2,
                                         DEV_FAMILY_DRAVO, DEV_FAMILY_SEVRIN,   DEV_FAMILY_ZENTI,
                                         DEV_FAMILY_ZENTI_45, DEV_FAMILY_ZENTI_48, DEV_FAMILY_KEDRA};
    for (const DEVDB_PART* p : all_parts())
        for (unsigned family : adapter_families) {
            if (p->user_family == family) {
                EXPECT_GE(p->n_variants, 1u) << p->name << " cannot sit in an adapter";
            }
        }
}

TEST(DeviceTable, GenericCfiRecordsAreNumberedByLog2OfTheirSize)
{
    for (unsigned k = 0; k <= 10; ++k) {
        const DEVDB_PART* p = devdb_find_part_by_device(DEV_DEVICE_CFI_1MB + k);
        ASSERT_NE(p, nullptr) << k;
        EXPECT_EQ(p->user_family, unsigned(DEV_FAMILY_FLASH_LOADER));
        EXPECT_EQ(p->config_bits, (1u << k) * 1048576u) << p->name;
    }
    EXPECT_EQ(devdb_find_part("CFI_1GB")->device, unsigned(DEV_DEVICE_CFI_1GB));
}

}  // namespace
