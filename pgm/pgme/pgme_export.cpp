// The programmer's file exports: a chain's work written as Serial Vector
// Format or Kex byte code through the file library's writers, instead of
// driving the hardware.
#include "pgme_engine.h"

#include "pgme_algorithm_steps.h"
#include "pgmio_kex.h"
#include "pgmio_svf.h"

namespace {

// The TCK frequency written into exported files, Hz.
constexpr unsigned SVF_FREQUENCY_HZ = 10000000;

} // namespace

bool PGME_PROGRAMMER::generate_svf_files(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path,
                                         int wait_form, bool check_tdo, std::string name, int line_width)
{
    const PGMIO_SVF writer(wait_form, check_tdo, SVF_FREQUENCY_HZ, line_width, false);
    return writer.create_output_file(chain, name, path);
}

bool PGME_PROGRAMMER::generate_kex_files(std::vector<PGM_CHAIN_ELEMENT*>* chain, const FIO_PATH& path)
{
    const PGMIO_KEX writer;
    return writer.create_output_file(chain, path, false);
}
