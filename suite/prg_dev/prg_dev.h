// The device model of the suite in one include: bit arrays, JTAG
// information, devices, the device index and chain elements.
#pragma once

#include "pgm_bit_array.h"
#include "pgm_chain_element.h"
#include "pgm_device.h"
#include "pgm_device_index.h"
#include "pgm_jtag_info.h"
#include "pgm_types.h"
