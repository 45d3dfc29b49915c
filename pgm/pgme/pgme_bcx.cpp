#include "pgme_bcx.h"

#include "pgme_algorithm_steps.h"

PGME_BCX_ALGORITHM::PGME_BCX_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter)
    : m_programmer(programmer),
      m_shifter(shifter),
      m_tms(new unsigned char[INITIAL_BUFFER_BYTES]()),
      m_tdi(new unsigned char[INITIAL_BUFFER_BYTES]())
{
}

PGME_BCX_ALGORITHM::~PGME_BCX_ALGORITHM()
{
    free_scan_buffers();
}

void PGME_BCX_ALGORITHM::free_scan_buffers()
{
    delete[] m_tms;
    delete[] m_tdi;
    m_tms = nullptr;
    m_tdi = nullptr;
    m_capacity_bits = 0;
    m_buffered_clocks = 0;
}

void PGME_BCX::end()
{
    if (!m_algorithm)
        return;
    TAPX_OPEN* open = m_algorithm->get_open();
    pgme_release_open(open);
    m_algorithm->set_open(open);
}

bool PGME_BCX::tapx_init(TAPX_CHAIN*) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_BCX::operation_init() { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_BCX::kex_erase_one_part(PGM_CHAIN_ELEMENT*) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_BCX::kex_program_one_part(PGM_CHAIN_ELEMENT*) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_BCX::kex_configure_one_part(PGM_CHAIN_ELEMENT*) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_BCX::kex_key_configure_one_part(PGM_CHAIN_ELEMENT*) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_BCX::kex_key_program_one_part(PGM_CHAIN_ELEMENT*) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_BCX::kex_blank_check_one_part(PGM_CHAIN_ELEMENT*) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_BCX::kex_verify_one_part(PGM_CHAIN_ELEMENT*) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_BCX::kex_checksum_one_part(PGM_CHAIN_ELEMENT*) { return PGME_STEP_NOT_AVAILABLE(); }
bool PGME_BCX_SINGLE_DEVICE::kex_program_setup(PGME_HW_ALGORITHM*) { return PGME_STEP_NOT_AVAILABLE(); }
