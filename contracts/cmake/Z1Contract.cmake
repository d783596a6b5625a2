# add_z1_contract(NAME SOURCES... [NO_RUNTIME] [OUTPUT_DIR DIR])
#
# Cross-compiles C (or assembly) sources into DIR/NAME.elf (default: the
# current binary folder), a program for the chain's contract machine:
# RV32IM without compressed instructions, freestanding, linked with
# link.ld, libgcc for 64-bit arithmetic, and z1_runtime.c (memset, memcpy,
# memmove, memcmp and a _start that calls z1_main) unless NO_RUNTIME is
# given. Then it checks the file (an ELF32 RISC-V program without the C
# extension, which `z1-ozer code-id` accepts) and writes its code id to
# DIR/NAME.code-id, printing it as it builds. The target NAME_contract
# builds both.
#
# Needs riscv64-unknown-elf-gcc (Debian: gcc-riscv64-unknown-elf). The code
# id comes from the program named by Z1_OZER (found on PATH unless set); a
# build without it still builds and checks the ELF.
find_program(Z1_RISCV_CC riscv64-unknown-elf-gcc)
find_program(Z1_RISCV_READELF riscv64-unknown-elf-readelf)
set(Z1_CONTRACT_KIT ${CMAKE_CURRENT_LIST_DIR}/.. CACHE INTERNAL "The contract kit's folder")
if(NOT DEFINED Z1_OZER)
  find_program(Z1_OZER z1-ozer)
endif()

function(add_z1_contract name)
  cmake_parse_arguments(C "NO_RUNTIME" "OUTPUT_DIR" "" ${ARGN})
  if(NOT Z1_RISCV_CC)
    message(FATAL_ERROR "riscv64-unknown-elf-gcc not found: install gcc-riscv64-unknown-elf "
                        "and binutils-riscv64-unknown-elf")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR})
  if(C_OUTPUT_DIR)
    set(out ${C_OUTPUT_DIR})
  endif()
  file(MAKE_DIRECTORY ${out})
  set(sources)
  foreach(src ${C_UNPARSED_ARGUMENTS})
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND sources ${abs})
  endforeach()
  if(NOT C_NO_RUNTIME)
    list(APPEND sources ${Z1_CONTRACT_KIT}/lib/z1_runtime.c)
  endif()
  set(kit ${Z1_CONTRACT_KIT})
  # -Wl,-n keeps the single segment unpadded: every deployed byte costs gas.
  add_custom_command(
    OUTPUT ${out}/${name}.elf
    COMMAND ${Z1_RISCV_CC} -march=rv32im -mabi=ilp32 -nostdlib -ffreestanding -Os -static
            -ffunction-sections -fdata-sections -Wall -Wextra -Werror -I ${kit}/include
            -T ${kit}/link.ld -Wl,--gc-sections -Wl,-n -Wl,--build-id=none
            -Wl,--no-warn-rwx-segments -s
            -o ${out}/${name}.elf ${sources} -lgcc
    DEPENDS ${sources} ${kit}/link.ld ${kit}/include/z1_contract.h
    COMMENT "Cross-compiling contract ${name}"
    VERBATIM)
  set(checker_args)
  set(checker_deps)
  if(Z1_OZER)
    set(checker_args -DZ1_OZER=${Z1_OZER})
    if(TARGET z1-ozer OR Z1_OZER MATCHES "TARGET_FILE")
      list(APPEND checker_deps z1-ozer)
    endif()
  endif()
  add_custom_command(
    OUTPUT ${out}/${name}.code-id
    COMMAND ${CMAKE_COMMAND} -DELF=${out}/${name}.elf -DOUT=${out}/${name}.code-id
            -DREADELF=${Z1_RISCV_READELF} ${checker_args} -P ${kit}/cmake/check_contract.cmake
    DEPENDS ${out}/${name}.elf ${kit}/cmake/check_contract.cmake ${checker_deps}
    COMMENT "Checking contract ${name}"
    VERBATIM)
  add_custom_target(${name}_contract ALL DEPENDS ${out}/${name}.elf ${out}/${name}.code-id)
endfunction()
