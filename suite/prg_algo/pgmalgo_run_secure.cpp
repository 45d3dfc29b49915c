// Runs of the secure-device-manager services: status, keys and fuses,
// certificates, PUF and wrapped keys, device information, attestation, the
// user request and the trace log.
#include "pgmalgo_internal.h"

#include <cstdio>
#include <cstring>

namespace {

// Fuse banks of the device manager's fuse array.
constexpr unsigned DEVICE_FUSE_BANKS = 4;
// Row count given to the banks that a fuse examine adds to a record without any.
constexpr unsigned DEVICE_FUSE_ROWS = 8;

// Gives the first operand of the object write and object read commands, so that both steps address
// the same object for a type. Types without a case are taken as the user request.
unsigned object_of(PGMALGO_ENGINE_TYPE type)
{
    switch (type) {
    case PGMALGO_CERTIFICATE:
        return PGMALGO_SDM_OBJECT_HPS_DEBUG_CERT;
    case PGMALGO_COMPACT_CERTIFICATE:
        return PGMALGO_SDM_OBJECT_COMPACT_CERT;
    case PGMALGO_DECOMMISSION:
        return PGMALGO_SDM_OBJECT_DECOMMISSION_CERT;
    case PGMALGO_PUF:
        return PGMALGO_SDM_OBJECT_PUF;
    case PGMALGO_WRAPPED_KEY:
        return PGMALGO_SDM_OBJECT_WRAPPED_KEY;
    default:
        return PGMALGO_SDM_OBJECT_USER_REQUEST;
    }
}

// Chooses the 1 or 0 sent with the key and fuse commands, and which pair of words in the key
// status a verify looks at.
bool is_volatile(PGMALGO_ENGINE_TYPE type)
{
    return type == PGMALGO_VOLATILE_KEY || type == PGMALGO_VOLATILE_FUSE;
}

// Makes a new[] copy for the record's setters. At least one byte is allocated, so an empty answer
// still gives a non-null pointer, with the length 0 passed beside it.
unsigned char* copy_of(const std::vector<unsigned char>& bytes)
{
    unsigned char* copy = new unsigned char[bytes.size() ? bytes.size() : 1];
    if (!bytes.empty())
        std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

// Packet count, then per packet its type and its byte data.
bool take_packets(const std::vector<unsigned>& words, std::vector<PGMALGO_TRACE_LOG_PACKET>& packets)
{
    // Packets of an earlier run are dropped first. After a malformed answer the list keeps those
    // that were read before the fault.
    packets.clear();
    // Even an empty log needs its count word; a count of 0 is valid and gives an empty list.
    if (words.empty())
        return false;
    size_t at = 1;
    for (unsigned i = 0; i < words[0]; ++i) {
        PGMALGO_TRACE_LOG_PACKET packet;
        // A count higher than the packets that came ends here and not with a read past the answer.
        if (at >= words.size())
            return false;
        packet.type = PGMALGO_TRACE_LOG_PACKET_TYPE(words[at]);
        if (!pgmalgo_take_bytes(words, at + 1, packet.bytes))
            return false;
        // Skips the type word, the length word and the bytes rounded up to whole words: 5 bytes
        // take 2 + (5 + 3) / 4 = 4 words, a packet without bytes takes 2.
        at += 2 + (packet.bytes.size() + 3) / 4;
        packets.push_back(std::move(packet));
    }
    return true;
}

} // namespace

// Carries out m_step for the element's record, which supplies the operands and receives what is
// read. Missing input and answers that cannot be unpacked are reported here. When exchange itself
// fails, the method just returns false and adds no message of its own.
bool PGMALGO::run_secure()
{
    PGMALGO_ELEMENT* r = record();
    if (!r)
        return false;
    std::vector<unsigned> answer, words;
    std::vector<unsigned char> bytes;
    switch (m_step) {
    case PGMALGO_STEP_STATUS: {
        std::vector<unsigned> status;
        if (!exchange(PGMALGO_CMD_BOOT_STATUS, {}, &answer) || !exchange(PGMALGO_CMD_CONFIG_STATUS, {}, &status))
            return false;
        // The boot status words come first and the configuration status words follow directly,
        // with nothing to mark the border. The record is changed only when both commands have
        // succeeded.
        answer.insert(answer.end(), status.begin(), status.end());
        r->get_read_back_words() = answer;
        return true;
    }
    case PGMALGO_STEP_KEY_PROGRAM:
        // A pointer without a length counts as missing just like a null pointer, so no empty key
        // is sent.
        if (!r->get_key_data() || !r->get_key_data_bytes()) {
            fail(pgmalgo_msg::missing_input("key data", device_number()));
            return false;
        }
        // The first word tells the device where the key goes, 1 for volatile and 0 otherwise; the
        // key bytes follow.
        words = {is_volatile(m_type) ? 1u : 0u};
        pgmalgo_put_bytes(words, r->get_key_data(), r->get_key_data_bytes());
        return exchange(PGMALGO_CMD_KEY_PROGRAM, words, nullptr);
    case PGMALGO_STEP_KEY_VERIFY: {
        if (!r->get_key_data() || !r->get_key_data_bytes()) {
            fail(pgmalgo_msg::missing_input("key data", device_number()));
            return false;
        }
        if (!exchange(PGMALGO_CMD_KEY_STATUS, {}, &answer) || answer.size() < 4)
            return false;
        // The status holds two pairs of length and CRC: words 0 and 1 for the volatile key, words
        // 2 and 3 for the other one.
        const unsigned at = is_volatile(m_type) ? 0 : 2;
        // The key bytes are not read back. The verify rests on the length and the CRC-32 that the
        // device reports, compared with those of the record's key.
        if (answer[at] != r->get_key_data_bytes() ||
            answer[at + 1] != gen_crc32(r->get_key_data(), r->get_key_data_bytes())) {
            fail(pgmalgo_msg::key_verify_failed(device_number()));
            return false;
        }
        return true;
    }
    case PGMALGO_STEP_FUSE_PROGRAM:
    case PGMALGO_STEP_FUSE_VERIFY:
        // Without this check the loop would run zero times and the step would succeed with nothing
        // programmed or verified.
        if (r->get_n_fuse_banks() == 0) {
            fail(pgmalgo_msg::missing_input("fuse bank", device_number()));
            return false;
        }
        // Bank i of the record is bank i of the device.
        for (unsigned b = 0; b < r->get_n_fuse_banks(); ++b) {
            const PGMALGO_FUSE_BANK_INFO* bank = r->get_fuse_bank_info(b);
            if (m_step == PGMALGO_STEP_FUSE_PROGRAM) {
                // Operands are the bank, the volatile flag and then the rows in order, so a row's
                // place in the list is its row number.
                words = {b, is_volatile(m_type) ? 1u : 0u};
                for (unsigned row = 0; row < bank->get_row_count(); ++row)
                    words.push_back(bank->get_row(row));
                if (!exchange(PGMALGO_CMD_FUSE_PROGRAM, words, nullptr))
                    return false;
                continue;
            }
            if (!exchange(PGMALGO_CMD_FUSE_READ, {b, is_volatile(m_type) ? 1u : 0u}, &answer))
                return false;
            // Only bits set in the record have to be set in the device; further set bits pass. For
            // a record row of 0x05 a device row of 0x07 passes, while 0x03 fails because 0x03 &
            // 0x05 is 0x01. A row absent from the answer fails too.
            for (unsigned row = 0; row < bank->get_row_count(); ++row)
                if (row >= answer.size() || (answer[row] & bank->get_row(row)) != bank->get_row(row)) {
                    fail(pgmalgo_msg::fuse_verify_failed(device_number(), b));
                    return false;
                }
        }
        return true;
    case PGMALGO_STEP_FUSE_EXAMINE:
        // Without banks of its own the record gets every bank of the device.
        if (r->get_n_fuse_banks() == 0)
            for (unsigned b = 0; b < DEVICE_FUSE_BANKS; ++b)
                r->add_fuse_bank_info(b, 0, DEVICE_FUSE_ROWS, nullptr, nullptr, nullptr);
        // The count is asked for again here, so banks that were just added are filled in the same
        // way as those the record already had.
        for (unsigned b = 0; b < r->get_n_fuse_banks(); ++b) {
            PGMALGO_FUSE_BANK_INFO* bank = r->get_fuse_bank_info(b);
            if (!exchange(PGMALGO_CMD_FUSE_READ, {b, is_volatile(m_type) ? 1u : 0u}, &answer))
                return false;
            // Rows the answer does not reach are set to 0, so no value from before the examine
            // stays in the bank.
            for (unsigned row = 0; row < bank->get_row_count(); ++row)
                bank->set_row(row, row < answer.size() ? answer[row] : 0);
        }
        return true;
    case PGMALGO_STEP_OBJECT_WRITE: {
        const unsigned char* data = nullptr;
        unsigned count = 0;
        // The type decides which part of the record holds the bytes. Compact certificates and
        // decommission objects come in through the key data, like every type without a case.
        switch (m_type) {
        case PGMALGO_CERTIFICATE:
            data = r->get_main_data();
            count = r->get_main_data_bytes();
            break;
        case PGMALGO_PUF:
        case PGMALGO_WRAPPED_KEY:
            data = r->get_puf_info().input_data;
            count = r->get_puf_info().input_length;
            break;
        default:
            data = r->get_key_data();
            count = r->get_key_data_bytes();
            break;
        }
        // One check for all three sources; null data and a zero length are treated alike.
        if (!data || !count) {
            fail(pgmalgo_msg::missing_input("input file data", device_number()));
            return false;
        }
        // The object's tag goes first and its bytes after it, the same order that the user request
        // step uses.
        words = {object_of(m_type)};
        pgmalgo_put_bytes(words, data, count);
        return exchange(PGMALGO_CMD_OBJECT_WRITE, words, nullptr);
    }
    case PGMALGO_STEP_OBJECT_READ:
        if (!exchange(PGMALGO_CMD_OBJECT_READ, {object_of(m_type)}, &answer))
            return false;
        if (!pgmalgo_take_bytes(answer, 0, bytes)) {
            fail(pgmalgo_msg::no_answer(device_number()));
            return false;
        }
        // The record gets a fresh copy, since bytes is local to this call. An object of no bytes
        // is stored with length 0.
        r->set_puf_read_back(copy_of(bytes), unsigned(bytes.size()));
        return true;
    case PGMALGO_STEP_PACKETS:
    case PGMALGO_STEP_TRACE_LOG:
        // Only the trace log step sends the record's option; the packets step sends 0. Both
        // answers have the layout that take_packets reads.
        if (!exchange(PGMALGO_CMD_TRACE_LOG, {m_step == PGMALGO_STEP_TRACE_LOG ? r->get_trace_option() : 0u}, &answer))
            return false;
        if (!take_packets(answer, r->get_trace_log_packets())) {
            fail(pgmalgo_msg::no_answer(device_number()));
            return false;
        }
        return true;
    case PGMALGO_STEP_ATTEST_CREATE:
        return exchange(PGMALGO_CMD_ATTEST_CREATE, {}, nullptr);
    case PGMALGO_STEP_ATTEST_EXAMINE:
        // The entries already in the record decide which certificates are fetched, each entry's
        // key being the operand. With no entries the step succeeds without any exchange.
        for (auto& cert : r->get_attestation_certs()) {
            if (!exchange(PGMALGO_CMD_ATTEST_CERT, {cert.first}, &answer))
                return false;
            if (!pgmalgo_take_bytes(answer, 0, bytes)) {
                fail(pgmalgo_msg::no_answer(device_number()));
                return false;
            }
            r->set_attestation_cert(cert.first, copy_of(bytes), unsigned(bytes.size()));
        }
        return true;
    case PGMALGO_STEP_ATTEST_URL: {
        if (!exchange(PGMALGO_CMD_CHIP_ID, {}, &answer) || answer.size() < 2)
            return false;
        char line[96];
        // The chip ID arrives low word first and is printed high word first: words 0x11111111 and
        // 0x00000022 give 0000002211111111. The zero padding keeps the digits of the low word in
        // place.
        std::snprintf(line, sizeof line, "dorq:chip=%08X%08X", answer[1], answer[0]);
        // The line replaces whatever URL lines the record had.
        r->get_url_lines() = {line};
        return true;
    }
    case PGMALGO_STEP_USER_REQUEST: {
        const std::string& text = r->get_text_parameter();
        words = {PGMALGO_SDM_OBJECT_USER_REQUEST};
        // The text is sent by its size, without a terminating null.
        pgmalgo_put_bytes(words, reinterpret_cast<const unsigned char*>(text.data()), unsigned(text.size()));
        return exchange(PGMALGO_CMD_OBJECT_WRITE, words, nullptr);
    }
    // A step that has no case here is an error, so it cannot pass for one that succeeded.
    default:
        fail(pgmalgo_msg::nothing_to_run(device_number()));
        return false;
    }
}
