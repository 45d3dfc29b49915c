// The Kex player's interpreter: loading and checking an image, the per-run
// variable tables, action and procedure selection, and the instruction loop
// of the byte-code stack machine.
#include "pgme_bcx.h"

#include "pgme_bcx_bits.h"
#include "pgmio_bcx_jtag.h"
#include "pgmio_bcx_opcodes.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

int previous_yield_count = 0;
int kex_previous_action = 0;

namespace {

using pgme_bcx::bit_of;
using pgme_bcx::put_bit;

struct STATUS_TEXT {
    int status;
    const char* text;
};

constexpr STATUS_TEXT STATUS_TEXTS[] = {
    {KEX_SUCCESS, ""},
    {KEX_OUT_OF_MEMORY, "Out of memory"},
    {KEX_IO_ERROR, "File I/O error"},
    {KEX_UNEXPECTED_END, "Unexpected end of file"},
    {KEX_UNDEFINED_SYMBOL, "Undefined symbolic name"},
    {KEX_INTEGER_OVERFLOW, "Integer overflow"},
    {KEX_DIVIDE_BY_ZERO, "Division by zero"},
    {KEX_CRC_ERROR, "CRC mismatch"},
    {KEX_INTERNAL_ERROR, "Internal error"},
    {KEX_BOUNDS_ERROR, "Bounds error"},
    {KEX_VECTOR_MAP_FAILED, "Unrecognized vector signal name"},
    {KEX_USER_ABORT, "Processing cancelled"},
    {KEX_STACK_OVERFLOW, "Stack error"},
    {KEX_ILLEGAL_OPCODE, "Illegal instruction code"},
    {KEX_ACTION_NOT_FOUND, "ACTION statement not found"},
};

// Exit codes of a version 2 action as the driver reads them (codes 4 to 22;
// 0 leaves a code as it is).
constexpr int EXIT_TRANSLATION[23] = {0, 0, 0, 0, 8, 0, 2, 3, 0, 5, 4, 6, 9, 0, 10, 10, 0, 0, 12, 13, 14, 15, 16};

constexpr unsigned V1_HEADER_BYTES = 52;
constexpr unsigned V2_HEADER_BYTES = 68;
constexpr unsigned ACTION_BYTES = 12;
constexpr unsigned PROCEDURE_BYTES = 13;
constexpr int STACK_LIMIT = 127;
constexpr size_t PRINT_LIMIT = 1024;
// Procedure attribute bits set from the initialisation list.
constexpr unsigned PROC_ENABLED = 0x80;
constexpr unsigned PROC_DISABLED = 0x40;
// Symbol attribute bit: the player allocated the variable's storage.
constexpr unsigned ATTR_ALLOCATED = 0x80;

uint32_t word(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// The low 32 bits of a 64-bit result as a signed stack value.
int32_t wrap(int64_t v)
{
    return int32_t(uint32_t(uint64_t(v)));
}

// The bits of a value, least significant first, as scan data.
void value_bits(int32_t value, unsigned char bytes[4])
{
    const uint32_t v = uint32_t(value);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>(v >> (8 * i));
}

int32_t bits_value(const unsigned char bytes[4])
{
    return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
}

// The padding setters in the order of their opcodes: DR preamble, DR
// postamble, IR preamble, IR postamble.
typedef int (PGME_BCX_ALGORITHM::*PADDING_SETTER)(int64_t count, int64_t start, const unsigned char* data);
constexpr PADDING_SETTER PADDING_SETTERS[4] = {
    &PGME_BCX_ALGORITHM::bcx_set_dr_preamble, &PGME_BCX_ALGORITHM::bcx_set_dr_postamble,
    &PGME_BCX_ALGORITHM::bcx_set_ir_preamble, &PGME_BCX_ALGORITHM::bcx_set_ir_postamble};

bool skipped(unsigned attribute)
{
    return attribute == 1 || (attribute & 0xC0) == PROC_DISABLED;
}

// A run's zeroed array storage from calloc, taken when the array is first
// used: an array the image declares but never touches costs nothing, and
// one it uses costs its clearing only where it is written (large calloc
// blocks come zeroed from the system). Throws std::bad_alloc when the
// storage cannot be had.
template <class T>
class ZEROED {
public:
    ZEROED() = default;
    ZEROED(const ZEROED&) = delete;
    ZEROED& operator=(const ZEROED&) = delete;
    ZEROED(ZEROED&& other) noexcept : m_count(other.m_count), m_data(other.m_data)
    {
        other.m_count = 0;
        other.m_data = nullptr;
    }
    ~ZEROED() { clear(); }

    void assign(size_t count)
    {
        clear();
        m_count = count;
    }
    void clear()
    {
        std::free(m_data);
        m_data = nullptr;
        m_count = 0;
    }
    T* data() const
    {
        if (!m_data && m_count) {
            m_data = static_cast<T*>(std::calloc(m_count, sizeof(T)));
            if (!m_data)
                throw std::bad_alloc();
        }
        return m_data;
    }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }

private:
    size_t m_count = 0;
    // Taken by the first use, which may be a read.
    mutable T* m_data = nullptr;
};

} // namespace

const char* KEX_STATUS_TEXT(int status)
{
    for (const STATUS_TEXT& s : STATUS_TEXTS)
        if (s.status == status)
            return s.text;
    return "Unknown error";
}

// One run: the image's layout, the variables and the machine. Internal to
// this library, so that the instruction loop calls its steps directly.
struct __attribute__((visibility("hidden"))) PGME_BCX_ALGORITHM::RUN {
    enum KIND { NONE, SCALAR, BOOL_RW, BOOL_RO, INT_RW, INT_RO };
    struct VAR {
        KIND kind = NONE;
        ZEROED<unsigned char> bits;
        ZEROED<int64_t> ints;
        // In-place data-section storage (BOOL_RO, INT_RO), or null.
        const unsigned char* rom = nullptr;
    };

    PGME_BCX_ALGORITHM& p;
    const unsigned char* image;
    size_t size;
    bool v2 = false;
    uint64_t strings = 0, symbols = 0, data = 0, data_end = 0, code = 0, code_end = 0;
    uint64_t actions = 0, procedures = 0, action_count = 0, procedure_count = 0, symbol_count = 0;
    const unsigned char* code_bytes = nullptr;
    uint64_t code_size = 0;

    std::vector<int64_t> values, sizes;
    std::vector<unsigned char> attributes;
    std::vector<unsigned char> procedure_attributes;
    std::vector<VAR> vars;

    int32_t stack[STACK_LIMIT + 8] = {};
    // Values on the stack. Not an int: a store to the stack cannot change
    // a ptrdiff_t, so the instruction loop keeps it in a register.
    ptrdiff_t sp = 0;
    std::string print;
    uint32_t procedure = 0;

    RUN(PGME_BCX_ALGORITHM& player, const char* bytes, long n)
        : p(player), image(reinterpret_cast<const unsigned char*>(bytes)), size(size_t(n))
    {
    }

    // --- Loading.
    const char* string_at(uint64_t offset) const
    {
        const uint64_t at = strings + offset;
        if (at >= size)
            return nullptr;
        return std::memchr(image + at, 0, size - size_t(at)) ? reinterpret_cast<const char*>(image + at) : nullptr;
    }

    int read_header()
    {
        if (size <= V1_HEADER_BYTES || std::memcmp(image, "KEX", 3) != 0 || image[3] > 1)
            return KEX_IO_ERROR;
        v2 = image[3] == 1;
        const unsigned d = v2 ? 8 : 0;
        if (v2 && size < V2_HEADER_BYTES)
            return KEX_IO_ERROR;
        strings = word(image + 4 + d);
        symbols = word(image + 16 + d);
        data = word(image + 20 + d);
        code = word(image + 24 + d);
        code_end = word(image + 28 + d);
        symbol_count = word(image + 48 + 2 * d);
        if (v2) {
            actions = word(image + 4);
            procedures = word(image + 8);
            action_count = word(image + 40 + d);
            procedure_count = word(image + 44 + d);
        }
        const uint64_t symbol_bytes = v2 ? 13 : 11;
        if (strings >= size || data > size || code > code_end || code_end > size ||
            symbols + symbol_count * symbol_bytes > size ||
            (v2 && (actions + action_count * ACTION_BYTES > size ||
                    procedures + procedure_count * PROCEDURE_BYTES > size)))
            return KEX_IO_ERROR;
        // The data section runs to the code section when the code follows it.
        data_end = code > data ? code : size;
        code_bytes = image + code;
        code_size = code_end - code;
        return KEX_SUCCESS;
    }

    bool notes_present() const { return word(image + 44 + 2 * (v2 ? 8 : 0)) != 0; }

    const unsigned char* symbol_entry(uint64_t i) const { return image + symbols + i * (v2 ? 13 : 11); }
    uint64_t symbol_name(uint64_t i) const
    {
        const unsigned char* e = symbol_entry(i);
        return v2 ? word(e + 1) : (uint64_t(e[1]) << 8 | e[2]);
    }

    int load_symbols()
    {
        if (symbol_count == 0)
            return KEX_SUCCESS;
        // Four tables of one slot per symbol.
        if (!p.charge(symbol_count * (8 + 8 + 1 + sizeof(VAR))))
            return KEX_OUT_OF_MEMORY;
        values.assign(symbol_count, 0);
        sizes.assign(symbol_count, 0);
        attributes.assign(symbol_count, 0);
        vars.resize(symbol_count);
        for (uint64_t i = 0; i < symbol_count; ++i) {
            const unsigned char* e = symbol_entry(i);
            const unsigned attr = e[0];
            const uint64_t value = word(e + (v2 ? 5 : 3));
            const uint64_t count = word(e + (v2 ? 9 : 7));
            if (!string_at(symbol_name(i)))
                return KEX_IO_ERROR;
            attributes[i] = static_cast<unsigned char>(attr & 0x7F);
            sizes[i] = int64_t(count);
            VAR& v = vars[i];
            if ((attr & 12) == 4) {
                v.kind = SCALAR;
                values[i] = int32_t(uint32_t(value));
            } else if ((attr & 30) == 14) {
                const uint64_t at = data + value;
                if (at + 4 > data_end || at + count > data_end || count < 4)
                    return KEX_IO_ERROR;
                const uint64_t length = word(image + at);
                if (!p.charge(length))
                    return KEX_OUT_OF_MEMORY;
                // A block that cannot hold its length is refused before its
                // storage is taken: a small image must not cost up to the
                // run's storage limit to be found short.
                if (length > PGMIO_BCX_JTAG::bcx_uncompressed_limit(count))
                    return KEX_IO_ERROR;
                v.bits.assign(size_t(length) + 1);
                if (PGMIO_BCX_JTAG::bcx_uncompress(image + at, long(count), v.bits.data(), long(length),
                                                   v2 ? 2 : 1) != long(length))
                    return KEX_IO_ERROR;
                v.kind = BOOL_RO;
                sizes[i] = int64_t(length * 8);
                attributes[i] = static_cast<unsigned char>(attributes[i] | ATTR_ALLOCATED);
            } else if ((attr & 30) == 12) {
                if (data + value + (count + 7) / 8 > data_end)
                    return KEX_IO_ERROR;
                v.kind = BOOL_RO;
                v.rom = image + data + value;
            } else if ((attr & 28) == 28) {
                if (data + value + count * 4 > data_end)
                    return KEX_IO_ERROR;
                v.kind = INT_RO;
                v.rom = image + data + value;
            } else if ((attr & 12) == 8) {
                if (!allocate(i, count))
                    return KEX_OUT_OF_MEMORY;
            }
        }
        return KEX_SUCCESS;
    }

    // Fresh zeroed storage of `count` elements for a writable array.
    bool allocate(uint64_t i, uint64_t count)
    {
        VAR& v = vars[i];
        const bool integer = attributes[i] & 16;
        if (!p.charge(integer ? count * 8 : (count + 7) / 8))
            return false;
        v.kind = integer ? INT_RW : BOOL_RW;
        v.bits.clear();
        v.ints.clear();
        v.rom = nullptr;
        if (integer)
            v.ints.assign(size_t(count));
        else
            v.bits.assign(size_t((count + 7) / 8) + 1);
        sizes[i] = int64_t(count);
        attributes[i] = static_cast<unsigned char>(attributes[i] | ATTR_ALLOCATED);
        return true;
    }

    // "name=value" of an initialisation list entry.
    static bool split(const char* entry, std::string* name, const char** value)
    {
        const char* eq = std::strchr(entry, '=');
        if (!eq)
            return false;
        name->assign(entry, size_t(eq - entry));
        *value = eq + 1;
        return true;
    }

    void apply_v1_init_list(const char** list)
    {
        for (; list && *list; ++list) {
            std::string name;
            const char* value;
            if (!split(*list, &name, &value))
                continue;
            for (uint64_t i = 0; i < symbol_count; ++i)
                if (vars[i].kind == SCALAR && PGMIO_BCX_JTAG::bcx_stricmp(string_at(symbol_name(i)), name.c_str()) == 0)
                    values[i] = wrap(PGMIO_BCX_JTAG::bcx_atol(value));
        }
    }

    const unsigned char* procedure_entry(uint64_t i) const { return image + procedures + i * PROCEDURE_BYTES; }
    uint32_t next_procedure(uint64_t i) const { return word(procedure_entry(i) + 4); }

    // The first procedure of the chain from `from` (inclusive) that runs;
    // 1 = one found, 0 = none left, or a status.
    int first_running(uint32_t from, bool inclusive, uint32_t* found) const
    {
        uint32_t current = from;
        for (uint64_t steps = 0; steps <= procedure_count; ++steps) {
            if (!inclusive || steps > 0) {
                current = next_procedure(current);
                if (current == 0)
                    return 0;
            }
            if (current >= procedure_count)
                return -KEX_BOUNDS_ERROR;
            if (!skipped(procedure_attributes[current])) {
                *found = current;
                return 1;
            }
            if (inclusive && steps == 0 && current == 0)
                return 0;
        }
        // A chain that comes back on itself.
        return -KEX_BOUNDS_ERROR;
    }

    // Selects the action; *start gets the code address, *none is set when
    // nothing of the action runs.
    int select_action(const char* action, const char** list, uint64_t* start, bool* none)
    {
        if (!action || action_count < 1)
            return KEX_ACTION_NOT_FOUND;
        uint64_t a = action_count;
        for (uint64_t i = 0; i < action_count; ++i) {
            const char* name = string_at(word(image + actions + i * ACTION_BYTES));
            if (!name)
                return KEX_IO_ERROR;
            if (PGMIO_BCX_JTAG::bcx_stricmp(name, action) == 0) {
                a = i;
                break;
            }
        }
        if (a == action_count)
            return KEX_ACTION_NOT_FOUND;
        const uint32_t first = word(image + actions + a * ACTION_BYTES + 8);
        if (first >= procedure_count)
            return KEX_BOUNDS_ERROR;
        procedure_attributes.assign(procedure_count, 0);
        for (uint64_t i = 0; i < procedure_count; ++i) {
            procedure_attributes[i] = static_cast<unsigned char>(procedure_entry(i)[8] & 3);
            if (!string_at(word(procedure_entry(i))))
                return KEX_IO_ERROR;
        }
        // The list enables or disables optional and recommended procedures of
        // this action's chain.
        uint32_t current = first;
        for (uint64_t steps = 0; steps <= procedure_count; ++steps) {
            unsigned char& attr = procedure_attributes[current];
            const char* name = string_at(word(procedure_entry(current)));
            for (const char** l = list; l && *l; ++l) {
                std::string key;
                const char* value;
                if ((attr & 3) != 0 && split(*l, &key, &value) &&
                    PGMIO_BCX_JTAG::bcx_stricmp(name, key.c_str()) == 0)
                    attr = static_cast<unsigned char>(attr | (PGMIO_BCX_JTAG::bcx_atol(value) ? PROC_ENABLED
                                                                                               : PROC_DISABLED));
            }
            current = next_procedure(current);
            if (current == 0)
                break;
            if (current >= procedure_count)
                return KEX_BOUNDS_ERROR;
        }
        uint32_t found = 0;
        const int r = first_running(first, true, &found);
        if (r < 0)
            return -r;
        if (r == 0) {
            *none = true;
            return KEX_SUCCESS;
        }
        procedure = found;
        *start = word(procedure_entry(found) + 9);
        if (*start >= code_size)
            return KEX_BOUNDS_ERROR;
        return KEX_SUCCESS;
    }

    // --- Machine helpers.
    bool need(ptrdiff_t n) const { return sp >= n; }
    int32_t& s(int k) { return stack[sp - k]; }
    void drop(int n) { sp -= n; }
    void push(int32_t v) { stack[sp++] = v; }

    bool variable(uint32_t index) const { return index < symbol_count; }

    // Boolean array data: read (any Boolean kind) or write (writable only).
    const unsigned char* bool_read(uint32_t index) const
    {
        if (!variable(index))
            return nullptr;
        const VAR& v = vars[index];
        if (v.kind == BOOL_RW || (v.kind == BOOL_RO && !v.rom))
            return v.bits.data();
        if (v.kind == BOOL_RO)
            return v.rom;
        return nullptr;
    }
    unsigned char* bool_write(uint32_t index)
    {
        if (!variable(index) || vars[index].kind != BOOL_RW)
            return nullptr;
        return vars[index].bits.data();
    }
    bool in_range(uint32_t index, int64_t start, int64_t count) const
    {
        return start >= 0 && count >= 0 && start + count <= sizes[index];
    }

    int execute(uint64_t pc, long* error_address, int* exit_code);
    // Inlined into the instruction loop: one call per instruction costs
    // more than most instructions.
    __attribute__((always_inline)) inline int instruction(unsigned opcode, const uint32_t* o, uint64_t* pc,
                                                          uint64_t next, bool* done, int* exit_code);
};

int PGME_BCX_ALGORITHM::RUN::instruction(unsigned opcode, const uint32_t* o, uint64_t* pc, uint64_t next, bool* done,
                                         int* exit_code)
{
    auto jump = [&](int64_t target) {
        if (target < 0 || uint64_t(target) >= code_size)
            return int(KEX_BOUNDS_ERROR);
        *pc = uint64_t(target);
        return int(KEX_SUCCESS);
    };
    auto binary = [&](int32_t (*f)(int32_t, int32_t)) {
        if (!need(2))
            return int(KEX_STACK_OVERFLOW);
        const int32_t r = f(s(2), s(1));
        drop(2);
        push(r);
        return int(KEX_SUCCESS);
    };
    // The count of a (end, start) pair of version 2 and its plain form.
    auto span = [&](int32_t end, int32_t start) { return int64_t(end) - int64_t(start) + 1; };

    switch (opcode) {
    case KEX_OP_NOP:
        return KEX_SUCCESS;
    case KEX_OP_DUP:
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        push(s(1));
        return KEX_SUCCESS;
    case KEX_OP_SWAP:
        if (!need(2))
            return KEX_STACK_OVERFLOW;
        std::swap(s(1), s(2));
        return KEX_SUCCESS;
    case KEX_OP_ADD:
        return binary([](int32_t a, int32_t b) { return wrap(int64_t(a) + b); });
    case KEX_OP_SUB:
        return binary([](int32_t a, int32_t b) { return wrap(int64_t(a) - b); });
    case KEX_OP_MUL:
        return binary([](int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); });
    case KEX_OP_DIV:
    case KEX_OP_MOD: {
        if (!need(2))
            return KEX_STACK_OVERFLOW;
        const int32_t a = s(2), b = s(1);
        if (b == 0)
            return KEX_DIVIDE_BY_ZERO;
        const bool overflow = a == INT32_MIN && b == -1;
        const int32_t r = opcode == KEX_OP_DIV ? (overflow ? INT32_MIN : a / b) : (overflow ? 0 : a % b);
        drop(2);
        push(r);
        return KEX_SUCCESS;
    }
    case KEX_OP_SHL:
        return binary([](int32_t a, int32_t b) { return int32_t(uint32_t(a) << (b & 31)); });
    case KEX_OP_SAR:
        return binary([](int32_t a, int32_t b) { return int32_t(a >> (b & 31)); });
    case KEX_OP_NOT:
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        s(1) = ~s(1);
        return KEX_SUCCESS;
    case KEX_OP_AND:
        return binary([](int32_t a, int32_t b) { return a & b; });
    case KEX_OP_OR:
        return binary([](int32_t a, int32_t b) { return a | b; });
    case KEX_OP_XOR:
        return binary([](int32_t a, int32_t b) { return a ^ b; });
    case KEX_OP_LNOT:
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        s(1) = s(1) == 0 ? 1 : 0;
        return KEX_SUCCESS;
    case KEX_OP_GT:
        return binary([](int32_t a, int32_t b) { return int32_t(a > b); });
    case KEX_OP_LT:
        return binary([](int32_t a, int32_t b) { return int32_t(a < b); });
    case KEX_OP_RET: {
        if (sp == 0 && v2) {
            uint32_t found = 0;
            const int r = first_running(procedure, false, &found);
            if (r < 0)
                return -r;
            if (r == 0) {
                if (exit_code)
                    *exit_code = 0;
                *done = true;
                return KEX_SUCCESS;
            }
            procedure = found;
            return jump(word(procedure_entry(found) + 9));
        }
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        const int32_t r = s(1);
        drop(1);
        if (r == 0)
            return KEX_BOUNDS_ERROR;
        return jump(r);
    }
    case KEX_OP_CMPMASK: {
        if (!need(4))
            return KEX_STACK_OVERFLOW;
        if (s(4) < 1 || s(4) > 32)
            return KEX_BOUNDS_ERROR;
        const int32_t r = ((s(1) ^ s(2)) & s(3)) == 0 ? 1 : 0;
        drop(4);
        push(r);
        return KEX_SUCCESS;
    }
    case KEX_OP_PRINTINT:
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        print += std::to_string(s(1));
        if (print.size() > PRINT_LIMIT)
            print.resize(PRINT_LIMIT);
        drop(1);
        return KEX_SUCCESS;
    case KEX_OP_PRINT:
        p.bcx_message(print.c_str());
        print.clear();
        return KEX_SUCCESS;
    case KEX_OP_DRSCAN_V:
    case KEX_OP_DRCAP_V:
    case KEX_OP_IRSCAN_V:
    case KEX_OP_IRCAP_V: {
        if (!need(2))
            return KEX_STACK_OVERFLOW;
        const int32_t n = s(2);
        if (n < 0 || n > 32)
            return KEX_BOUNDS_ERROR;
        unsigned char in[4], out[4] = {0, 0, 0, 0};
        value_bits(s(1), in);
        drop(2);
        const bool ir = opcode >= KEX_OP_IRSCAN_V;
        const bool capture = opcode == KEX_OP_DRCAP_V || opcode == KEX_OP_IRCAP_V;
        int st;
        if (capture)
            st = ir ? p.bcx_swap_ir(n, in, 0, out, 0) : p.bcx_swap_dr(n, in, 0, out, 0);
        else
            st = ir ? p.bcx_do_irscan(n, in, 0) : p.bcx_do_drscan(n, in, 0);
        if (st == KEX_SUCCESS && capture)
            push(bits_value(out));
        return st;
    }
    case KEX_OP_DRPRE1:
    case KEX_OP_DRPOST1:
    case KEX_OP_IRPRE1:
    case KEX_OP_IRPOST1: {
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        const int32_t n = s(1);
        drop(1);
        return (p.*PADDING_SETTERS[(opcode - KEX_OP_DRPRE1) / 2])(n, 0, nullptr);
    }
    case KEX_OP_DRPRE_V:
    case KEX_OP_DRPOST_V:
    case KEX_OP_IRPRE_V:
    case KEX_OP_IRPOST_V: {
        if (!need(2))
            return KEX_STACK_OVERFLOW;
        const int32_t n = s(1);
        if (n < 0 || n > 32)
            return KEX_BOUNDS_ERROR;
        unsigned char bits[4];
        value_bits(s(2), bits);
        drop(2);
        return (p.*PADDING_SETTERS[(opcode - KEX_OP_DRPRE_V) / 2])(n, 0, bits);
    }
    case KEX_OP_PRINTCHR: {
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        const signed char c = static_cast<signed char>(s(1) & 0xFF);
        drop(1);
        if (print.size() < PRINT_LIMIT)
            print += c <= 0 ? '\x7F' : char(c);
        return KEX_SUCCESS;
    }
    case KEX_OP_EXIT: {
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        int code = s(1);
        drop(1);
        if (v2 && code >= 4 && code <= 22 && EXIT_TRANSLATION[code] != 0)
            code = EXIT_TRANSLATION[code];
        if (exit_code)
            *exit_code = code;
        *done = true;
        return KEX_SUCCESS;
    }
    case KEX_OP_EQ:
        return binary([](int32_t a, int32_t b) { return int32_t(a == b); });
    case KEX_OP_DROP:
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        drop(1);
        return KEX_SUCCESS;
    case KEX_OP_ABS:
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        if (s(1) < 0 && s(1) != INT32_MIN)
            s(1) = -s(1);
        return KEX_SUCCESS;
    case KEX_OP_SHUFFLE9:
        if (!need(9))
            return KEX_STACK_OVERFLOW;
        std::swap(s(1), s(2));
        std::swap(s(1), s(8));
        std::swap(s(1), s(2));
        std::swap(s(1), s(7));
        push(s(9));
        std::swap(s(1), s(3));
        std::swap(s(1), s(2));
        {
            const int32_t a = s(8), b = s(7);
            push(a);
            push(b);
        }
        return KEX_SUCCESS;
    case KEX_OP_PUSH0:
        push(0);
        return KEX_SUCCESS;

    case KEX_OP_PUSH:
        push(int32_t(o[0]));
        return KEX_SUCCESS;
    case KEX_OP_LOAD:
        if (!variable(o[0]))
            return KEX_BOUNDS_ERROR;
        push(wrap(values[o[0]]));
        return KEX_SUCCESS;
    case KEX_OP_JMP:
        return jump(o[0]);
    case KEX_OP_CALL:
        push(int32_t(next));
        return jump(o[0]);
    case KEX_OP_LOOP: {
        if (!need(3))
            return KEX_STACK_OVERFLOW;
        if (!variable(o[0]))
            return KEX_BOUNDS_ERROR;
        const int32_t step = s(1), limit = s(2), address = s(3);
        const int64_t v = values[o[0]];
        if ((step < 0 && limit >= v) || (step >= 0 && limit <= v)) {
            drop(3);
            return KEX_SUCCESS;
        }
        values[o[0]] = wrap(v + step);
        return jump(address);
    }
    case KEX_OP_PRINTSTR: {
        const char* text = string_at(o[0]);
        if (!text)
            return KEX_BOUNDS_ERROR;
        print += text;
        if (print.size() > PRINT_LIMIT)
            print.resize(PRINT_LIMIT);
        return KEX_SUCCESS;
    }
    case KEX_OP_STATE:
    case KEX_OP_STATE2:
        return p.state(o[0], 0);
    case KEX_OP_IRSTOP:
        return p.bcx_set_irstop_state(o[0]);
    case KEX_OP_DRSTOP:
        return p.bcx_set_drstop_state(o[0]);
    case KEX_OP_SWAPN:
    case KEX_OP_PICK: {
        // A depth of 2^32 (o0 + 1 wrapping to 0) is no stack position.
        if (o[0] == UINT32_MAX)
            return KEX_BOUNDS_ERROR;
        const uint64_t depth = uint64_t(o[0]) + 1;
        if (depth > uint64_t(sp))
            return KEX_STACK_OVERFLOW;
        if (opcode == KEX_OP_SWAPN)
            std::swap(s(1), s(int(depth)));
        else
            push(s(int(depth)));
        return KEX_SUCCESS;
    }
    case KEX_OP_STORE:
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        if (!variable(o[0]) || (vars[o[0]].kind != SCALAR && vars[o[0]].kind != NONE))
            return KEX_BOUNDS_ERROR;
        values[o[0]] = s(1);
        drop(1);
        return KEX_SUCCESS;
    case KEX_OP_STOREI: {
        if (!need(2))
            return KEX_STACK_OVERFLOW;
        if (!variable(o[0]) || vars[o[0]].kind != INT_RW || !in_range(o[0], s(1), 1))
            return KEX_BOUNDS_ERROR;
        vars[o[0]].ints[size_t(s(1))] = s(2);
        drop(2);
        return KEX_SUCCESS;
    }
    case KEX_OP_STOREB: {
        if (!need(3))
            return KEX_STACK_OVERFLOW;
        const int64_t start = s(2);
        const int64_t n = v2 ? span(s(1), s(2)) : s(1);
        unsigned char* bits = bool_write(o[0]);
        if (!bits || n <= 0 || !in_range(o[0], start, n))
            return KEX_BOUNDS_ERROR;
        const uint32_t value = uint32_t(s(3));
        for (int64_t i = 0; i < n; ++i)
            put_bit(bits, uint64_t(start + i), i < 32 && ((value >> i) & 1));
        drop(3);
        return KEX_SUCCESS;
    }
    case KEX_OP_JZ: {
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        const int32_t v = s(1);
        drop(1);
        return v == 0 ? jump(o[0]) : int(KEX_SUCCESS);
    }
    case KEX_OP_DRSCAN:
    case KEX_OP_IRSCAN: {
        const int k = v2 ? 3 : 2;
        if (!need(k))
            return KEX_STACK_OVERFLOW;
        const int64_t start = s(1);
        const int64_t n = v2 ? s(3) : s(2);
        const unsigned char* bits = bool_read(o[0]);
        if (!bits || !in_range(o[0], start, n))
            return KEX_BOUNDS_ERROR;
        drop(k);
        return opcode == KEX_OP_DRSCAN ? p.bcx_do_drscan(n, bits, start) : p.bcx_do_irscan(n, bits, start);
    }
    case KEX_OP_DRPRE:
    case KEX_OP_DRPOST:
    case KEX_OP_IRPRE:
    case KEX_OP_IRPOST: {
        if (!need(2))
            return KEX_STACK_OVERFLOW;
        const int64_t start = s(1);
        const int64_t n = v2 ? span(s(2), s(1)) : s(2);
        const unsigned char* bits = bool_read(o[0]);
        if (!bits)
            return KEX_BOUNDS_ERROR;
        drop(2);
        if (n < 0)
            return KEX_SUCCESS;
        if (!in_range(o[0], start, n))
            return KEX_BOUNDS_ERROR;
        return (p.*PADDING_SETTERS[opcode - KEX_OP_DRPRE])(n, start, bits);
    }
    case KEX_OP_EXPORT: {
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        const char* key = string_at(o[0]);
        if (!key)
            return KEX_BOUNDS_ERROR;
        const int32_t v = s(1);
        drop(1);
        return p.bcx_export(key, v);
    }
    case KEX_OP_LOADI: {
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        if (!variable(o[0]) || !in_range(o[0], s(1), 1))
            return KEX_BOUNDS_ERROR;
        const VAR& v = vars[o[0]];
        int32_t r;
        if (v.kind == INT_RW)
            r = wrap(v.ints[size_t(s(1))]);
        else if (v.kind == INT_RO)
            r = int32_t(word(v.rom + size_t(s(1)) * 4));
        else
            return KEX_BOUNDS_ERROR;
        s(1) = r;
        return KEX_SUCCESS;
    }
    case KEX_OP_LOADB: {
        if (!need(2))
            return KEX_STACK_OVERFLOW;
        const int64_t start = s(2);
        const int64_t n = v2 ? span(s(1), s(2)) : s(1);
        const unsigned char* bits = bool_read(o[0]);
        if (!bits || n < 1 || n > 32 || !in_range(o[0], start, n))
            return KEX_BOUNDS_ERROR;
        uint32_t r = 0;
        for (int64_t i = 0; i < n; ++i)
            r |= uint32_t(bit_of(bits, uint64_t(start + i))) << i;
        drop(2);
        push(int32_t(r));
        return KEX_SUCCESS;
    }
    case KEX_OP_RESIZE: {
        if (!need(1))
            return KEX_STACK_OVERFLOW;
        if (!variable(o[0]) || (vars[o[0]].kind != BOOL_RW && vars[o[0]].kind != INT_RW))
            return KEX_BOUNDS_ERROR;
        const int64_t n = s(1);
        drop(1);
        if (n > sizes[o[0]] && !allocate(o[0], uint64_t(n)))
            return KEX_OUT_OF_MEMORY;
        return KEX_SUCCESS;
    }
    case KEX_OP_EXPORTA: {
        if (!need(3))
            return KEX_STACK_OVERFLOW;
        const char* key = string_at(o[0]);
        const int32_t index = s(1), start = s(2), n = s(3);
        if (!key || index < 0 || !variable(uint32_t(index)) || (attributes[size_t(index)] & 0x18) != 0x08)
            return KEX_BOUNDS_ERROR;
        const unsigned char* bits = bool_read(uint32_t(index));
        if (!bits || !in_range(uint32_t(index), start, n))
            return KEX_BOUNDS_ERROR;
        drop(3);
        return p.bcx_export_array(key, bits, start, n, p.m_run_element);
    }
    case KEX_OP_COPYB: {
        const int k = v2 ? 4 : 3;
        if (!need(k))
            return KEX_STACK_OVERFLOW;
        int64_t n, from, to;
        if (v2) {
            n = std::min(span(s(2), s(1)), span(s(4), s(3)));
            from = s(1);
            to = s(3);
            if (n < 0 || from < 0) {
                n = -n;
                from = 0;
            }
        } else {
            n = s(1);
            from = s(2);
            to = s(3);
        }
        const unsigned char* src = bool_read(o[0]);
        unsigned char* dst = bool_write(o[1]);
        if (n < 1 || !src || !dst || !in_range(o[0], from, n) || !in_range(o[1], to, n))
            return KEX_BOUNDS_ERROR;
        // Through a copy: source and destination may be one array.
        std::vector<bool> bits(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i)
            bits[size_t(i)] = bit_of(src, uint64_t(from + i));
        for (int64_t i = 0; i < n; ++i)
            put_bit(dst, uint64_t(to + i), bits[size_t(i)]);
        drop(k);
        return KEX_SUCCESS;
    }
    case KEX_OP_REVB: {
        if (!need(3))
            return KEX_STACK_OVERFLOW;
        const int64_t n = s(1), from = s(2), to = s(3);
        const unsigned char* src = bool_read(o[1]);
        unsigned char* dst = bool_write(o[0]);
        if (n < 1 || !src || !dst || !in_range(o[1], from, n) || !in_range(o[0], to, n))
            return KEX_BOUNDS_ERROR;
        std::vector<bool> bits(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i)
            bits[size_t(i)] = bit_of(src, uint64_t(from + i));
        for (int64_t i = 0; i < n; ++i)
            put_bit(dst, uint64_t(to + n - 1 - i), bits[size_t(i)]);
        drop(3);
        return KEX_SUCCESS;
    }
    case KEX_OP_DRCAP:
    case KEX_OP_IRCAP: {
        const int k = v2 ? 5 : 3;
        if (!need(k))
            return KEX_STACK_OVERFLOW;
        int64_t n, in_start, out_start;
        if (v2) {
            n = s(5);
            in_start = s(3);
            out_start = s(1);
            if (n > std::min(span(s(2), s(1)), span(s(4), s(3))))
                return KEX_BOUNDS_ERROR;
        } else {
            n = s(3);
            in_start = s(2);
            out_start = s(1);
        }
        const unsigned char* in = bool_read(o[0]);
        unsigned char* out = bool_write(o[1]);
        if (!in || !out || !in_range(o[0], in_start, n) || !in_range(o[1], out_start, n))
            return KEX_BOUNDS_ERROR;
        drop(k);
        return opcode == KEX_OP_DRCAP ? p.bcx_swap_dr(n, in, in_start, out, out_start)
                              : p.bcx_swap_ir(n, in, in_start, out, out_start);
    }
    case KEX_OP_WAIT: {
        const int k = v2 ? 4 : 2;
        if (!need(k))
            return KEX_STACK_OVERFLOW;
        if (o[0] > BCX_IRUPDATE || o[1] > BCX_IRUPDATE)
            return KEX_BOUNDS_ERROR;
        const int32_t clocks = s(1), us = s(2);
        drop(k);
        if (clocks < 0 || us < 0)
            return KEX_BOUNDS_ERROR;
        if (clocks != 0)
            if (int st = p.state(o[0], uint64_t(clocks)))
                return st;
        if (us != 0)
            if (int st = p.bcx_do_wait_microseconds(uint64_t(us), o[0]))
                return st;
        if (o[1] != o[0])
            return p.state(o[1], 0);
        return KEX_SUCCESS;
    }
    case KEX_OP_CMPB: {
        const int k = v2 ? 6 : 4;
        if (!need(k))
            return KEX_STACK_OVERFLOW;
        int64_t n, a_start, b_start, m_start;
        if (v2) {
            n = std::min({span(s(2), s(1)), span(s(4), s(3)), span(s(6), s(5))});
            a_start = s(1);
            b_start = s(3);
            m_start = s(5);
        } else {
            n = s(4);
            m_start = s(3);
            b_start = s(2);
            a_start = s(1);
        }
        const unsigned char* a = bool_read(o[0]);
        const unsigned char* b = bool_read(o[1]);
        const unsigned char* m = bool_read(o[2]);
        if (n <= 0 || !a || !b || !m || !in_range(o[0], a_start, n) || !in_range(o[1], b_start, n) ||
            !in_range(o[2], m_start, n))
            return KEX_BOUNDS_ERROR;
        int32_t r = 1;
        for (int64_t i = 0; i < n && r; ++i)
            if (bit_of(m, uint64_t(m_start + i)) &&
                bit_of(a, uint64_t(a_start + i)) != bit_of(b, uint64_t(b_start + i)))
                r = 0;
        drop(k);
        push(r);
        return KEX_SUCCESS;
    }
    default:
        return KEX_ILLEGAL_OPCODE;
    }
}

int PGME_BCX_ALGORITHM::RUN::execute(uint64_t pc, long* error_address, int* exit_code)
{
    // Instructions until the next yield (every tenth).
    int until_yield = 10;
    for (;;) {
        int status = KEX_SUCCESS;
        bool done = false;
        if (pc >= code_size) {
            status = KEX_UNEXPECTED_END;
        } else {
            const unsigned opcode = code_bytes[pc];
            const unsigned n = kex_operand_count(opcode);
            if (pc + 1 + 4 * n > code_size) {
                status = KEX_UNEXPECTED_END;
            } else {
                uint32_t o[3] = {0, 0, 0};
                const unsigned char* operands = code_bytes + pc + 1;
                switch (n) {
                case 3:
                    o[2] = word(operands + 8);
                    [[fallthrough]];
                case 2:
                    o[1] = word(operands + 4);
                    [[fallthrough]];
                case 1:
                    o[0] = word(operands);
                    break;
                default:
                    break;
                }
                uint64_t target = pc + 1 + 4 * n;
                status = instruction(opcode, o, &target, pc + 1 + 4 * n, &done, exit_code);
                if (status == KEX_SUCCESS && sp > STACK_LIMIT)
                    status = KEX_STACK_OVERFLOW;
                if (status == KEX_SUCCESS && !done)
                    pc = target;
            }
        }
        if (status != KEX_SUCCESS) {
            if (error_address)
                *error_address = long(pc);
            return status;
        }
        if (done)
            return KEX_SUCCESS;
        if (--until_yield == 0) {
            until_yield = 10;
            if (!p.bcx_yield())
                return KEX_USER_ABORT;
        }
    }
}

// --- PGME_BCX_ALGORITHM ----------------------------------------------------------

PGME_BCX_ALGORITHM::PGME_BCX_ALGORITHM(PGME_PROGRAMMER* programmer, PGME_JTAG_CHAIN* shifter)
    : m_programmer(programmer),
      m_tms(new unsigned char[INITIAL_BUFFER_BYTES]()),
      m_tdi(new unsigned char[INITIAL_BUFFER_BYTES]()),
      m_shifter(shifter)
{
}

PGME_BCX_ALGORITHM::~PGME_BCX_ALGORITHM()
{
    free_scan_buffers();
    bcx_free_jtag_padding_buffers();
}

void PGME_BCX_ALGORITHM::free_scan_buffers()
{
    delete[] m_tms;
    delete[] m_tdi;
    m_tms = nullptr;
    m_tdi = nullptr;
    m_capacity_bits = 0;
    m_buffered_clocks = 0;
    m_unflushed_clocks = 0;
}

int PGME_BCX_ALGORITHM::bcx_execute(const char* image, long size, const char*, long, const char* action,
                                    const char** init_list, long* error_address, int* exit_code,
                                    PGM_CHAIN_ELEMENT* element)
{
    if (!image || size < 0)
        return KEX_IO_ERROR;
    m_run_storage = 0;
    m_run_element = element;
    m_yield_count = 0;
    m_percent = 0;
    m_yields_to_tenth = 10;
    m_tenths = 0;
    m_step_base = -1;
    // The plain-message flag is the object's user's (or a key set-up's) and
    // outlives the run.
    int status = KEX_SUCCESS;
    bool restore = false;
    bool jtag_started = false;
    try {
        RUN run(*this, image, size);
        status = run.read_header();
        if (status == KEX_SUCCESS)
            status = run.load_symbols();
        if (status == KEX_SUCCESS && !run.v2)
            run.apply_v1_init_list(init_list);
        if (status == KEX_SUCCESS && run.notes_present() && action &&
            PGMIO_BCX_JTAG::bcx_stricmp(action, "KEY_PROGRAM") == 0)
            status = key_setup(image, size, &restore);
        if (status == KEX_SUCCESS) {
            jtag_started = true;
            status = bcx_init_jtag();
        }
        uint64_t start = 0;
        bool none = false;
        if (status == KEX_SUCCESS && run.v2)
            status = run.select_action(action, init_list, &start, &none);
        if (status == KEX_SUCCESS && !none)
            status = run.execute(start, error_address, exit_code);
    } catch (const std::bad_alloc&) {
        status = KEX_OUT_OF_MEMORY;
    }
    if (restore) {
        const int s = key_restore();
        if (s != KEX_SUCCESS)
            status = s;
    }
    bcx_free_jtag_padding_buffers();
    m_dr_pre = m_dr_post = m_ir_pre = m_ir_post = 0;
    m_dr_buffer_bits = m_ir_buffer_bits = 0;
    // The last clocks go out now, with what the run queued past the buffers
    // (the reset at its start, a long idle wait): a run whose last clocks
    // did not reach the chain did not succeed. A hardware failure has
    // dropped the server's round already.
    if (m_buffered_clocks != 0 || (jtag_started && status != KEX_HARDWARE_FAILURE)) {
        const int s = send(nullptr, true);
        if (s != KEX_SUCCESS && status == KEX_SUCCESS)
            status = KEX_HARDWARE_FAILURE;
    }
    m_run_element = nullptr;
    return status;
}
