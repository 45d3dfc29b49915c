// The suite container library's chained hash table, as the extension's
// argument tables use it: a fixed bucket array that grows only when the entry
// count passes four fifths of it, nodes pushed at the head of their chain, and
// keys that are not copied (they must outlive the table).
#pragma once

#include "sup_gen.h"

#include <cstdint>

// The container library's growth rule: half as many buckets again, plus one.
inline uint32_t ztl_hash_50_percent_increase_size(uint32_t size)
{
    uint64_t grown = uint64_t(size) + size / 2 + 1;
    return grown > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(grown);
}

// Key operations for zero-terminated string keys.
struct ZTL_CSTR_OPS {
    static uint32_t hash(const char* key)
    {
        uint32_t h = 0;
        for (const unsigned char* b = reinterpret_cast<const unsigned char*>(key); b && *b; ++b)
            h ^= (h << 5) + (h >> 2) + *b;
        return h;
    }
    static bool equal(const char* a, const char* b) { return gen_strcmp(a, b) == 0; }
};

template <typename KEY, typename VALUE, typename OPS>
class ZTL_HASH {
public:
    static const uint32_t INITIAL_BUCKETS = 61;

    ZTL_HASH() : m_bucket_count(INITIAL_BUCKETS), m_entry_count(0), m_buckets(new Node*[INITIAL_BUCKETS]()),
                 m_collision_count(0) {}
    ~ZTL_HASH()
    {
        for (uint32_t i = 0; i < m_bucket_count; ++i)
            for (Node* node = m_buckets[i]; node != nullptr;) {
                Node* next = node->next;
                delete node;
                node = next;
            }
        delete[] m_buckets;
    }
    ZTL_HASH(const ZTL_HASH&) = delete;
    ZTL_HASH& operator=(const ZTL_HASH&) = delete;

    // The value of `key`, entered with a value-initialised value when absent.
    VALUE& operator[](KEY key)
    {
        uint32_t bucket = OPS::hash(key) % m_bucket_count;
        if (Node* node = find_in(bucket, key))
            return node->value;
        Node* node = new Node{key, VALUE(), m_buckets[bucket], nullptr};
        if (node->next != nullptr) {
            node->next->previous = node;
            ++m_collision_count;
        }
        m_buckets[bucket] = node;
        ++m_entry_count;
        resize(m_entry_count);
        return node->value;
    }

    // The value of `key`, or null when it is absent.
    const VALUE* find(KEY key) const
    {
        const Node* node = find_in(OPS::hash(key) % m_bucket_count, key);
        return node ? &node->value : nullptr;
    }

    // Makes room for `expected` entries: the bucket array grows when it has
    // fewer than (expected / 4) * 5 buckets.
    void resize(uint32_t expected)
    {
        uint64_t wanted = uint64_t(expected / 4) * 5;
        if (m_bucket_count >= wanted)
            return;
        uint32_t count = ztl_hash_50_percent_increase_size(uint32_t(wanted > 0xFFFFFFFFu ? 0xFFFFFFFFu : wanted));
        Node** buckets = new Node*[count]();
        for (uint32_t i = 0; i < m_bucket_count; ++i)
            for (Node* node = m_buckets[i]; node != nullptr;) {
                Node* next = node->next;
                uint32_t bucket = OPS::hash(node->key) % count;
                node->previous = nullptr;
                node->next = buckets[bucket];
                if (node->next != nullptr)
                    node->next->previous = node;
                buckets[bucket] = node;
                node = next;
            }
        delete[] m_buckets;
        m_buckets = buckets;
        m_bucket_count = count;
        m_collision_count = 0;
    }

    uint32_t bucket_count() const { return m_bucket_count; }
    uint32_t entry_count() const { return m_entry_count; }
    uint32_t collision_count() const { return m_collision_count; }

private:
    struct Node {
        KEY key;
        VALUE value;
        Node* next;
        Node* previous;
    };

    Node* find_in(uint32_t bucket, KEY key) const
    {
        for (Node* node = m_buckets[bucket]; node != nullptr; node = node->next)
            if (OPS::equal(node->key, key))
                return node;
        return nullptr;
    }

    uint32_t m_bucket_count;
    uint32_t m_entry_count;
    Node** m_buckets;
    uint32_t m_collision_count;
};
