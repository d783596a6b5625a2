/* Layout for the test programs: everything between 0x10000 and the top of
   the machine's 1 MiB memory, one stack of our own inside .bss so that the
   machine and qemu run with the same stack addresses. */
OUTPUT_ARCH(riscv)
ENTRY(_start)

SECTIONS
{
  . = 0x10000;
  .text : { *(.text.start) *(.text .text.*) *(.rewrite) }
  .rodata : { *(.rodata .rodata.* .srodata .srodata.*) }
  . = ALIGN(16);
  .data : { *(.data .data.* .sdata .sdata.*) }
  . = ALIGN(16);
  .bss : {
    *(.bss .bss.* .sbss .sbss.* COMMON)
    . = ALIGN(16);
    . += 0x10000;
    __stack_top = .;
  }
  ASSERT(__stack_top <= 0xF0000, "test program does not fit the machine's memory")
}
