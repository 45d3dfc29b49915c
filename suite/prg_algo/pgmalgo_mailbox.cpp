// The client side of the device manager's mailbox: one open of the device on
// the JTAG server, command words in through SDM_COMMAND and response words
// out through SDM_RESPONSE (33 bits: a ready bit, then the word).
#include "pgmalgo_internal.h"

#include "sup_gen.h"


namespace {

constexpr unsigned CHAIN_LOCK_MS = 10000;
constexpr unsigned DEVICE_LOCK_MS = 10000;
constexpr unsigned WORD_BITS = 32;
constexpr unsigned RESPONSE_BITS = 33;
// Polls for a response start short and back off: most commands answer within
// a few microseconds, a start-up or an erase takes milliseconds.
constexpr unsigned FIRST_POLL_US = 10;
// The wait doubles from 10 us through 20, 40 and so on to 1280, and then stays at 2000.
constexpr unsigned LONGEST_POLL_US = 2000;

// The word of a 33-bit response capture (bit 0 is the ready bit).
unsigned response_word(const unsigned char* bits)
{
    // The ready bit shifts everything up by one: byte 0 holds word bits 0 to 6, and bit 31 ends up
    // alone in byte 4. The bytes 03 00 00 00 01 mean ready, with the word 0x80000001.
    return (unsigned(bits[0]) >> 1) | (unsigned(bits[1]) << 7) | (unsigned(bits[2]) << 15) |
           (unsigned(bits[3]) << 23) | (unsigned(bits[4] & 1) << 31);
}

void word_bytes(unsigned word, unsigned char* bytes)
{
    for (unsigned k = 0; k < 4; ++k)
        bytes[k] = (unsigned char)(word >> (8 * k));
}

} // namespace

// Appends the byte count, then the bytes packed four to a word, lowest byte first. Five bytes
// become three words: 5, the first four bytes, and the fifth with zeros above it.
// pgmalgo_take_bytes reads the same layout back.
void pgmalgo_put_bytes(std::vector<unsigned>& words, const unsigned char* bytes, unsigned count)
{
    words.push_back(count);
    for (unsigned i = 0; i < count; i += 4) {
        unsigned word = 0;
        for (unsigned k = 0; k < 4 && i + k < count; ++k)
            word |= unsigned(bytes[i + k]) << (8 * k);
        words.push_back(word);
    }
}

bool pgmalgo_take_bytes(const std::vector<unsigned>& words, size_t first, std::vector<unsigned char>& bytes)
{
    if (words.size() <= first)
        return false;
    // Held in 64 bits because the count comes from the response: 0xFFFFFFFF + 3 would wrap to 2 in
    // 32 bits and pass the length check below.
    const unsigned long long count = words[first];
    if ((count + 3) / 4 > words.size() - first - 1)
        return false;
    bytes.resize(size_t(count));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (unsigned char)(words[first + 1 + i / 4] >> (8 * (i % 4)));
    return true;
}

PGMALGO_MAILBOX::PGMALGO_MAILBOX(TAPX_CHAIN* chain, unsigned command_opcode, unsigned response_opcode)
    : m_chain(chain), m_command_opcode(command_opcode), m_response_opcode(response_opcode)
{
}

PGMALGO_MAILBOX::~PGMALGO_MAILBOX()
{
    close();
}

TAPX_ERROR PGMALGO_MAILBOX::open(unsigned tap)
{
    close();
    const TAPX_CLAIM claims[] = {{TAPX_CLAIM_EXCLUSIVE, m_command_opcode}, {TAPX_CLAIM_EXCLUSIVE, m_response_opcode}};
    TAPX_OPEN* open = nullptr;
    // The chain lock covers only the opening and is released whether or not that succeeds; the
    // exchanges afterwards rely on the device lock.
    TAPX_ERROR error = tapx_lock_chain(m_chain, CHAIN_LOCK_MS);
    if (error)
        return error;
    error = tapx_open_device(m_chain, tap, &open, claims, 2, "PGMALGO Engine");
    tapx_unlock_chain(m_chain);
    if (error)
        return error;
    error = tapx_lock(open, DEVICE_LOCK_MS, TAPX_PACK_QUEUE);
    if (error) {
        // m_open is not set yet, so close() would not find this handle and it has to be closed
        // here.
        tapx_close_device(open);
        return error;
    }
    // Set only once the device is both open and locked, which is why close() can undo both without
    // asking.
    m_open = open;
    return TAPX_OK;
}

void PGMALGO_MAILBOX::close()
{
    if (!m_open)
        return;
    tapx_unlock(m_open);
    tapx_close_device(m_open);
    m_open = nullptr;
}

TAPX_ERROR PGMALGO_MAILBOX::read_word(unsigned& word, bool& ready)
{
    unsigned char bits[5] = {};
    TAPX_ERROR error = tapx_access_dr(m_open, RESPONSE_BITS, 0, 0, 0, nullptr, 0, RESPONSE_BITS, bits);
    // bits is a local buffer, so the queued scan has to be flushed before it is read and before
    // the function returns.
    if (!error)
        error = tapx_flush(m_open);
    ready = bits[0] & 1;
    word = response_word(bits);
    return error;
}

// Sends the command, polls for the header, then collects as many words as the header announces. On
// DONE response[0] is the header. TIMED_OUT leaves server_error at TAPX_OK, so the result has to
// be looked at first.
PGMALGO_MAILBOX::RESULT PGMALGO_MAILBOX::exchange(const std::vector<unsigned>& words, std::vector<unsigned>& response,
                                                  uint64_t timeout_us, TAPX_ERROR& server_error)
{
    response.clear();
    server_error = TAPX_OK;
    if (!m_open) {
        server_error = TAPX_ERR_BAD_ARGUMENT;
        return SERVER_ERROR;
    }
    TAPX_ERROR error = tapx_access_ir(m_open, m_command_opcode, nullptr, 0);
    for (size_t i = 0; i < words.size() && !error; ++i) {
        unsigned char bytes[4];
        word_bytes(words[i], bytes);
        error = tapx_access_dr(m_open, WORD_BITS, 0, 0, WORD_BITS, bytes, 0, 0, nullptr);
    }
    // Selecting the response register once is enough; the polls and the words that follow are
    // plain data scans.
    if (!error)
        error = tapx_access_ir(m_open, m_response_opcode, nullptr, 0);
    if (!error)
        error = tapx_flush(m_open);

    // The header, once the command has run.
    const uint64_t deadline = gen_clock_now_us() + timeout_us;
    unsigned poll_us = FIRST_POLL_US;
    unsigned word = 0;
    bool ready = false;
    while (!error) {
        error = read_word(word, ready);
        if (error || ready)
            break;
        // Tested only after a read that was not ready, so even a timeout of 0 gets one poll.
        if (gen_clock_now_us() >= deadline)
            return TIMED_OUT;
        error = tapx_delay(m_open, poll_us);
        poll_us = poll_us * 2 > LONGEST_POLL_US ? LONGEST_POLL_US : poll_us * 2;
    }
    if (error) {
        server_error = error;
        return SERVER_ERROR;
    }
    response.push_back(word);

    // The words that follow are ready with the header.
    const unsigned count = pgmalgo_header_count(word);
    // 33 bits take 5 bytes for each word. The buffer gets its full size up front because the
    // queued scans hold pointers into it until the flush.
    std::vector<unsigned char> bits(size_t(count) * 5, 0);
    for (unsigned i = 0; i < count && !error; ++i)
        error = tapx_access_dr(m_open, RESPONSE_BITS, 0, 0, 0, nullptr, 0, RESPONSE_BITS, &bits[i * 5]);
    if (!error && count)
        error = tapx_flush(m_open);
    if (error) {
        server_error = error;
        return SERVER_ERROR;
    }
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char* b = &bits[i * 5];
        // A word that is not ready ends the exchange as a timeout, with the header and the words
        // before it left in the response.
        if (!(b[0] & 1))
            return TIMED_OUT;
        response.push_back(response_word(b));
    }
    return DONE;
}

TAPX_ERROR PGMALGO_MAILBOX::read_chain(TAPX_CHAIN* chain, std::vector<TAPX_DEVICE>& devices)
{
    devices.clear();
    TAPX_ERROR error = tapx_lock_chain(chain, CHAIN_LOCK_MS);
    if (error)
        return error;
    unsigned count = 0;
    // The first call passes no buffer, only to learn the count, so "too small" is the expected
    // answer here. The second call runs under the same chain lock and trims the list to what was
    // really read, or empties it on failure.
    error = tapx_read_device_chain(chain, &count, nullptr, true);
    if (error == TAPX_ERR_BUFFER_TOO_SMALL) {
        devices.resize(count);
        error = tapx_read_device_chain(chain, &count, devices.data(), true);
        devices.resize(error ? 0 : count);
    }
    tapx_unlock_chain(chain);
    return error;
}
