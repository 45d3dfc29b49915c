// Attestation certificates of secure-device-manager FPGAs: their types and
// the suffix of each type's default file name.
#pragma once

#include <map>
#include <string>

struct PGM_ATTESTATION_INFO {
    enum CERT_TYPE : unsigned {
        CERT_FIRMWARE = 0x1,
        CERT_DEVICEID_SELF = 0x2,
        CERT_ENROL_DEVICEID = 0x4,
        CERT_ENROL_SELF = 0x8,
        CERT_ALIAS = 0x10,
        CERT_BKP = 0x20,
        CERT_UDS_IID_PUF_ALIAS = 0x40,
        CERT_UDS_IID_PUF_BKP = 0x80,
        CERT_DEVICE_ID_CSR = 0x20000000,
        CERT_MSFT_DEVICE_ID_CSR = 0x60000000,
    };
    // "firmware", "deviceid_self", ... by type.
    static const std::map<CERT_TYPE, std::string> CERT_TYPE_DEFAULT_STRING;
};
