// The key-provisioning context a host opens for a provisioning plug-in.
#pragma once

class PGME_BKP_ENGINE {
public:
    virtual ~PGME_BKP_ENGINE() = default;
};
