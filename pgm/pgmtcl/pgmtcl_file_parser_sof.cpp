// The SOF reader: device information and design options.
#include "pgmtcl_file_parser_sof.h"
#include "pgmtcl_file_parser_rbf.h"
#include "pgmtcl_file_parser_rbf_bytes.h"
#include "pgmtcl_msgs.h"
#include "pgmtcl_util.h"

#include "bitasm_mgr.h"
#include "pgm_chain_element.h"
#include "pgm_common.h"
#include "pgm_device_index.h"
#include "pgm_options.pb.h"
#include "sup_gen.h"
#include "sup_msg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

// Turns an SOF file into report groups of key and value texts. get_file_info opens the file
// through the suite's reader, hands a file without bitasm support to the chain element, and
// otherwise runs the group methods in report order over that one reader. Each method reads the
// device information, the design options or both, and appends its finished group to the shared
// list. The format version must be settled before the group methods run, since it decides which
// keys some of them show. The free functions hold the parts that need no parser state, among them
// the key hash, which goes through a temporary file.
const std::vector<std::string> SECTOR_MORVA_STATE = {"USED", "UNUSED"};

namespace {

// Tile types by the internal IP codes an IP record's name holds; the first
// row with a code in the name decides.
struct TILE_ROW {
    // Codes are looked for as substrings anywhere in the record's name, and any one of them is
    // enough for the row to match.
    std::vector<const char*> codes;
    const char* type;
};
// Row order matters when a name holds codes of several rows: one with both "q4857" and "q4812" is
// a Sorn-tile, because that row stands before Palt-tile.
const TILE_ROW TILE_TYPES[] = {
    {{"q4811"}, "Vek-tile"},          {{"q4812", "q4813"}, "Sorn-tile"}, {{"q4857"}, "Palt-tile"},
    {{"q4876"}, "Grux-tile"},         {{"q6203"}, "Dolm-tile"},          {{"q4890"}, "Mirn-tile"},
    {{"q4891", "q4944"}, "Tolk-tile"}, {{"j5020"}, "Wenk-tile"},          {{"q4932"}, "Zarb-tile"},
};

// Lets the group methods read fields without testing for null. Without options they get protobuf's
// shared default instance, whose has_ calls are false and whose fields hold their defaults. The
// result is a reference into the options, so it must not outlive them.
const PB::OPTIONS_DEVICE& device_of(const PB::OPTIONS* options)
{
    return options ? options->device() : PB::OPTIONS_DEVICE::default_instance();
}

// A missing device information, a missing feature and a stored 0 all give 0, so callers cannot
// tell these cases apart.
uint32_t feature_integer(const BITASM_SOF_DEVICE_INFO* info, const char* name)
{
    if (info == nullptr)
        return 0;
    const auto found = info->features.integers.find(name);
    return found == info->features.integers.end() ? 0 : found->second;
}

// True only for a feature that is present and set; a missing one counts as false.
bool feature_boolean(const BITASM_SOF_DEVICE_INFO* info, const char* name)
{
    if (info == nullptr)
        return false;
    const auto found = info->features.booleans.find(name);
    return found != info->features.booleans.end() && found->second;
}

// Closes the descriptor and removes the file on every way out.
struct TEMP_FILE {
    // A value of -1 means that no descriptor is open, so the destructor and write_all must keep it
    // in step with the real state.
    int fd = -1;
    // An empty path means that there is no file to remove.
    std::string path;
    ~TEMP_FILE()
    {
        if (fd >= 0)
            ::close(fd);
        if (!path.empty())
            std::remove(path.c_str());
    }
    // Writes all the bytes and closes the descriptor, so that the file can then be read by its
    // name. True means that the writes and the close both succeeded. After a failed write the
    // descriptor stays open and is left to the destructor.
    bool write_all(const std::vector<unsigned char>& bytes)
    {
        size_t done = 0;
        // A write may take fewer bytes than asked. With 10 bytes of which the first call takes 4,
        // done becomes 4 and the next call asks for the remaining 6 from offset 4.
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            // A call interrupted by a signal before it wrote anything is simply repeated with the
            // same range.
            if (n < 0 && errno == EINTR)
                continue;
            // A result of 0 counts as failure too, because repeating it could loop without end.
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        // The result of close matters because some file systems report a failed write only here.
        // The descriptor is set to -1 whatever the result, so that the destructor does not close
        // the same number again, which might by then belong to another file.
        const int closed = ::close(fd);
        fd = -1;
        return closed == 0;
    }
};

} // namespace

// Adds exactly one "Owner root key hash" on every path, either the hash or "NA". The block has to
// pass through a file because the fuse information is fetched by path.
void pgmtcl_owner_root_key_hash(const std::vector<unsigned char>& block, PGMTCL_FILE_INFO_KEYS& keys,
                                const char* source_file, int line)
{
    // A file of our own, made exclusively and private to the user: no name
    // is guessed and no link followed.
    TEMP_FILE file;
    file.fd = gen_create_temp_file("ZKY", ".zky", &file.path);
    if (file.fd < 0) {
        // With the path cleared, the destructor has nothing to remove for a file that was not
        // made.
        file.path.clear();
        const std::string text = format_text("Fail to open %s to write out temp ZKY",
                                             (gen_get_temp_path() + "/ZKYXXXXXX.zky").c_str());
        MSG_INTERNAL_ERROR::report(text.c_str(), "PGMTCL", source_file, line);
        keys.emplace_back("Owner root key hash", "NA");
        return;
    }
    // The fuse information of a half-written file is never shown.
    if (!file.write_all(block)) {
        keys.emplace_back("Owner root key hash", "NA");
        return;
    }
    unsigned length = 0;
    // The returned array is owned here and freed with delete[]. The temporary file must still
    // exist during this call, and it does, since it is removed only when the function ends.
    std::unique_ptr<unsigned char[]> fuse(BITASM_MGR::get_zky_fuse_info(file.path, &length, false));
    std::string value;
    // The loop below reads four bytes at a time, so a length that is not a multiple of 4 would
    // take it past the end of the array.
    if (!fuse || length == 0 || length % 4 != 0) {
        value = "NA";
    } else {
        // Each word becomes eight hex digits and a blank. A length of 32 gives eight words, so 72
        // characters with a blank at the end.
        for (unsigned o = 0; o < length; o += 4)
            value += format_text("%08X ", PGM_COMMON::get_dword(fuse.get() + o));
    }
    keys.emplace_back("Owner root key hash", value);
}

// The deleter pairs the suite's get call with its own delete call, so the reader must not be
// released with plain delete. unique_ptr skips the deleter for a null reader.
PGMTCL_SOF_READER pgmtcl_open_sof_reader(const std::string& path, BITASM_SOF_DEVICE_INFO& info, Tcl_Interp* interp)
{
    std::vector<BITASM_DATA> first, second;
    std::vector<BITASM_MSG> messages;
    PGMTCL_SOF_READER reader(
        BITASM_MGR::get_sof_reader_ptr(path, "", &info, true, false, false, first, second, messages, nullptr),
        [](IBITASM_SOF_READER* r) { BITASM_MGR::delete_sof_reader_ptr(r); });
    // The error state and detail are read from info, which the failed call was given to fill.
    // Since the message is posted here, a caller only has to test for null.
    if (!reader)
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::CORRUPTED_FILE(path, info.error_state, info.error_detail), interp);
    return reader;
}

// Starting at 1.0 makes version_1_5() false until get_file_info finds a format version in the
// device database.
PGMTCL_FILE_PARSER_SOF::PGMTCL_FILE_PARSER_SOF(FIO_PATH path, Tcl_Interp* interp)
    : PGMTCL_FILE_PARSER(std::move(path), interp), m_version(1.0f)
{
}

// False means that the file is missing, that the reader could not open it, or that the chain
// element could not be made. The groups are collected locally and moved into the report only at
// the end.
bool PGMTCL_FILE_PARSER_SOF::get_file_info(PGMTCL_FILE_INFO_REPORT& report)
{
    const std::string& path = m_path.fullpath();
    if (!FIO_FILE_SYSTEM::exists(path)) {
        PGMTCL_UTIL::post_message(MSG_PGMTCL::E::FILE_IO_ERROR(path), m_interp);
        return false;
    }
    PGMTCL_FILE_INFO_GROUPS groups;
    // The reader is given the address of this object, so it is declared first and thereby outlives
    // the reader.
    BITASM_SOF_DEVICE_INFO info;
    const PGMTCL_SOF_READER reader = pgmtcl_open_sof_reader(path, info, m_interp);
    if (!reader)
        return false;
    // The check uses what opening the file has put into info. The chain element then reads the
    // file again from its path, and the groups here stay unused.
    if (!info.basic_info.support_bitasm)
        return get_chain_element_info(report);
    // The version has to be set before the group methods below, as the error detection, security
    // and temperature groups depend on it. An unknown device or a format without a version leaves
    // it unchanged.
    if (const BITASM_SOF_DEVICE_INFO* device_info = reader->get_device_info()) {
        const PGM_DEVICE* device = PGM_DEVICE_INDEX::lookup_device(device_info->metadata.device_name, nullptr);
        const PGM_DEVICE_FORMAT* format = device ? device->get_device_format() : nullptr;
        // A version text that is no number keeps the version as it was.
        if (format != nullptr && format->has_version) {
            try {
                // stof reads the leading number, so "1.5" gives 1.5, which a float holds exactly
                // and which therefore passes the >= 1.5f test.
                m_version = std::stof(format->version);
            } catch (const std::invalid_argument&) {
            } catch (const std::out_of_range&) {
            }
        }
    }
    // These two come before the test for a device part because they cope with missing options by
    // themselves.
    get_sof_error(groups, reader.get());
    get_general_settings(groups, reader.get());
    const PB::OPTIONS* options = reader->get_options();
    if (options == nullptr || !options->has_device())
        return true;
    // The order of the calls is the order of the groups in the report. A method with nothing to
    // show leaves its group out.
    get_configuration_settings(groups, reader.get());
    get_configuration_pin_options(groups, reader.get());
    get_power_management_settings(groups, reader.get());
    get_error_detection_settings(groups, reader.get());
    get_cvp_settings(groups, reader.get());
    get_partial_reconfig_settings(groups, reader.get());
    get_security_settings(groups, reader.get());
    get_anti_tamper_settings(groups, reader.get());
    get_temperature_settings(groups, reader.get());
    get_attestation_settings(groups, reader.get());
    get_security_options(groups, reader.get());
    get_tiles_settings(groups, reader.get());
    report.emplace_back("", std::move(groups));
    return true;
}

// Builds one General group from a chain element that lives only for this call. The report is
// untouched when the element cannot be created.
bool PGMTCL_FILE_PARSER_SOF::get_chain_element_info(PGMTCL_FILE_INFO_REPORT& report)
{
    std::unique_ptr<PGM_CHAIN_ELEMENT> element(new PGM_CHAIN_ELEMENT(nullptr));
    element->set_file_path(m_path);
    if (!PGM_CHAIN_ELEMENT::create_chain_element(element.get(), true, nullptr, true, PGMIO_CONFIG_SCHEME(0), false,
                                                 false, false))
        return false;
    PGMTCL_FILE_INFO_KEYS keys;
    // An element may come without a device, and the key is then shown with an empty name.
    keys.emplace_back("Device name", element->get_device() ? element->get_device()->get_name() : std::string());
    keys.emplace_back("Software version", element->get_file_creator());
    keys.emplace_back("JTAG user code", dword_to_hex_string(element->get_usercode()));
    keys.emplace_back("Data checksum", dword_to_hex_string(element->get_checksum(true)));
    keys.emplace_back("Comment", element->get_file_comment());
    // The CRC is padded to at least four hex digits, so 0x2F is shown as 0x002F.
    keys.emplace_back("File CRC", format_text("0x%04X", unsigned(element->get_file_crc())));
    report.emplace_back("", PGMTCL_FILE_INFO_GROUPS{{"General", std::move(keys)}});
    return true;
}

// The error detail alone decides whether the group appears; the error state only completes the
// sentence. This can happen for a file that was opened, so the other groups may follow it.
void pgmtcl_sof_error_group(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader, const char* kind)
{
    const BITASM_SOF_DEVICE_INFO* info = reader->get_device_info();
    if (info == nullptr || info->error_detail.empty())
        return;
    groups.emplace_back("Error", PGMTCL_FILE_INFO_KEYS{
                                     {"Error info", format_text("The %s file is %s.", kind, info->error_state.c_str())},
                                     {"Error detail", info->error_detail}});
}

void pgmtcl_sof_device_keys(PGMTCL_FILE_INFO_KEYS& keys, IBITASM_SOF_READER* reader)
{
    if (const BITASM_SOF_DEVICE_INFO* info = reader->get_device_info()) {
        keys.emplace_back("Device name", info->metadata.device_name);
        keys.emplace_back("Software version", info->metadata.software_version);
    }
}

void PGMTCL_FILE_PARSER_SOF::get_sof_error(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader)
{
    pgmtcl_sof_error_group(groups, reader, "SOF");
}

// The device information and the options are used independently, so either may be missing. The
// group is left out only when both are.
void PGMTCL_FILE_PARSER_SOF::get_general_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader)
{
    PGMTCL_FILE_INFO_KEYS keys;
    pgmtcl_sof_device_keys(keys, reader);
    if (const PB::OPTIONS* options = reader->get_options()) {
        const PB::OPTIONS_DEVICE& d = options->device();
        keys.emplace_back("JTAG user code", dword_to_hex_string(d.jtag_user_code()));
        // A clock of 0 stands for the internal oscillator, and only then is the CPU key shown. Any
        // other value is in hertz and is cut to whole megahertz: 125000000 gives "125 MHz
        // OSC_CLK_1 pin".
        if (d.config_clock() == 0) {
            keys.emplace_back("Configuration clock source", "Internal Oscillator");
            keys.emplace_back("Run configuration CPU from internal oscillator", bool_to_string(d.run_cpu_from_int_osc()));
        } else {
            keys.emplace_back("Configuration clock source",
                              format_text("%d MHz OSC_CLK_1 pin", int(d.config_clock() / 1000000)));
        }
        // The key depends on the field being set, so an explicit false is shown while an unset
        // field gives no key.
        if (d.has_use_ext_vref())
            keys.emplace_back("Use external voltage reference", bool_to_string(d.use_ext_vref()));
    }
    if (!keys.empty())
        groups.emplace_back("General", std::move(keys));
}

// Mixes two sources: the scheme, the retry count and the HPS presence come from the features of
// the device information, the rest from the design options.
void PGMTCL_FILE_PARSER_SOF::get_configuration_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader)
{
    const BITASM_SOF_DEVICE_INFO* info = reader->get_device_info();
    const PB::OPTIONS_DEVICE& d = device_of(reader->get_options());
    PGMTCL_FILE_INFO_KEYS keys;
    // Codes past the table's end name no scheme.
    const uint32_t prog_mode = feature_integer(info, "prog_mode");
    // The test keeps the index inside the name table. A missing feature reads as 0 and so shows
    // the table's first entry.
    if (prog_mode < 26)
        keys.emplace_back("Configuration scheme", PGMIO_CONFIG_SCHEME_STR[prog_mode]);
    // The same frequency is worded by the clock source: 100000000 gives "100 MHz Clock Frequency"
    // with a configuration clock and "100 MHz maximum using Internal Oscillator" without one.
    keys.emplace_back("Active serial clock source",
                      format_text("%d MHz %s", int(d.as_clock() / 1000000),
                                  d.config_clock() != 0 ? "Clock Frequency" : "maximum using Internal Oscillator"));
    keys.emplace_back("Remote system update MAX_RETRY count", uint_to_string(feature_integer(info, "rsu_max_retry")));
    const bool hps = feature_boolean(info, "hps_present");
    keys.emplace_back("HPS present", bool_to_string(hps));
    // The HPS details in the options are shown only when the feature says that the HPS is there,
    // whatever the options hold.
    if (hps) {
        keys.emplace_back("HPS/FPGA configuration order",
                          rbf_enum_name(PB::OPTIONS_HPS_CONFIG_ORDER_descriptor(), d.hps().config_order()));
        keys.emplace_back("HPS debug access port (DAP)", rbf_enum_name(PB::OPTIONS_HPS_HPS_DAP_descriptor(), d.hps().dap()));
        keys.emplace_back("Allow HPS debug without certificate", bool_to_string(d.hps_debug_without_cert()));
    }
    groups.emplace_back("Configuration", std::move(keys));
}

// Pins are numbered by their position in the list, so the third entry becomes SDM_IO2. The group
// is added even when the list is empty.
void PGMTCL_FILE_PARSER_SOF::get_configuration_pin_options(PGMTCL_FILE_INFO_GROUPS& groups,
                                                           IBITASM_SOF_READER* reader)
{
    const PB::OPTIONS_SDM& sdm = device_of(reader->get_options()).sdm();
    PGMTCL_FILE_INFO_KEYS keys;
    keys.reserve(size_t(sdm.pin_size()));
    for (int i = 0; i < sdm.pin_size(); ++i)
        keys.emplace_back("SDM_IO" + std::to_string(i), sdm.pin(i).function());
    groups.emplace_back("Configuration Pin Options", std::move(keys));
}

// Adds its group on each of three paths: an error key when the settings are missing, the version
// and a disabled VID, or the full list. The keys of the full list depend on the mode of operation.
void PGMTCL_FILE_PARSER_SOF::get_power_management_settings(PGMTCL_FILE_INFO_GROUPS& groups,
                                                           IBITASM_SOF_READER* reader)
{
    const PB::OPTIONS_SDM& sdm = device_of(reader->get_options()).sdm();
    PGMTCL_FILE_INFO_KEYS keys;
    if (!sdm.has_power_management() || !sdm.power_management().has_vid_mode()) {
        keys.emplace_back("Error", "Cannot locate power management or vid mode or both parameters in SOF options.");
        groups.emplace_back("Power Management & VID", std::move(keys));
        return;
    }
    const PB::OPTIONS_POWER_MANAGEMENT& p = sdm.power_management();
    keys.emplace_back("Version", uint_to_string(p.version()));
    const int vid = p.vid_mode();
    // Only mode 1 counts as enabled. For any other the mode's name is added in brackets after the
    // false text, so the reader still sees which one was set.
    if (vid != 1) {
        keys.emplace_back("VID enable", bool_to_string(false) + " (" +
                                            rbf_enum_name(PB::OPTIONS_POWER_MANAGEMENT_VID_MODE_descriptor(), vid) + ")");
        groups.emplace_back("Power Management & VID", std::move(keys));
        return;
    }
    keys.emplace_back("VID enable", bool_to_string(true));
    const int mode = p.mode();
    keys.emplace_back("VID mode of operation", rbf_enum_name(PB::OPTIONS_POWER_MANAGEMENT_MODE_descriptor(), mode));
    // Mode 1 shows the device's own address, the first in the list. The other modes describe the
    // bus and list every address with its index. Addresses are in hex, so 71 is shown as 47.
    if (mode == 1) {
        // Without an address there is nothing to show.
        if (p.pmbus_address_size() > 0)
            keys.emplace_back("Device address in PMBus Slave mode (Hex)",
                              format_text("%02X", p.pmbus_address(0).address()));
    } else {
        keys.emplace_back("Bus speed mode", rbf_enum_name(PB::OPTIONS_POWER_MANAGEMENT_BUS_SPEED_descriptor(), p.bus_speed()));
        keys.emplace_back("Slave device type",
                          rbf_enum_name(PB::OPTIONS_POWER_MANAGEMENT_SLAVE_DEVICE_TYPE_descriptor(), p.slave_device_type()));
        for (int i = 0; i < p.pmbus_address_size(); ++i)
            keys.emplace_back(format_text("PMBus device %d slave address (Hex)", i),
                              format_text("%02X", p.pmbus_address(i).address()));
        keys.emplace_back("Voltage output format",
                          rbf_enum_name(PB::OPTIONS_POWER_MANAGEMENT_VOUT_FORMAT_descriptor(), p.vout_format()));
        keys.emplace_back("Direct format coefficient m", int_to_string(p.direct_format().m()));
        keys.emplace_back("Direct format coefficient b", int_to_string(p.direct_format().b()));
        keys.emplace_back("Direct format coefficient R", int_to_string(p.direct_format().r()));
        keys.emplace_back("Linear format N", int_to_string(p.linear_format_n()));
        keys.emplace_back("Translated voltage value unit",
                          rbf_enum_name(PB::OPTIONS_POWER_MANAGEMENT_VOLTAGE_UNIT_descriptor(), p.voltage_unit()));
        keys.emplace_back("Enable PAGE command", bool_to_string(p.page_command_enable()));
        keys.emplace_back("Page value", format_text("0x%02X", p.page_value()));
        // This key and the next appear only when the options set them, unlike the ones above,
        // which fall back to the field's default.
        if (p.has_status_byte_enable())
            keys.emplace_back("Enable status byte", bool_to_string(p.status_byte_enable()));
        if (p.has_pmf_diagnostic_enable())
            keys.emplace_back("Enable PMF Diagnostic", bool_to_string(p.pmf_diagnostic_enable()));
    }
    groups.emplace_back("Power Management & VID", std::move(keys));
}

void PGMTCL_FILE_PARSER_SOF::get_error_detection_settings(PGMTCL_FILE_INFO_GROUPS& groups,
                                                          IBITASM_SOF_READER* reader)
{
    const PB::OPTIONS_SDM& s = device_of(reader->get_options()).sdm();
    PGMTCL_FILE_INFO_KEYS keys;
    keys.emplace_back("Enable error detection check", bool_to_string(s.error_detection_check()));
    // The interval is shown only when the check is on.
    if (s.error_detection_check())
        keys.emplace_back("Minimum SEU interval", uint_to_string(s.min_seu_interval()));
    keys.emplace_back("Enable internal scrubbing", bool_to_string(s.internal_scrubbing()));
    keys.emplace_back("Allow SEU fault injection", bool_to_string(s.seu_fault_injection()));
    // Both conditions must hold: the format version is at least 1.5 and the options set the field.
    if (version_1_5()) {
        if (s.has_external_scrubbing())
            keys.emplace_back("Enable external scrubbing", bool_to_string(s.external_scrubbing()));
        if (s.has_cram_integrity_check())
            keys.emplace_back("Enable CRAM integrity check", bool_to_string(s.cram_integrity_check()));
    }
    groups.emplace_back("Error Detection CRC", std::move(keys));
}

// Needs the device's enable flag and a matching IP record. The group is always added and says
// "OFF" when either is missing.
void PGMTCL_FILE_PARSER_SOF::get_cvp_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader)
{
    const PB::OPTIONS* options = reader->get_options();
    bool cvp = false;
    if (options != nullptr && options->device().cvp_enable())
        // The last record of the PCIe hard IP decides.
        for (const PB::OPTIONS_IP& ip : options->ip())
            if (ip.kind() == 1)
                cvp = ip.enabled() && ip.cvp();
    groups.emplace_back("CvP settings",
                        PGMTCL_FILE_INFO_KEYS{{"Configuration via Protocol", cvp ? "INITIALIZATION AND UPDATE" : "OFF"}});
}

// Leaves the keys untouched unless the options have a device part whose flag is both present and
// true. Each region adds two keys that share its index, such as "POF0 region ID" and "POF0 hash".
void pgmtcl_sof_region_keys(const PB::OPTIONS* options, PGMTCL_FILE_INFO_KEYS& keys, PGMTCL_FILE_PARSER& parser)
{
    if (options == nullptr || !options->has_device() || !options->device().has_pr_enable() ||
        !options->device().pr_enable())
        return;
    for (int i = 0; i < options->pr_region_size(); ++i) {
        const PB::OPTIONS_PR_REGION& region = options->pr_region(i);
        keys.emplace_back(format_text("POF%d region ID", i), parser.dword_to_hex_string(region.region_id()));
        // Protobuf keeps the hash bytes in a std::string, hence the cast and the explicit size;
        // the bytes may include zeros.
        keys.emplace_back(format_text("POF%d hash", i),
                          PGM_COMMON::convert_byte_array_to_hex_string(
                              reinterpret_cast<const unsigned char*>(region.hash().data()),
                              unsigned(region.hash().size()), true, false));
    }
}

void PGMTCL_FILE_PARSER_SOF::get_partial_reconfig_settings(PGMTCL_FILE_INFO_GROUPS& groups,
                                                           IBITASM_SOF_READER* reader)
{
    PGMTCL_FILE_INFO_KEYS keys;
    // The regions come from the reader's second options, not from those the other groups use. A
    // null pointer is handled by the callee.
    pgmtcl_sof_region_keys(reader->get_second_options(), keys, *this);
    if (!keys.empty())
        groups.emplace_back("Partial Reconfiguration", std::move(keys));
}

// Shown only from version 1.5 on and when a threshold is set. The literal in the format is split
// before "C" because C is a hex digit and would otherwise be read as part of the \xB0 escape.
void PGMTCL_FILE_PARSER_SOF::get_temperature_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader)
{
    const PB::OPTIONS_DEVICE& d = device_of(reader->get_options());
    if (!version_1_5() || !d.has_temperature_threshold())
        return;
    // The degree sign of ISO 8859-1.
    groups.emplace_back("Temperature", PGMTCL_FILE_INFO_KEYS{{"Temperature threshold",
                                                              format_text("%d\xB0" "C", int(d.temperature_threshold()))}});
}

// Adds one key for each enabled record with a known state and tile type, so a type repeats when
// several records have it. Without such a record there is no group.
void PGMTCL_FILE_PARSER_SOF::get_tiles_settings(PGMTCL_FILE_INFO_GROUPS& groups, IBITASM_SOF_READER* reader)
{
    const PB::OPTIONS* options = reader->get_options();
    if (options == nullptr)
        return;
    PGMTCL_FILE_INFO_KEYS keys;
    for (const PB::OPTIONS_IP& ip : options->ip()) {
        if (!ip.has_name() || !ip.has_kind() || !ip.has_tile_state() || !ip.has_enabled() || !ip.enabled())
            continue;
        // A state without a name gives no key.
        if (ip.tile_state() < 0 || size_t(ip.tile_state()) >= SECTOR_MORVA_STATE.size())
            continue;
        const char* type = nullptr;
        // The search ends after the first matching row. A name with "q4813" fails the Vek-tile
        // row, matches the second code of the next one and gives "Sorn-tile".
        for (const TILE_ROW& row : TILE_TYPES) {
            for (const char* code : row.codes)
                if (ip.name().find(code) != std::string::npos)
                    type = row.type;
            if (type != nullptr)
                break;
        }
        // A name without a known code is skipped. A Sorn-tile with state 1 is shown as "UNUSED".
        if (type != nullptr)
            keys.emplace_back(type, SECTOR_MORVA_STATE[size_t(ip.tile_state())]);
    }
    if (!keys.empty())
        groups.emplace_back("Tiles", std::move(keys));
}
