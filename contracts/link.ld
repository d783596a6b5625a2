/* Layout of a contract program in the contract machine's 1 MiB memory: one
   loadable segment from 0x10000 holding code, constants and data. The
   machine starts the stack pointer at 0xFFFF0 itself, so the program needs
   no start-up code and the image must stay well below the stack. */
OUTPUT_ARCH(riscv)
ENTRY(_start)

PHDRS
{
  image PT_LOAD;
}

SECTIONS
{
  . = 0x10000;
  .text : { *(.text.start) *(.text .text.*) } :image
  .rodata : { *(.rodata .rodata.* .srodata .srodata.*) } :image
  .data : { *(.data .data.* .sdata .sdata.*) } :image
  .bss : { *(.bss .bss.* .sbss .sbss.* COMMON) } :image
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.riscv.attributes) *(.eh_frame .eh_frame_hdr) }
  ASSERT(. <= 0xE0000, "the contract does not fit below the stack")
}
