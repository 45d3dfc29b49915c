#include "pgm_attestation_info.h"

const std::map<PGM_ATTESTATION_INFO::CERT_TYPE, std::string> PGM_ATTESTATION_INFO::CERT_TYPE_DEFAULT_STRING = {
    {CERT_FIRMWARE, "firmware"},
    {CERT_DEVICEID_SELF, "deviceid_self"},
    {CERT_ENROL_DEVICEID, "enrol_deviceid"},
    {CERT_ENROL_SELF, "enrol_self"},
    {CERT_ALIAS, "alias"},
    {CERT_BKP, "bkp"},
    {CERT_UDS_IID_PUF_ALIAS, "uds_iid_puf_alias"},
    {CERT_UDS_IID_PUF_BKP, "uds_iid_puf_bkp"},
    {CERT_DEVICE_ID_CSR, "device_id_csr"},
    {CERT_MSFT_DEVICE_ID_CSR, "msft_device_id_csr"},
};
