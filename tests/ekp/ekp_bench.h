// A bench for key programming: FPGAs of the device table with a simulated
// key block, their host elements with key files written to a temporary
// folder, and a cable that can take a TCK frequency.
#pragma once

#include "engine_bench.h"

#include "devdb.h"
#include "pgm_chain_element.h"
#include "pgme_msgs.h"
#include "sim_key_fpga.h"
#include "sup_ini.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace ekptest {

constexpr unsigned CABLE_CLOCK_HZ = 24000000;
constexpr unsigned FILE_TCK_HZ = 10000000;
constexpr unsigned KEY_BITS = 256;
constexpr unsigned SECURITY_OPTION = 0x80;

// What a key file holds.
struct KEY_FILE {
    std::vector<uint8_t> key;
    unsigned key_bits = KEY_BITS;
    std::vector<uint8_t> fuses;
    unsigned fuse_bits = 0;
    uint32_t tck_hz = FILE_TCK_HZ;
    uint8_t device_type = 0;
    std::string device;
};

// A key no test can mistake for a count or a name: every byte's hex starts
// with the letter a, the low nibbles follow a pseudo-random walk.
inline std::vector<uint8_t> distinctive_key(unsigned n_bytes, uint8_t seed)
{
    std::vector<uint8_t> key(n_bytes);
    uint32_t x = 0x9E3779B9u ^ seed;
    for (auto& b : key) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(0xA0 | ((x >> 24) & 0x0F));
    }
    return key;
}

// The file's bytes in the layout of pgmio_ekp_file.h.
inline std::vector<uint8_t> key_file_bytes(const KEY_FILE& f)
{
    std::vector<uint8_t> out = {'E', 'K', 'P', '1'};
    auto u32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    };
    u32(f.tck_hz);
    out.push_back(f.device_type);
    out.push_back(uint8_t(f.device.size()));
    out.push_back(0);
    out.push_back(0);
    u32(f.key_bits);
    u32(f.fuse_bits);
    out.insert(out.end(), f.device.begin(), f.device.end());
    out.insert(out.end(), f.key.begin(), f.key.end());
    out.insert(out.end(), f.fuses.begin(), f.fuses.end());
    return out;
}

class KeyBench : public enginetest::EngineBench {
protected:
    void SetUp() override
    {
        EngineBench::SetUp();
        cable->define_parameter("Set_TCK_Frequency_KHz", 0);
        cable->define_parameter("Set_TCK_Frequency_Control", 0);
        char folder[] = "/tmp/pgm_ekp_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir = folder;
    }

    void TearDown() override
    {
        for (const std::string& path : files)
            std::remove(path.c_str());
        rmdir(dir.c_str());
        EngineBench::TearDown();
    }

    // The key instructions of a part, as its key block answers them.
    static sim::KeyFpgaConfig key_config(const char* part, unsigned family)
    {
        using OPCODE = uint32_t sim::KeyFpgaOpcodes::*;
        static const struct {
            OPCODE field;
            PGM_INSTR_NAME role;
        } roles[] = {
            {&sim::KeyFpgaOpcodes::key_enable, DEVDB_INSTR_KEY_ENABLE},
            {&sim::KeyFpgaOpcodes::fuse_program, DEVDB_INSTR_FUSE_PROGRAM},
            {&sim::KeyFpgaOpcodes::key_nv_setup, DEVDB_INSTR_KEY_NV_SETUP},
            {&sim::KeyFpgaOpcodes::key_nv_program, DEVDB_INSTR_KEY_NV_PROGRAM},
            {&sim::KeyFpgaOpcodes::key_v_program, DEVDB_INSTR_KEY_V_PROGRAM},
            {&sim::KeyFpgaOpcodes::key_state, DEVDB_INSTR_KEY_STATE},
            {&sim::KeyFpgaOpcodes::key_secure_nv, DEVDB_INSTR_KEY_SECURE_NV},
            {&sim::KeyFpgaOpcodes::key_secure_v, DEVDB_INSTR_KEY_SECURE_V},
            {&sim::KeyFpgaOpcodes::key_secure_confirm, DEVDB_INSTR_KEY_SECURE_CONFIRM},
            {&sim::KeyFpgaOpcodes::key_nv_enable, DEVDB_INSTR_KEY_NV_ENABLE},
            {&sim::KeyFpgaOpcodes::secure_option, DEVDB_INSTR_SECURE_OPTION},
            {&sim::KeyFpgaOpcodes::secure_option_confirm, DEVDB_INSTR_SECURE_OPTION_CONFIRM},
        };
        sim::KeyFpgaConfig config;
        config.family = family;
        for (const auto& r : roles)
            config.opcodes.*r.field = opcode(part, r.role);
        config.key_bits = KEY_BITS;
        // The fuse families time their fuses by the file's TCK; family 5
        // runs at the cable's own clock.
        config.required_tck_hz = family == 5 ? 0 : FILE_TCK_HZ;
        return config;
    }

    // A part with a key block on the chain and its element with the key
    // file `file` (read as the host reads it).
    std::shared_ptr<sim::KeyFpga> add_key_part(const char* part, const sim::KeyFpgaConfig& config,
                                               const KEY_FILE& file, bool volatile_key)
    {
        sim::Tap& tap = add_part(part, PGM_OP_PROGRAM);
        auto model = std::make_shared<sim::KeyFpga>(config);
        tap.attach(model);
        PGM_CHAIN_ELEMENT* element = chain.back();
        element->set_file_path(FIO_PATH(write_key_file(file, part)));
        element->set_volatile_key_flag(volatile_key);
        EXPECT_TRUE(PGM_CHAIN_ELEMENT::create_chain_element(element, true, nullptr, true, PGMIO_CONFIG_SCHEME_PS,
                                                            false, false, false));
        return model;
    }

    std::string write_key_file(const KEY_FILE& file, const std::string& stem)
    {
        return write_bytes(key_file_bytes(file), stem + "_" + std::to_string(files.size()) + ".ekp");
    }

    std::string write_bytes(const std::vector<uint8_t>& bytes, const std::string& name)
    {
        const std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        files.push_back(path);
        return path;
    }

    bool engage_jtag()
    {
        tapx_sim_use_bench(bench);
        if (!programmer.set_hardware(cable->persistent_id()))
            return false;
        unsigned result = 0;
        return programmer.engage(PGM_MODE_JTAG, &chain, false, &result);
    }

    unsigned parameter(const char* name) const
    {
        uint32_t value = 0;
        EXPECT_EQ(cable->get_parameter(name, value), sim::ParamStatus::Ok) << name;
        return value;
    }

    bool posted_text(const std::string& text) const
    {
        for (const std::string& t : posted_texts())
            if (t == text)
                return true;
        return false;
    }


    std::string dir;
    std::vector<std::string> files;
};

} // namespace ekptest
