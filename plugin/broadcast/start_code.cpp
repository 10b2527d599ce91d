#include "broadcast/start_code.h"

#include <algorithm>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define ORBICAST_START_CODE_SSE2 1
#endif

namespace {

constexpr size_t kPrefixTail = 2;  // bytes of the prefix after its first

#ifdef ORBICAST_START_CODE_SSE2
constexpr size_t kLanes = 16;

int countTrailingZeros(unsigned mask) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index;
    _BitScanForward(&index, mask);
    return static_cast<int>(index);
#else
    return __builtin_ctz(mask);
#endif
}
#endif

}  // namespace

size_t nextStartCode(std::span<const uint8_t> bytes, size_t from, size_t end) {
    const size_t size = bytes.size();
    if (size <= kPrefixTail) return end;
    // Where a prefix may begin: before end, and with its two further bytes inside.
    const size_t stop = std::min(end, size - kPrefixTail);
    const uint8_t* p = bytes.data();
    size_t at = from;
#ifdef ORBICAST_START_CODE_SSE2
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    // Each step compares the positions at..at+15 with their two next bytes.
    for (; at < stop && at + kLanes + kPrefixTail <= size; at += kLanes) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
        const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 2));
        const __m128i hits = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(first, zero), _mm_cmpeq_epi8(second, zero)),
                                           _mm_cmpeq_epi8(third, one));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask) {
            const size_t hit = at + static_cast<size_t>(countTrailingZeros(mask));
            return hit < stop ? hit : end;
        }
    }
#endif
    // The third byte of a candidate decides how far the next one can be.
    while (at < stop) {
        const uint8_t third = p[at + 2];
        if (third > 1) {
            at += 3;
        } else if (third == 0) {
            ++at;
        } else {
            if (p[at] == 0 && p[at + 1] == 0) return at;
            at += 3;
        }
    }
    return end;
}
