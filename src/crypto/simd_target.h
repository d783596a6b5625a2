// Compiling a stretch of a file for a wider instruction set than the rest of
// the program, with either compiler: GCC switches the target for everything
// that follows, clang attaches it to every function declared until the end
// marker. Include every other header before the begin marker, so that no
// inline function shared with other files is compiled for that set.
#pragma once

#define Z1_SIMD_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define Z1_TARGET_BEGIN(set) Z1_SIMD_PRAGMA(clang attribute push(__attribute__((target(set))), apply_to = function))
#define Z1_TARGET_END Z1_SIMD_PRAGMA(clang attribute pop)
#else
#define Z1_TARGET_BEGIN(set) Z1_SIMD_PRAGMA(GCC push_options) Z1_SIMD_PRAGMA(GCC target(set))
#define Z1_TARGET_END Z1_SIMD_PRAGMA(GCC pop_options)
#endif
