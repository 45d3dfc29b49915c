#include "pgmio_fuse.h"

bool PGMIO_FUSE::get_fuse_bank_info(unsigned bank, unsigned& first, unsigned& second, unsigned& row_count,
                                    const unsigned char*& rows, const unsigned char*& program_mask,
                                    const unsigned char*& read_mask) const
{
    if (bank >= m_banks.size())
        return false;
    const BANK& b = m_banks[bank];
    first = b.first;
    second = b.second;
    row_count = b.row_count;
    const unsigned char** out[3] = {&rows, &program_mask, &read_mask};
    for (unsigned i = 0; i < 3; ++i)
        *out[i] = b.arrays[i].empty() ? nullptr : b.arrays[i].data();
    return true;
}

std::vector<PGMIO_FUSE_INFO> PGMIO_FUSE::get_fuse_info_list(unsigned bank) const
{
    return bank < m_banks.size() ? m_banks[bank].fuses : std::vector<PGMIO_FUSE_INFO>();
}

unsigned PGMIO_FUSE::set_fuse_bank_info(unsigned first, unsigned second, unsigned row_count, unsigned char* rows)
{
    if (row_count == 0 || !rows) {
        delete[] rows;
        return 0;
    }
    size_t at = 0;
    while (at < m_banks.size() && !(m_banks[at].first == first && m_banks[at].second == second))
        ++at;
    if (at == m_banks.size())
        m_banks.push_back(BANK{first, second, row_count, {}, {}});
    BANK& bank = m_banks[at];
    bank.row_count = row_count;
    bank.arrays[0].assign(rows, rows + size_t(row_count) * 4);
    for (unsigned i = 1; i < 3; ++i)
        bank.arrays[i].resize(size_t(row_count) * 4, 0);
    delete[] rows;
    return unsigned(at + 1);
}

void PGMIO_FUSE::add_fuse_info(unsigned bank, const PGMIO_FUSE_INFO& info)
{
    if (bank < m_banks.size())
        m_banks[bank].fuses.push_back(info);
}
