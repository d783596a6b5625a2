/* What the C test programs get instead of a C library. */
#pragma once

#include <stddef.h>
#include <stdint.h>

void emit(const void* data, unsigned length);

/* Collects 32-bit results and emits them in one go. */
extern uint32_t results[];
extern unsigned result_count;
static inline void put(uint32_t v) { results[result_count++] = v; }
static inline void flush_results(void) { emit(results, result_count * 4); }
