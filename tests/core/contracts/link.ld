/* Test contracts: one loadable segment from 0x10000. The machine sets the
   stack pointer itself (0xFFFF0); 0x80000 to 0xDFFFF is left free as the
   scratch memory the tests address directly. */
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
  ASSERT(. <= 0x80000, "test contract overlaps the scratch memory")
}
