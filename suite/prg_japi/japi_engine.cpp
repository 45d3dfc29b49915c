#include "japi_engine.h"

namespace {

constexpr unsigned ALL = 0xFFFFFFFFu;
// Time-out of the device locks, ms.
constexpr unsigned LOCK_MS = 10000;
constexpr unsigned SINGLE_SCAN = 1;
constexpr unsigned STREAM_SCAN = 3;
constexpr unsigned NO_CAPTURE = 16;

} // namespace

JAPI_ENGINE::JAPI_ENGINE(const char* client_name, TAPX_CHAIN* chain, unsigned n_elements, TAPX_PACK_STYLE style)
    : m_client_name(client_name), m_chain(chain), m_style(style), m_elements(n_elements)
{
}

JAPI_ENGINE::~JAPI_ENGINE() { close_tapx_devices(ALL); }

JAPI_ENGINE::ELEMENT* JAPI_ENGINE::element(unsigned index)
{
    return index < m_elements.size() && m_elements[index].set_up ? &m_elements[index] : nullptr;
}

TAPX_OPEN* JAPI_ENGINE::any_open() const
{
    for (const ELEMENT& e : m_elements)
        if (e.open)
            return e.open;
    return nullptr;
}

bool JAPI_ENGINE::setup_element(unsigned index, unsigned, unsigned claim_type)
{
    if (index >= m_elements.size())
        return false;
    m_elements[index].set_up = true;
    m_elements[index].claim_type = claim_type;
    return true;
}

bool JAPI_ENGINE::is_possible_active(unsigned index) const
{
    return index < m_elements.size() && m_elements[index].set_up;
}

TAPX_ERROR JAPI_ENGINE::open_tapx_devices(unsigned index)
{
    if (!m_chain)
        return TAPX_ERR_BAD_ARGUMENT;
    TAPX_ERROR error = tapx_lock_chain(m_chain, LOCK_MS);
    if (error != TAPX_OK)
        return error;
    for (unsigned i = 0; i < m_elements.size() && error == TAPX_OK; ++i) {
        ELEMENT& e = m_elements[i];
        if (!e.set_up || e.open || (index != ALL && index != i))
            continue;
        error = tapx_open_device(m_chain, i, &e.open, nullptr, 0, m_client_name);
        if (error == TAPX_OK)
            error = tapx_lock(e.open, LOCK_MS, m_style);
    }
    tapx_unlock_chain(m_chain);
    if (error != TAPX_OK)
        close_tapx_devices(index);
    return error;
}

TAPX_ERROR JAPI_ENGINE::close_tapx_devices(unsigned index)
{
    TAPX_ERROR first = TAPX_OK;
    for (unsigned i = 0; i < m_elements.size(); ++i) {
        ELEMENT& e = m_elements[i];
        if (!e.open || (index != ALL && index != i))
            continue;
        TAPX_ERROR error = tapx_unlock(e.open);
        const TAPX_ERROR closed = tapx_close_device(e.open);
        if (error == TAPX_OK)
            error = closed;
        if (first == TAPX_OK)
            first = error;
        e.open = nullptr;
    }
    return first;
}

void JAPI_ENGINE::reset(unsigned index)
{
    for (unsigned i = 0; i < m_elements.size(); ++i)
        if (index == ALL || index == i) {
            m_elements[i].has_instruction = false;
            m_elements[i].has_dr = false;
        }
}

void JAPI_ENGINE::set_instruction(unsigned, unsigned opcode, unsigned index)
{
    if (ELEMENT* e = element(index)) {
        e->has_instruction = true;
        e->opcode = opcode;
    }
}

void JAPI_ENGINE::set_dr_access(unsigned length, unsigned, unsigned, unsigned index, unsigned)
{
    if (ELEMENT* e = element(index)) {
        e->has_dr = true;
        e->length = length;
        e->write.assign((length + 7) / 8, 0);
        e->read.assign((length + 7) / 8, 0);
    }
}

unsigned char* JAPI_ENGINE::get_element_write_dr_data(unsigned index)
{
    ELEMENT* e = element(index);
    return e && !e->write.empty() ? e->write.data() : nullptr;
}

const unsigned char* JAPI_ENGINE::get_element_read_dr_data(unsigned index) const
{
    if (index >= m_elements.size() || !m_elements[index].set_up || m_elements[index].read.empty())
        return nullptr;
    return m_elements[index].read.data();
}

void JAPI_ENGINE::set_dr_write_access_ptr(unsigned length, const unsigned char* data, unsigned index)
{
    if (ELEMENT* e = element(index)) {
        e->write_ptr = data;
        if (data && length)
            e->length = length;
    }
}

void JAPI_ENGINE::set_dr_read_access_ptr(unsigned length, unsigned char* data, unsigned index)
{
    if (ELEMENT* e = element(index)) {
        e->read_ptr = data;
        if (data && length)
            e->length = length;
    }
}

TAPX_ERROR JAPI_ENGINE::send_instruction(unsigned argument, bool)
{
    if (argument != NO_CAPTURE)
        return TAPX_ERR_BAD_ARGUMENT;
    std::vector<TAPX_OPEN*> handles;
    std::vector<unsigned> values;
    for (const ELEMENT& e : m_elements)
        if (e.open && e.has_instruction) {
            handles.push_back(e.open);
            values.push_back(e.opcode);
        }
    if (handles.empty())
        return TAPX_ERR_BAD_ARGUMENT;
    return tapx_access_ir_multiple(unsigned(handles.size()), handles.data(), values.data(), nullptr);
}

TAPX_ERROR JAPI_ENGINE::send_dr(unsigned argument)
{
    if (argument != SINGLE_SCAN && argument != STREAM_SCAN)
        return TAPX_ERR_BAD_ARGUMENT;
    std::vector<TAPX_OPEN*>& handles = m_scan_handles;
    std::vector<unsigned>& lengths = m_scan_lengths;
    std::vector<const unsigned char*>& writes = m_scan_writes;
    std::vector<unsigned char*>& reads = m_scan_reads;
    handles.clear();
    lengths.clear();
    writes.clear();
    reads.clear();
    for (ELEMENT& e : m_elements) {
        const bool streamed = e.write_ptr || e.read_ptr;
        if (!e.open || !(e.has_dr || streamed) || e.length == 0)
            continue;
        if (e.read.size() < (e.length + 7) / 8)
            e.read.assign((e.length + 7) / 8, 0);
        handles.push_back(e.open);
        lengths.push_back(e.length);
        writes.push_back(e.write_ptr ? e.write_ptr : (e.write.empty() ? nullptr : e.write.data()));
        reads.push_back(e.read_ptr ? e.read_ptr : e.read.data());
    }
    if (handles.empty())
        return TAPX_ERR_BAD_ARGUMENT;
    return tapx_access_dr_multiple(unsigned(handles.size()), 0, handles.data(), lengths.data(), nullptr, nullptr,
                                   writes.data(), nullptr, lengths.data(), reads.data());
}

TAPX_ERROR JAPI_ENGINE::delay(unsigned microseconds)
{
    TAPX_OPEN* open = any_open();
    return open ? tapx_delay(open, microseconds) : TAPX_ERR_BAD_ARGUMENT;
}

TAPX_ERROR JAPI_ENGINE::flush()
{
    TAPX_OPEN* open = any_open();
    return open ? tapx_flush(open) : TAPX_ERR_BAD_ARGUMENT;
}
