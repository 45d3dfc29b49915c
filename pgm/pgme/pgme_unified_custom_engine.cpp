// The builder of the algorithm engine's long-lived objects for other components.
#include "pgme_unified_custom_engine.h"

#include "pgme_engine.h"
#include "pgme_unified_algorithm.h"
#include "sup_msg.h"

namespace {

void internal_error(const char* text, int line)
{
    MSG_INTERNAL_ERROR::report(text, "PGME", __FILE__, line);
}

} // namespace

PGME_UNIFIED_CUSTOM_ALGORITHM::PGME_UNIFIED_CUSTOM_ALGORITHM(std::vector<PGM_CHAIN_ELEMENT*>* chain,
                                                             TAPX_CHAIN* tapx_chain)
    : m_tapx_chain(tapx_chain), m_chain(chain)
{
    // A constructor has no result to fail with, so a null chain is only reported here;
    // create_pgmalgo_elements and init_sim test m_chain again and return false.
    if (!chain)
        internal_error("device_chain", __LINE__);
}

PGME_UNIFIED_CUSTOM_ALGORITHM::~PGME_UNIFIED_CUSTOM_ALGORITHM()
{
    remove_pgmalgo_elements();
}

bool PGME_UNIFIED_CUSTOM_ALGORITHM::init(unsigned)
{
    remove_pgmalgo_elements();
    return create_pgmalgo_elements();
}

bool PGME_UNIFIED_CUSTOM_ALGORITHM::init_sim(unsigned)
{
    remove_pgmalgo_elements();
    if (!m_chain)
        return false;
    // The elements are counted but not looked at, so a null one or one without a device gets a
    // placeholder too, and an index into the chain stays in range for the records.
    for (size_t i = 0; i < m_chain->size(); ++i)
        m_records.push_back(new PGMALGO_ELEMENT(" ", 0, 0, 1));
    return true;
}

bool PGME_UNIFIED_CUSTOM_ALGORITHM::create_pgmalgo_elements()
{
    remove_pgmalgo_elements();
    if (!m_chain)
        return false;
    for (PGM_CHAIN_ELEMENT* element : *m_chain) {
        const PGM_DEVICE* device = element ? element->get_device() : nullptr;
        if (!device) {
            // One element without a device undoes the whole list: the records already made for
            // earlier elements are deleted, so the list ends up either complete or empty.
            internal_error("jtag_info", __LINE__);
            remove_pgmalgo_elements();
            return false;
        }
        // The size is read before push_back appends, so each record carries its own position: 0
        // for the first element, 2 for the third.
        m_records.push_back(new PGMALGO_ELEMENT(device->get_family_type(), device->get_device_code(),
                                                PGME_UNIFIED_ALGORITHM::make_jtag_info(*device),
                                                unsigned(m_records.size()), 0, nullptr));
    }
    return true;
}

void PGME_UNIFIED_CUSTOM_ALGORITHM::remove_pgmalgo_elements()
{
    // The list owns its records through raw pointers. Clearing it after the deletes lets init,
    // end, the destructor and close_custom_engine call this in turn without deleting a record
    // twice.
    for (PGMALGO_ELEMENT* record : m_records)
        delete record;
    m_records.clear();
}

PGMALGO* PGME_UNIFIED_CUSTOM_ALGORITHM::get_custom_pgmalgo_object(PGMALGO_ENGINE_TYPE type, unsigned index)
{
    return PGMALGO::create_custom_pgmalgo_object(type, &m_records, index, m_tapx_chain);
}

bool PGME_UNIFIED_CUSTOM_ALGORITHM::end(unsigned)
{
    remove_pgmalgo_elements();
    return true;
}

// --- The programmer's custom engine ----------------------------------------------

bool PGME_PROGRAMMER::unified_custom_engine_init(std::vector<PGM_CHAIN_ELEMENT*>& chain, unsigned device_index,
                                                 PGMALGO_ENGINE_TYPE engine_type, bool simulation)
{
    // One custom engine is open at a time: while either pointer is set the call is refused and the
    // open one stays untouched, until unified_custom_engine_terminate nulls both.
    if (m_custom_algorithm || m_custom_pgmalgo_object)
        return false;
    TAPX_CHAIN* tapx_chain = simulation ? nullptr : get_chain_id();
    m_custom_algorithm = new PGME_UNIFIED_CUSTOM_ALGORITHM(&chain, tapx_chain);
    bool ok = m_custom_algorithm->init(device_index);
    if (ok) {
        m_custom_pgmalgo_object = m_custom_algorithm->get_custom_pgmalgo_object(engine_type, device_index);
        if (!m_custom_pgmalgo_object) {
            // Open all the same, with placeholders: the caller finds no object.
            internal_error("Failed to create custom pgmalgo object", __LINE__);
            ok = m_custom_algorithm->init_sim(device_index);
        } else if (simulation) {
            // In simulation the object is created over the real records, which are then swapped
            // for placeholders in the same list, and prepare is not called.
            ok = m_custom_algorithm->init_sim(device_index);
        } else {
            ok = m_custom_pgmalgo_object->prepare();
        }
    }
    // Both pointers return to null here, so a failed open does not make the guard at the top
    // refuse the next attempt.
    if (!ok) {
        m_custom_algorithm->remove_pgmalgo_elements();
        delete m_custom_algorithm;
        delete m_custom_pgmalgo_object;
        m_custom_algorithm = nullptr;
        m_custom_pgmalgo_object = nullptr;
    }
    return ok;
}

void close_custom_engine(PGME_UNIFIED_CUSTOM_ALGORITHM*& algorithm, PGMALGO*& object)
{
    // The object goes before the records it points to.
    if (object) {
        object->finish(false);
        delete object;
        object = nullptr;
    }
    if (algorithm) {
        algorithm->remove_pgmalgo_elements();
        delete algorithm;
        algorithm = nullptr;
    }
}

void PGME_PROGRAMMER::unified_custom_engine_terminate()
{
    close_custom_engine(m_custom_algorithm, m_custom_pgmalgo_object);
}
