// What the test plug-in pushes, shared by the plug-in and the tests that
// check where it went.
#pragma once

// The plug-in pushes BKP_TEST_WORDS words for each message kind.
constexpr unsigned BKP_TEST_WORDS = 16;

// Word `i` of the data pushed with message kind `kind`.
constexpr unsigned bkp_test_word(unsigned kind, unsigned i)
{
    return 0xB0000000u | (kind << 16) | (i * 0x0101u);
}

// The mailbox packet the plug-in relays: CHIP_ID (code 2, no arguments)
// with the id 7.
constexpr unsigned BKP_TEST_PACKET = 0x002u | (7u << 24);
