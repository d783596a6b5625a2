# Small contracts for the host's tests, cross-compiled for RV32IM at build
# time; included by tests/core/CMakeLists.txt.
find_program(Z1_RISCV_CC riscv64-unknown-elf-gcc)
if(NOT Z1_RISCV_CC)
  message(FATAL_ERROR "riscv64-unknown-elf-gcc not found: install gcc-riscv64-unknown-elf "
                      "and binutils-riscv64-unknown-elf (scripts/setup.sh)")
endif()

set(contracts_src ${CMAKE_CURRENT_LIST_DIR})
set(contracts_out ${CMAKE_CURRENT_BINARY_DIR}/contracts)
file(MAKE_DIRECTORY ${contracts_out})
set(contract_elves)
foreach(source halt.S script.c)
  get_filename_component(name ${source} NAME_WE)
  add_custom_command(
    OUTPUT ${contracts_out}/${name}.elf
    COMMAND ${Z1_RISCV_CC} -march=rv32im -mabi=ilp32 -nostdlib -ffreestanding -O1 -static
            -fno-tree-loop-distribute-patterns -Wall -Wextra -Werror
            -T ${contracts_src}/link.ld -Wl,-n -Wl,--build-id=none -Wl,--no-warn-rwx-segments -s
            -o ${contracts_out}/${name}.elf ${contracts_src}/${source}
    DEPENDS ${contracts_src}/${source} ${contracts_src}/link.ld
    COMMENT "Cross-compiling test contract ${name}"
    VERBATIM)
  list(APPEND contract_elves ${contracts_out}/${name}.elf)
endforeach()
add_custom_target(core_test_contracts ALL DEPENDS ${contract_elves})

if(TARGET core_host_test)
  add_dependencies(core_host_test core_test_contracts)
  target_compile_definitions(core_host_test PRIVATE Z1_CORE_CONTRACTS_DIR="${contracts_out}")
endif()
if(TARGET core_token_test)
  target_link_libraries(core_token_test PRIVATE z1_token_embed)
  target_compile_definitions(core_token_test PRIVATE Z1_TOKEN_ELF_FILE="${Z1_TOKEN_ELF}"
                             Z1_CORE_CONTRACTS_DIR="${contracts_out}")
  add_dependencies(core_token_test token_elf core_test_contracts)
endif()
