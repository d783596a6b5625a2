# Checks a built contract before anyone pays to deploy it: an ELF32 RISC-V
# executable without compressed instructions, and a program the chain's
# loader accepts (`z1-ozer code-id`, which also gives its code id).
# -DELF=file -DOUT=code-id file [-DREADELF=riscv64-unknown-elf-readelf] [-DZ1_OZER=z1-ozer]
get_filename_component(name ${ELF} NAME)
if(READELF)
  execute_process(COMMAND ${READELF} -h ${ELF} OUTPUT_VARIABLE header RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: not an ELF file")
  endif()
  if(NOT header MATCHES "Class: +ELF32" OR NOT header MATCHES "Machine: +RISC-V")
    message(FATAL_ERROR "${name}: not a 32-bit RISC-V program")
  endif()
  if(header MATCHES "Flags: [^\n]*RVC")
    message(FATAL_ERROR "${name}: built with compressed instructions, which the machine refuses; "
                        "compile with -march=rv32im -mabi=ilp32")
  endif()
endif()
if(Z1_OZER)
  execute_process(COMMAND ${Z1_OZER} code-id ${ELF} OUTPUT_VARIABLE id ERROR_VARIABLE err
                  RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: ${err}")
  endif()
  file(WRITE ${OUT} "${id}\n")
  message("code id of ${name}: ${id}")
else()
  file(WRITE ${OUT} "unknown (z1-ozer not found)\n")
endif()
