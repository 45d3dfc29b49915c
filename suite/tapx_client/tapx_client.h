// Client of the JTAG server: cables, chains, device opens and locks, and the
// scans that reach the devices. Every call returns a TAPX_ERROR; 0 is success.
//
// In this installation the server runs inside the process, over the
// simulated bench (sim::Bench; see tapx_client_sim.h). Its clock is the
// suite's process clock (sup_gen), which the client makes virtual as soon as
// it starts: delays, lock time-outs and TCK time cost no real time.
//
// Conventions
//   - Bit buffers: bit i in byte i / 8 at bit position i % 8, bit 0 shifted
//     first. A whole-chain buffer starts with the bits of the device nearest
//     TDO (the last device) and ends with those of device 0, which is next to
//     the cable's TDI; device positions ("tap") are 0-based in that order.
//   - Dummy bits: a position without IDCODE whose instruction register is
//     one bit long (a level shifter or buffer on the board) is no device.
//     The server shifts its one bit in every scan, but the device list
//     leaves it out and device positions skip it, so device n is the n-th
//     position that is not a dummy bit. Whole-chain JTAG opens scan it.
//   - Times are milliseconds for time-outs and microseconds for delays;
//     clocks are TCK cycles.
//   - Scans are queued: tapx_access_ir/dr, tapx_run_test_idle, tapx_delay,
//     tapx_test_logic_reset, tapx_any_sequence and tapx_hold_tms only queue
//     (write data is copied at once) and report argument errors; tapx_flush
//     sends the queue of the calling client on that cable, and read buffers
//     are filled only then. tapx_unlock and tapx_close_device flush what is
//     left.
//   - A failed call drops the round: when a queuing call, tapx_flush,
//     tapx_unlock or tapx_close_device returns an error for a valid open
//     of the calling client, everything that client has queued on that
//     cable (for any of its opens) is dropped at once, unsent. The caller
//     has the error and may free the buffers of what it queued before; no
//     later flush, unlock or close runs any of it, and their read buffers
//     are never written.
//   - A scan needs the open locked with tapx_lock, or the chain locked with
//     tapx_lock_chain, by the calling client (otherwise 35).
//   - Device opens: an instruction scan loads the device's instruction and
//     puts every other device in BYPASS; a data scan pads each other device
//     with its one BYPASS bit. Before a data scan the server reloads the
//     instructions when another open's scan changed them. Whole-chain opens
//     of type JTAG scan the raw chain: lengths and data cover every device.
//
// Result codes (TAPX_ERROR)
//    0  success
//    1  several cables match the name
//    2  the device does not answer (also: a repeated scan never matched)
//    3  bad argument (null handle or pointer, position or length out of
//       range, unknown parameter, wrong open type for the call)
//   32  unknown hardware (no such cable, or a handle from an earlier bench)
//   35  the open is not locked
//   36  the chain is in use (another client holds the chain lock)
//   38  refused: the open's claims clash with another client's open, or the
//       chain changed and must be rescanned (tapx_read_device_chain with
//       auto_scan false)
//   43  the device is in use by another application (tapx_get_error_info
//       names it)
//   47  buffer too small: tapx_read_device_chain wrote the device count
//   50  the whole chain is held by another application (named by
//       tapx_get_error_info)
//   80-88, 90  server and cable conditions (83 out of memory, 86 the cable
//       cannot be reached, 87 the chain does not answer a scan); the others
//       only come from injected faults
#pragma once

typedef unsigned TAPX_ERROR;

enum : TAPX_ERROR {
    TAPX_OK = 0,
    TAPX_ERR_SEVERAL_MATCH = 1,
    TAPX_ERR_NOT_RESPONDING = 2,
    TAPX_ERR_BAD_ARGUMENT = 3,
    TAPX_ERR_UNKNOWN_HARDWARE = 32,
    TAPX_ERR_NOT_LOCKED = 35,
    TAPX_ERR_CHAIN_IN_USE = 36,
    TAPX_ERR_REFUSED = 38,
    TAPX_ERR_DEVICE_IN_USE = 43,
    TAPX_ERR_BUFFER_TOO_SMALL = 47,
    TAPX_ERR_CHAIN_HELD = 50,
    TAPX_ERR_OUT_OF_MEMORY = 83,
    TAPX_ERR_HARDWARE_UNAVAILABLE = 86,
    TAPX_ERR_BAD_CHAIN = 87,
};

// A cable's chain on the server. Valid for the life of the bench.
struct TAPX_CHAIN;
// One open of a device (or of the whole chain). Valid until closed.
struct TAPX_OPEN;

// Feature bit of TAPX_HARDWARE::features: a programming adapter is attached.
enum : unsigned { TAPX_FEATURE_ADAPTER = 4 };

// A cable record, filled by tapx_find_hardware.
struct TAPX_HARDWARE {
    TAPX_CHAIN* chain;
    unsigned persistent_id;
    char hardware_name[128]; // e.g. "SimCable-1 [USB-0]"
    unsigned features;       // TAPX_FEATURE_* bits
};

// Bits of TAPX_DEVICE::features.
enum : unsigned {
    TAPX_DEVICE_NO_IDCODE = 1, // the device answered the chain scan with BYPASS
    TAPX_DEVICE_DEFINED = 2,   // declared with tapx_define_device
};

// One device of a scanned chain.
struct TAPX_DEVICE {
    unsigned idcode;          // 0: the device has none
    unsigned reserved;        // second word; 0 from this server
    unsigned char ir_length;  // instruction-register length in bits
    unsigned features;        // TAPX_DEVICE_* bits
    const char* name;         // as declared by tapx_define_device, else ""
                              // (the text lives as long as the chain record)
};

// What an open intends to do with its device. Type 0 claims an instruction
// for this client alone; type 1 shares it with other clients (debug hubs).
struct TAPX_CLAIM {
    unsigned type;
    unsigned value; // the instruction opcode
};
enum : unsigned { TAPX_CLAIM_EXCLUSIVE = 0, TAPX_CLAIM_SHARED = 1 };

// When queued scans go out to the cable: 0 each operation in its own packet,
// 1 one packet per tapx_flush, 2 the same, the server merging as it may. The
// bits are the same in every style; only the cable's packet count differs.
enum TAPX_PACK_STYLE { TAPX_PACK_NONE = 0, TAPX_PACK_QUEUE = 1, TAPX_PACK_MERGE = 2 };

enum TAPX_CHAIN_TYPE { TAPX_CHAIN_JTAG = 1, TAPX_CHAIN_PASSIVE_SERIAL = 2, TAPX_CHAIN_ACTIVE_SERIAL = 3 };

// Data-scan flags of tapx_access_dr and tapx_access_dr_multiple.
//   0x20: another chunk follows: the scan stays in Shift-DR;
//   0x40: this chunk continues the previous one (no new capture);
//   (0x20 | 0x40 = 0x60 for a middle chunk). A chunked scan is one single
//   Shift-DR: its bits and TDO are those of one scan of the summed length.
//   Chunks are for one device open at a time.
//   0x01, 0x10 and the repeat form's 0x0F are accepted; they change nothing.
enum : unsigned { TAPX_DR_MORE = 0x20, TAPX_DR_CONTINUE = 0x40 };

// Progress of a passive-serial download: bits accepted so far.
typedef void (*TAPX_PROGRESS_CALLBACK)(void* context, unsigned done);

// --- Cables and chains -----------------------------------------------------

// Finds a cable and fills the record. By number: the cable whose persistent
// id is `index`, else the index-th cable (1-based). By name: a full hardware
// name (any case), or a start of one ("SimCable-1"); several matches give 1.
// Waits up to timeout_ms for an unplugged cable to appear; none: 32.
TAPX_ERROR tapx_find_hardware(unsigned index, TAPX_HARDWARE* hardware, unsigned timeout_ms);
TAPX_ERROR tapx_find_hardware(const char* name, TAPX_HARDWARE* hardware, unsigned timeout_ms);

// Chain lock for chain-level work (reading the chain, parameters). Waits up
// to timeout_ms while another client holds it (then 36). Locks of one client
// nest; each lock needs its unlock.
TAPX_ERROR tapx_lock_chain(TAPX_CHAIN* chain, unsigned timeout_ms);
TAPX_ERROR tapx_unlock_chain(TAPX_CHAIN* chain);

// Reads the devices of the chain. records null, or *count smaller than the
// device count: 47 with *count set to the device count. Otherwise fills
// *count records. The chain is scanned first when it never was or has
// changed: always with auto_scan, else the result is 38.
TAPX_ERROR tapx_read_device_chain(TAPX_CHAIN* chain, unsigned* count, TAPX_DEVICE* records, bool auto_scan);
// Scans the chain again (test-logic reset, IDCODEs, instruction-register
// lengths). 87 when the chain does not answer sensibly.
TAPX_ERROR tapx_scan_device_chain(TAPX_CHAIN* chain);
// Declares the device at `tap` (a device without IDCODE): its name and
// instruction-register length (which must be the measured one, else 87).
// 36 when another client holds the chain lock.
TAPX_ERROR tapx_define_device(TAPX_CHAIN* chain, unsigned tap, const TAPX_DEVICE* record);

// Cable parameters: "JtagClock" (Hz), "JtagClockAutoAdjust" (0/1),
// "MaxShiftLen" (bits), "Set_TCK_Frequency_KHz", "Set_TCK_Frequency_Control"
// (1 applies the kHz value to "JtagClock"), and byte-string parameters. A
// parameter the cable does not have: 3. The byte form of get writes at most
// `capacity` bytes and sets *length to the parameter's full length (47 when
// it did not fit); the first *length bytes of the buffer (at most
// `capacity`) go to the cable with the read (a programming adapter's
// command batch).
TAPX_ERROR tapx_get_parameter(TAPX_CHAIN* chain, const char* name, unsigned* value);
TAPX_ERROR tapx_get_parameter(TAPX_CHAIN* chain, const char* name, unsigned char* buffer, unsigned* length,
                              unsigned capacity);
TAPX_ERROR tapx_set_parameter(TAPX_CHAIN* chain, const char* name, unsigned value);
TAPX_ERROR tapx_set_parameter(TAPX_CHAIN* chain, const char* name, const unsigned char* bytes, unsigned length);
// Writes the cable's hardware name, cut to size - 1 characters.
TAPX_ERROR tapx_print_hardware_name(TAPX_CHAIN* chain, char* buffer, unsigned size);

// --- Opens and locks ---------------------------------------------------------

// Opens the device at `tap` with its claims (count may be 0) for the named
// client application. 38 when a claim clashes with another client's open.
TAPX_ERROR tapx_open_device(TAPX_CHAIN* chain, unsigned tap, TAPX_OPEN** handle, const TAPX_CLAIM* claims,
                            unsigned count, const char* client_name);
// Opens the whole chain as JTAG (raw scans), passive serial or active serial.
// It claims every device: 38 while another client has any open on the chain.
TAPX_ERROR tapx_open_entire_device_chain(TAPX_CHAIN* chain, TAPX_OPEN** handle, TAPX_CHAIN_TYPE type,
                                         const char* client_name);
// Closes an open (unlocking and flushing it first).
TAPX_ERROR tapx_close_device(TAPX_OPEN* handle);

// Exclusive use of the open's device(s) against other clients, waiting up to
// timeout_ms: 43 while another client has the device locked, 50 while
// another client holds the whole chain, 36 while another client holds the
// chain lock. Locking a locked open again succeeds (and sets the style).
TAPX_ERROR tapx_lock(TAPX_OPEN* handle, unsigned timeout_ms, TAPX_PACK_STYLE style);
// Flushes what is queued, then releases the lock (the flush's error, if any,
// is returned; the lock is released all the same). An error before the
// flush (such as 35) leaves the lock as it was and drops the round.
TAPX_ERROR tapx_unlock(TAPX_OPEN* handle);

// Sends the calling client's queued operations on the open's cable and fills
// their read buffers. On an error the rest of the queue is dropped (and
// their read buffers stay as they were).
TAPX_ERROR tapx_flush(TAPX_OPEN* handle);

// --- Scans (queued) ------------------------------------------------------------

// Instruction scan of a device open (value: the instruction, bit 0 first;
// captured: the device's captured instruction register, or null). On a
// whole-chain open the value is the whole chain's IR (at most 32 bits).
TAPX_ERROR tapx_access_ir(TAPX_OPEN* handle, unsigned value, unsigned* captured, unsigned flags);
// The same from a bit buffer of `length` bits (the device's IR length, or the
// whole chain's on a whole-chain open); captured (or null) gets as many bits.
TAPX_ERROR tapx_access_ir(TAPX_OPEN* handle, unsigned length, const unsigned char* bits, unsigned char* captured,
                          unsigned flags);
// One instruction scan loading several devices at once (count opens of one
// cable, one value each; captured, or null, gets one word per open). Count 0
// does nothing.
TAPX_ERROR tapx_access_ir_multiple(unsigned count, TAPX_OPEN* const* handles, const unsigned* values,
                                   unsigned* captured);

// Data scan of `length` bits of the open's data register. Bits
// [write_offset, write_offset + write_length) come from write_bits (its bit 0
// first; null or a zero length writes zeros), the rest are zeros; bits
// [read_offset, read_offset + read_length) of what the register shifted out
// go to read_bits from its bit 0 (filled at tapx_flush). flags: TAPX_DR_*.
TAPX_ERROR tapx_access_dr(TAPX_OPEN* handle, unsigned length, unsigned flags, unsigned write_offset,
                          unsigned write_length, const unsigned char* write_bits, unsigned read_offset,
                          unsigned read_length, unsigned char* read_bits);
// One data scan over several devices of one cable: the fields of
// tapx_access_dr per open (entry i of each array for handles[i]). Null
// offset arrays mean 0; a null write-length array means the full length where
// write data is given; null data arrays (or null entries) write zeros and
// read nothing.
TAPX_ERROR tapx_access_dr_multiple(unsigned count, unsigned flags, TAPX_OPEN* const* handles,
                                   const unsigned* lengths, const unsigned* write_offsets,
                                   const unsigned* write_lengths, const unsigned char* const* write_data,
                                   const unsigned* read_offsets, const unsigned* read_lengths,
                                   unsigned char* const* read_data);
// A data scan over several devices (one length and offsets for all) that the
// server repeats until every device's captured bits [read_offset,
// read_offset + read_length) (at most 16) match: (bits & *mask1) == *value1
// and, when mask2 is given, (bits & *mask2) == *value2. At most max_scans
// scans (0 counts as 1); no match after them: tapx_flush returns 2. A null
// mask1 scans once. read_data (or null) gets the last scan's bits.
TAPX_ERROR tapx_access_dr_repeat_multiple(unsigned count, unsigned flags, TAPX_OPEN* const* handles,
                                          unsigned length, unsigned write_offset, unsigned write_length,
                                          const unsigned char* const* write_data, unsigned read_offset,
                                          unsigned read_length, unsigned char* const* read_data,
                                          const unsigned short* mask1, const unsigned short* value1,
                                          const unsigned short* mask2, const unsigned short* value2,
                                          unsigned max_scans);

// `clocks` TCK cycles in Run-Test/Idle. The form with flags (3 for long
// idles) gives the same clocks.
TAPX_ERROR tapx_run_test_idle(TAPX_OPEN* handle, unsigned clocks);
TAPX_ERROR tapx_run_test_idle(TAPX_OPEN* handle, unsigned clocks, unsigned flags);
// Waits `microseconds` with TCK stopped (on the process clock).
TAPX_ERROR tapx_delay(TAPX_OPEN* handle, unsigned microseconds);
// Test-Logic-Reset of the chain, then Run-Test/Idle.
TAPX_ERROR tapx_test_logic_reset(TAPX_OPEN* handle);
// `clocks` raw TCK cycles: tdi and tms give bit i for clock i (null tdi:
// zeros; null tms: zeros); tdo (or null) gets TDO of each clock, 1 outside
// the shift states. Needs a whole-chain JTAG open or a device open.
TAPX_ERROR tapx_any_sequence(TAPX_OPEN* handle, unsigned clocks, const unsigned char* tdi,
                             const unsigned char* tms, unsigned char* tdo);
// `clocks` raw TCK cycles with TMS held at `tms` and TDI 0: what
// tapx_any_sequence gives for those bits (TDO not taken), with no bits to
// build or read, so that a long wait holding one TAP state costs the same
// however many clocks it has. Needs what tapx_any_sequence needs.
TAPX_ERROR tapx_hold_tms(TAPX_OPEN* handle, unsigned clocks, bool tms);

// --- Serial ports and pins (executed at once) ----------------------------------

// The function called with the bits done during a passive-serial download
// of this open (the bits the devices accepted so far in that download), and
// during the data scans of this open that tapx_flush sends (the data bits
// the open's scans have written since the callback was registered, counted
// across scans and chunks; at least every Mbit of a long scan and at its
// end). A null function removes it.
TAPX_ERROR tapx_register_progress_callback(TAPX_OPEN* handle, TAPX_PROGRESS_CALLBACK callback, void* context);
// Configures the passive-serial chain with `bits` bits of data (needs a
// locked passive-serial open). *sent gets the bits the devices accepted.
// 0: CONF_DONE went high; 1: a device rejected data, or CONF_DONE stayed low
// after all was sent; 2: no device came out of reset (nothing sent).
TAPX_ERROR tapx_passive_serial_download(TAPX_OPEN* handle, const unsigned char* data, unsigned bits,
                                        unsigned* sent);
// One command on the active-serial port (needs a locked active-serial open):
// out_bits bits of `out` (bytes in the order sent), then in_bits bits into
// `in` (may be null when in_bits is 0).
TAPX_ERROR tapx_active_serial_command(TAPX_OPEN* handle, unsigned out_bits, const unsigned char* out,
                                      unsigned in_bits, unsigned char* in);
// The command repeated by the cable itself until the first up to 32 bits
// read (little-endian bytes) v match under both masks: ((v ^ value1) &
// mask1) == 0 and ((v ^ value2) & mask2) == 0. limit is the number of
// repeats after the first try, one every 100 µs of cable time. 0: matched;
// 2: not matched.
TAPX_ERROR tapx_active_serial_command_repeat(TAPX_OPEN* handle, unsigned out_bits, const unsigned char* out,
                                             unsigned in_bits, unsigned char* in, unsigned mask1,
                                             unsigned value1, unsigned mask2, unsigned value2, unsigned limit);
// Drives the cable pins of `mask` to `values`; *read (or null) gets the
// state of all pins afterwards.
TAPX_ERROR tapx_direct_pin_control(TAPX_OPEN* handle, unsigned mask, unsigned values, unsigned* read);

// The server's text for the last error of this client, for results 43 and 50
// (it names the application that holds the device) and 87 from a chain scan
// (what the scan read wrong); null when there is none.
const char* tapx_get_error_info();
