/*
 * Checks a device chain and turns it into an ordered run of JTAG steps that a sink writes in its
 * own format. Collection makes one slot per device, bypassed ones included, so that a slot's index
 * is its place in the chain. The step walk then configures the selected devices one after another,
 * starts them all up together and reads the IDCODEs back. Scans go through the walker, which
 * remembers the last padding it gave, and slot 0 lies nearest TDI. A data scan relies on the
 * instruction scan before it, so the two must stay paired and in order.
 */
#include "pgmio_jtag_steps.h"

#include "pgmio_f2p.h"
#include "pgmio_msgs.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

using BITS = PGMIO_JTAG_BITS;
using SLOT = PGMIO_JTAG_SLOT;

// The family whose bitstream must end on a byte boundary of the chain.
constexpr unsigned BYTE_ALIGNED_FAMILY = DEV_FAMILY_FPGA_71;

using WALKER = PGMIO_JTAG_WALKER;

} // namespace

void PGMIO_JTAG_WALKER::instruction(size_t target, PGM_INSTR_NAME role)
{
    aim(target);
    BITS bits;
    bits.push(*m_slots[target].jtag->instr(role));
    m_sink.ir_scan(bits);
}

// `tdi` covers only the target's own register. The padding adds one bit for each other device,
// which fits only while the last instruction scan went to the same target and left the others in
// BYPASS.
void PGMIO_JTAG_WALKER::data(size_t target, const BITS& tdi, const BITS* expected, const BITS* mask,
                             PGMIO_JTAG_CHECK check)
{
    aim(target);
    m_sink.dr_scan(tdi, expected, mask, check);
}

void PGMIO_JTAG_WALKER::chain_instruction(PGM_INSTR_NAME role)
{
    aim(m_slots.size());
    BITS bits;
    // The bits shifted first end up nearest TDO, so the last slot goes first. A forward loop would
    // hand each instruction to the wrong device.
    for (size_t i = m_slots.size(); i-- > 0;)
        bits.push(*m_slots[i].jtag->instr(m_slots[i].configure ? role : DEVDB_INSTR_BYPASS));
    m_sink.ir_scan(bits);
}

// Needs a chain_instruction(DEVDB_INSTR_IDCODE) just before it: the scan counts on 32 bits from
// each selected device and one from each other. With three devices and only the middle one
// selected, it is 1 + 32 + 1 = 34 bits.
void PGMIO_JTAG_WALKER::chain_idcode_check()
{
    aim(m_slots.size());
    BITS tdi, expected, mask;
    for (size_t i = m_slots.size(); i-- > 0;) {
        const SLOT& slot = m_slots[i];
        if (!slot.configure) {
            // A zero mask bit keeps the BYPASS position in the scan without comparing it.
            tdi.push(false);
            expected.push(false);
            mask.push(false);
            continue;
        }
        tdi.push_word(0, PGMIO_JTAG_IDCODE_BITS);
        expected.push_word(slot.jtag->get_idcode(0) & slot.jtag->get_idcode_mask(0), PGMIO_JTAG_IDCODE_BITS);
        mask.push_word(slot.jtag->get_idcode_mask(0), PGMIO_JTAG_IDCODE_BITS);
    }
    m_sink.dr_scan(tdi, &expected, &mask, PGMIO_JTAG_CHECK::IDCODE);
}

void PGMIO_JTAG_WALKER::aim(size_t target)
{
    BITS hir, tir, hdr, tdr;
    if (target < m_slots.size()) {
        // For target 1 of three devices, the header holds slot 2's BYPASS instruction and one data
        // bit, and the trailer holds the same for slot 0.
        for (size_t i = m_slots.size(); i-- > target + 1;) {
            hir.push(*m_slots[i].jtag->instr(DEVDB_INSTR_BYPASS));
            hdr.push(false);
        }
        for (size_t i = target; i-- > 0;) {
            tir.push(*m_slots[i].jtag->instr(DEVDB_INSTR_BYPASS));
            tdr.push(false);
        }
    }
    // m_aimed makes the first call reach the sink even when all the padding is empty, as with a
    // single device; the equal empty members would otherwise hide it.
    if (m_aimed && hir == m_hir && tir == m_tir && hdr == m_hdr && tdr == m_tdr)
        return;
    m_sink.padding(hir, tir, hdr, tdr);
    m_hir = hir;
    m_tir = tir;
    m_hdr = hdr;
    m_tdr = tdr;
    m_aimed = true;
}

namespace {

std::string position_text(size_t index) { return std::to_string(index + 1); }

std::string hex_text(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// Whether the writer can express the element's work.
bool is_sram_configuration(const PGM_CHAIN_ELEMENT* element)
{
    // The operation mask must be PGM_OP_PROGRAM exactly, so programming combined with another
    // operation is refused. An unknown family or a zero configuration delay is refused too.
    const PGM_DEVICE* device = element->get_device();
    const DEVDB_FAMILY* family = devdb_find_family(device->get_user_family_type());
    const PGM_DEVICE_CAPABILITY& caps = device->get_capability();
    // The special treatments around a configuration (I/O reload, oscillator
    // bypass) are not written.
    return element->get_operation_mask() == PGM_OP_PROGRAM && family && family->sram_config &&
           caps.config_delay_us != 0 && caps.special_treat == 0 && !element->is_farnow(false) &&
           !element->is_ekp(false);
}

// The positions of the chain, checked. False after posting why.
bool collect_slots(const std::vector<PGM_CHAIN_ELEMENT*>* chain, const PGMIO_JTAG_WRITER_MSGS& msgs,
                   std::vector<SLOT>* slots)
{
    if (!chain || chain->empty()) {
        pgmio_post_error(PGMIO_MSG_ID(msgs.bad_chain), "the chain has no devices");
        return false;
    }
    bool any = false;
    for (size_t i = 0; i < chain->size(); ++i) {
        PGM_CHAIN_ELEMENT* element = (*chain)[i];
        const PGM_DEVICE* device = element ? element->get_device() : nullptr;
        if (!device) {
            pgmio_post_error(PGMIO_MSG_ID(msgs.bad_chain), "the device at position " + position_text(i) + " is not known");
            return false;
        }
        const PGM_JTAG_INFO* jtag = device->get_jtag_info();
        // This applies to devices that are only passed through as well, since their BYPASS
        // instruction is part of the padding.
        if (jtag->get_ir_length() == 0) {
            pgmio_post_error(PGMIO_MSG_ID(msgs.bad_chain),
                             "device " + device->get_name() + " at position " + position_text(i) + " has no JTAG port");
            return false;
        }
        // A device with no operation, or one that is excluded, is no error: it keeps its slot and
        // is bypassed.
        const bool wanted = element->get_operation_mask() != 0 && !element->get_exclusion_flag();
        if (wanted && !is_sram_configuration(element)) {
            pgmio_post_error(PGMIO_MSG_ID(msgs.unsupported_operation), hex_text(element->get_operation_mask()),
                             device->get_name(), position_text(i));
            return false;
        }
        const PGMIO_BITFIELD* data = element->get_bitfield();
        if (wanted && (!data || data->get_n_bits() == 0)) {
            pgmio_post_error(PGMIO_MSG_NO_PROGRAMMING_FILE, device->get_name());
            return false;
        }
        // `slots` must come in empty, because later steps use the index as the chain position.
        slots->push_back(SLOT{element, jtag, wanted});
        any = any || wanted;
    }
    if (!any) {
        pgmio_post_error(PGMIO_MSG_ID(msgs.bad_chain), "no device of the chain has an operation to write");
        return false;
    }
    return true;
}

// The configuration data scan of the FPGA at `position`, from the bitstream
// builder the engine configures with: the alignment zeros, the bitstream
// and the trailing ones the builder puts after it. False after the builder
// posted why.
bool configuration_bits(PGM_CHAIN_ELEMENT* element, size_t position, BITS* bits)
{
    const PGM_DEVICE* device = element->get_device();
    bool ok = false;
    std::unique_ptr<PGMIO_BIT_VECTOR> stream(PGMIO_F2P::create_concatenated_bitstream(
        element, &ok, true, true, device->get_capability().bitstream_option, PGMIO_CONFIG_SCHEME_PS, false, nullptr));
    if (!ok || !stream)
        return false;
    // The devices before this one add `position` trailer bits after the data. Position 3 gets 5
    // zeros, and 5 + 3 makes a whole byte; position 8 needs none.
    if (device->get_family_type() == BYTE_ALIGNED_FAMILY && position % 8 != 0)
        bits->repeat(false, 8 - position % 8);
    // get_length() leaves out the trailing ones, so PAD_BITS is added to send them too. After
    // alignment zeros the push goes bit by bit, otherwise by whole bytes.
    bits->push(stream->get_data(), size_t(stream->get_length()) + PGMIO_F2P::PAD_BITS);
    return true;
}

// The one-device form of the chain check: the other devices' bits come from the padding, so the
// vectors hold just the 32 bits of this IDCODE.
void write_idcode_check(WALKER& svf, const SLOT& slot, size_t position)
{
    svf.instruction(position, DEVDB_INSTR_IDCODE);
    svf.clocks(PGMIO_JTAG_INSTRUCTION_IDLE_CLOCKS);
    BITS tdi, expected, mask;
    tdi.push_word(0, PGMIO_JTAG_IDCODE_BITS);
    expected.push_word(slot.jtag->get_idcode(0) & slot.jtag->get_idcode_mask(0), PGMIO_JTAG_IDCODE_BITS);
    mask.push_word(slot.jtag->get_idcode_mask(0), PGMIO_JTAG_IDCODE_BITS);
    svf.data(position, tdi, &expected, &mask, PGMIO_JTAG_CHECK::IDCODE);
    svf.clocks(1);
}

// Leaves the device loaded but not started, as start-up is one scan for the whole chain. The
// optional instructions depend on the device's capabilities and the element's halt flag.
bool write_configuration(WALKER& svf, const SLOT& slot, size_t position)
{
    const PGM_DEVICE_CAPABILITY& caps = slot.element->get_device()->get_capability();
    svf.comment("Configure device " + position_text(position) + " (" + slot.element->get_device()->get_name() + ")");
    if (caps.power_up_instr) {
        svf.instruction(position, DEVDB_INSTR_POWER_UP);
        svf.clocks(PGMIO_JTAG_INSTRUCTION_IDLE_CLOCKS);
        svf.wait_us(PGMIO_JTAG_POWER_UP_WAIT_US);
        svf.clocks(PGMIO_JTAG_POWER_UP_CLOCKS);
    }
    // Comes before the program instruction, so that a sink acting on a mismatch can stop before
    // configuration data is shifted into a wrong device.
    write_idcode_check(svf, slot, position);
    if (caps.pre_config_instr) {
        svf.instruction(position, DEVDB_INSTR_PRE_CONFIG);
        svf.clocks(PGMIO_JTAG_INSTRUCTION_IDLE_CLOCKS);
    }
    if (slot.element->get_halt_flag()) {
        svf.instruction(position, DEVDB_INSTR_HALT);
        svf.clocks(PGMIO_JTAG_INSTRUCTION_IDLE_CLOCKS);
    }

    svf.instruction(position, DEVDB_INSTR_PROGRAM);
    if (caps.idle_clocks)
        svf.clocks(PGMIO_JTAG_INSTRUCTION_IDLE_CLOCKS);
    svf.wait_us(caps.config_delay_us);
    if (caps.idle_clocks)
        svf.clocks(PGMIO_JTAG_CONFIG_IDLE_CLOCKS);
    BITS bitstream;
    // By now steps have already reached the sink, so after a false return its output is incomplete
    // and must be dropped.
    if (!configuration_bits(slot.element, position, &bitstream))
        return false;
    svf.data(position, bitstream, nullptr, nullptr, PGMIO_JTAG_CHECK::NONE);

    // Skipped when the device gives no status length or the bit lies outside it. With 10 status
    // bits and conf_done_bit 4, only the fifth bit shifted is compared, and it must be 1.
    if (caps.status_bits != 0 && caps.conf_done_bit < caps.status_bits) {
        svf.comment("CONF_DONE of device " + position_text(position));
        svf.instruction(position, DEVDB_INSTR_STATUS);
        svf.clocks(PGMIO_JTAG_INSTRUCTION_IDLE_CLOCKS);
        BITS tdi, expected, mask;
        for (unsigned i = 0; i < caps.status_bits; ++i) {
            tdi.push(false);
            expected.push(i == caps.conf_done_bit);
            mask.push(i == caps.conf_done_bit);
        }
        svf.data(position, tdi, &expected, &mask, PGMIO_JTAG_CHECK::CONF_DONE);
        svf.clocks(1);
    }
    return true;
}

} // namespace

bool pgmio_collect_jtag_slots(const std::vector<PGM_CHAIN_ELEMENT*>* chain, const PGMIO_JTAG_WRITER_MSGS& msgs,
                              std::vector<PGMIO_JTAG_SLOT>* slots)
{
    return collect_slots(chain, msgs, slots);
}

bool pgmio_write_jtag_steps(const std::vector<PGMIO_JTAG_SLOT>& slots, PGMIO_JTAG_STEP_SINK& out)
{
    WALKER sink(slots, out);
    unsigned startup_clocks = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        // Taken before the `configure` test, so bypassed devices count too. The clocks are shared
        // by the chain, so the largest need wins: 100 and 300 give 300.
        startup_clocks = std::max(startup_clocks, slots[i].element->get_device()->get_capability().startup_clocks);
        if (slots[i].configure && !write_configuration(sink, slots[i], i))
            return false;
    }
    sink.comment("Start-up of the configured devices");
    // Sent once every selected device has its data, so they all start on the same clocks.
    sink.chain_instruction(DEVDB_INSTR_STARTUP);
    sink.clocks(PGMIO_JTAG_INSTRUCTION_IDLE_CLOCKS);
    sink.clocks(startup_clocks);
    sink.chain_instruction(DEVDB_INSTR_IDCODE);
    sink.clocks(PGMIO_JTAG_INSTRUCTION_IDLE_CLOCKS);
    sink.chain_idcode_check();
    sink.clocks(1);
    return true;
}
